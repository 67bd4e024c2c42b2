/*
 * Tests the version query in two layers. Record codes, request writing, reply parsing, field
 * splitting and the callback are called directly, while VersionerServiceTest runs whole
 * FetchVersions calls against a local patch service. There a test writes a scenario for the
 * service to answer from, calls Fetch, and checks the outputs, exception code, pauses, reports and
 * log gathered in a Run, and often the queries in the service's own log. Pauses between attempts
 * are recorded instead of slept, so ten failed attempts do not slow a test down. Queries gives
 * only what was logged since its last call, so a loop that counts attempts must call it in each
 * round.
 */
#include "update/Versioner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "applog/TestSupport.h"
#include "bootstrap/BootstrapTestFakes.h"
#include "bootstrap/BootstrapperException.h"
#include "json/Reader.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/Peer.h"
#include "tests/support/TempFolder.h"

namespace Bootstrapper {

// Reaches the post's time-out, which only tests change.
struct VersionerTestAccess {
    // Works through the friend declaration in Versioner, so the struct's name and namespace must
    // match it. The value is read when a post begins and must be set before FetchVersions.
    static void SetPostTimeout(Versioner& versioner, uint32_t milliseconds) {
        versioner.postTimeout_ = milliseconds;
    }
};

namespace {

const std::string kPython = "/usr/bin/python3";

// The expected request, spelled out instead of built with WriteRequestXml, so that a change in the
// writer shows up as a difference.
std::string Query(const std::string& program) {
    return "<version program=\"CLNT\"><record program=\"Agnt\" component=\"cdn\" version=\"1\" />"
           "<record program=\"Agnt\" component=\"Win\" version=\"1\" /><record program=\"" +
           program + "\" component=\"Win\" version=\"1\" /></version>";
}

// The same records in the same order as BuildRequest asks for; Query expects that order too.
std::vector<VersionRecord> Requests(const std::string& program = "QVSR") {
    return {VersionRecord("Agnt", "cdn"), VersionRecord("Agnt", "Win"),
            VersionRecord(program, "Win")};
}

// A file that cannot be opened reads as an empty string, so a log not yet written simply has no
// lines.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

// The first line that starts with prefix; empty when none does.
std::string Line(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines) {
        // Searching backwards from position 0 can match only at the start of the line.
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return {};
}

std::string String(const json::Object& object, const std::string& name) {
    const auto found = object.Find(name);
    // A missing name gives an empty string, so the comparison in the test fails instead of the end
    // iterator being read.
    if (found == object.end()) return {};
    return found->element.ConstCast<json::String>().Value();
}

TEST(VersionRecord, CodesAreCutToFourAndPadded) {
    const VersionRecord longer("QVSRX", "Windows");
    // The length of 5 makes the comparison cover the padding and the final zero, which a
    // comparison as C strings would pass over.
    EXPECT_EQ(std::string(longer.program, 5), std::string("QVSR\0", 5));
    EXPECT_EQ(std::string(longer.component, 5), std::string("Wind\0", 5));
    const VersionRecord shorter("Ag", "");
    EXPECT_EQ(std::string(shorter.program, 5), std::string("Ag\0\0\0", 5));
    EXPECT_EQ(std::string(shorter.component, 5), std::string(5, '\0'));
    EXPECT_EQ(longer.value, "");
    EXPECT_EQ(longer.version, "1");
}

TEST(VersionRecord, OrdersByCodesAsBigEndianNumbers) {
    // The characters are 0x41, 0x67, 0x6E and 0x74, the first in the highest byte.
    EXPECT_EQ(VersionRecord::CodeValue(VersionRecord("Agnt", "").program), 0x41676E74u);
    struct Case {
        VersionRecord lower;
        VersionRecord higher;
    };
    // "Ag" is 0x41670000 and so comes before "Agnt". The byte 0xFF comes after "z" only when it is
    // read as unsigned; its literal is split because the letters after it would be taken as more
    // hexadecimal digits. "Win" comes before "cdn" because a capital W is 0x57 and a small c is
    // 0x63.
    const Case cases[] = {
        // The first character decides, whatever follows it.
        {{"AZzz", "Win"}, {"BAaa", "Win"}},
        {{"Ag", "Win"}, {"Agnt", "Win"}},
        {{"zzzz", "Win"},
         {"\xff"
          "aaa",
          "Win"}},
        {{"Agnt", "Win"}, {"Agnt", "cdn"}},
        {{"Agnt", "cdn"}, {"QVSR", "Win"}},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.lower.program) + "/" + c.lower.component + " < " +
                                 c.higher.program + "/" + c.higher.component;
        // Both directions and equality are checked, since a std::map needs a strict order to tell
        // its keys apart.
        EXPECT_TRUE(c.lower < c.higher) << name;
        EXPECT_FALSE(c.higher < c.lower) << name;
        EXPECT_FALSE(c.lower == c.higher) << name;
    }
    // Only the codes count, so a reply's key finds its request.
    VersionRecord answered("QVSR", "Win");
    answered.value = "text";
    answered.version = "2";
    EXPECT_TRUE(answered == VersionRecord("QVSRX", "Win"));
    EXPECT_FALSE(answered < VersionRecord("QVSR", "Win"));
}

TEST(VersionerRequest, IsOneLineWithTheRecordsInOrder) {
    for (const std::string program : {"QVSR", "QVSB", "QVST"}) {
        EXPECT_EQ(Versioner::WriteRequestXml(Requests(program)), Query(program)) << program;
    }
    // The code is cut when the record is made, so the fifth character does not reach the request.
    EXPECT_EQ(Versioner::WriteRequestXml(Requests("QVSRX")), Query("QVSR"));
    EXPECT_EQ(Versioner::WriteRequestXml({}), "<version program=\"CLNT\"></version>");
}

TEST(VersionerSplitFields, CutsAtSemicolonsSkippingTheBlanksAfterThem) {
    struct Case {
        const char* text;
        std::vector<std::string> fields;
    };
    // Blanks are skipped at the start and after a semicolon, but one before a semicolon belongs to
    // the field: "a ;b" keeps "a ". An empty text and one of blanks alone both give a single empty
    // field, and a final semicolon gives an empty last one.
    const Case cases[] = {
        {"a; b;c", {"a", "b", "c"}},
        {"", {""}},
        {"   ", {""}},
        {"  a;", {"a", ""}},
        {"a ;b", {"a ", "b"}},
        {";;", {"", "", ""}},
        {"a;\t \tb; ;c", {"a", "b", "", "c"}},
        {"x;x;x;x;1300;http://h/agent", {"x", "x", "x", "x", "1300", "http://h/agent"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> fields;
        Versioner::SplitFields(c.text, &fields);
        EXPECT_EQ(fields, c.fields) << '"' << c.text << '"';
    }
    // A vector that already holds fields keeps them, as new ones are only appended.
    std::vector<std::string> fields = {"kept"};
    Versioner::SplitFields("a;b", &fields);
    EXPECT_EQ(fields, (std::vector<std::string>{"kept", "a", "b"}));
}

TEST(VersionerGetString, WarnsAndKeepsTheOutputPastTheFields) {
    vemo::log::test::ScopedSink<> sink;
    const std::vector<std::string> fields = {"a", "b", "c"};
    std::string out = "before";
    // With no fields at all, the record was not answered: false comes back before the warning is
    // reached.
    EXPECT_FALSE(Versioner::GetString({}, &out, 0));
    EXPECT_EQ(out, "before");
    EXPECT_TRUE(sink->Messages().empty()) << "an unanswered record is no warning";

    EXPECT_TRUE(Versioner::GetString(fields, &out, 2));
    EXPECT_EQ(out, "c");
    out = "before";
    // Index 5 is past three fields. The message sets it against the last valid index, which is 2,
    // not against the count.
    EXPECT_FALSE(Versioner::GetString(fields, &out, 5));
    EXPECT_EQ(out, "before");
    const std::vector<vemo::log::Entry> entries = sink->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "Main");
    EXPECT_EQ(entries[0].level, vemo::log::kWarning);
    EXPECT_EQ(entries[0].message, "Versioner called GetString with index out of range: 5 > 2");
}

TEST(VersionerParseReply, ReadsTheRecordsAsked) {
    using Found = std::map<VersionRecord, std::string>;
    const VersionRecord cdn("Agnt", "cdn");
    const VersionRecord agent("Agnt", "Win");
    const VersionRecord setup("QVSR", "Win");
    struct Case {
        const char* name;
        std::string reply;
        // What ParseReply returns: whether the whole document was read, not whether a record was
        // found.
        bool read;
        Found found;
    };
    // A reply without a matching record is still read with success. In the cut short and two roots
    // cases a record has already been matched when expat meets the error, and found must stay
    // empty all the same. The entity and CDATA texts reach the handler in several pieces and must
    // come out joined. In the line break cases only breaks are removed, so the two blanks before
    // "a;b" stay.
    const Case cases[] = {
        {"all three",
         "<version program=\"CLNT\"><record program=\"Agnt\" component=\"cdn\">c</record>"
         "<record program=\"Agnt\" component=\"Win\">a;b</record>"
         "<record program=\"QVSR\" component=\"Win\">s</record></version>",
         true,
         {{cdn, "c"}, {agent, "a;b"}, {setup, "s"}}},
        {"any root, other elements and attributes ignored",
         "<r><item program=\"Agnt\" component=\"cdn\">no</item>"
         "<record version=\"7\" program=\"Agnt\" extra=\"1\" component=\"Win\">yes</record></r>",
         true,
         {{agent, "yes"}}},
        {"component before program is not matched",
         "<r><record component=\"Win\" program=\"Agnt\">reversed</record></r>",
         true,
         {}},
        {"the program ends with its record",
         "<r><record program=\"Agnt\" component=\"cdn\">c</record>"
         "<record component=\"Win\">orphan</record></r>",
         true,
         {{cdn, "c"}}},
        {"the first of two records answers",
         "<r><record program=\"Agnt\" component=\"Win\">first</record>"
         "<record program=\"Agnt\" component=\"Win\">second</record></r>",
         true,
         {{agent, "first"}}},
        {"records not asked for",
         "<r><record program=\"QVSB\" component=\"Win\">beta</record>"
         "<record program=\"QVSRX\" component=\"Win\">longer</record>"
         "<record program=\"agnt\" component=\"win\">case</record></r>",
         true,
         {}},
        {"a text broken by a line break keeps what follows it",
         "<r><record program=\"Agnt\" component=\"Win\">lost;x\nkept;y</record>"
         "<record program=\"QVSR\" component=\"Win\">one\r\ntwo\rthree</record></r>",
         true,
         {{agent, "kept;y"}, {setup, "three"}}},
        {"line breaks around a text",
         "<r><record program=\"Agnt\" component=\"Win\">\n  a;b\n</record>"
         "<record program=\"QVSR\" component=\"Win\">\n</record></r>",
         true,
         {{agent, "  a;b"}, {setup, ""}}},
        {"entities stay inside the text",
         "<r><record program=\"Agnt\" component=\"Win\">x;http://h/m?a=1&amp;b=2&#x2F;f</record>"
         "<record program=\"QVSR\" component=\"Win\">&lt;<![CDATA[c&d]]>&gt;</record></r>",
         true,
         {{agent, "x;http://h/m?a=1&b=2/f"}, {setup, "<c&d>"}}},
        {"an empty record",
         "<r><record program=\"Agnt\" component=\"Win\"/></r>",
         true,
         {{agent, ""}}},
        {"not XML", "this is not XML < & >\n", false, {}},
        {"cut short", "<r><record program=\"Agnt\" component=\"Win\">a;b</record>", false, {}},
        {"two roots",
         "<r><record program=\"Agnt\" component=\"Win\">a</record></r><r/>",
         false,
         {}},
        {"empty", "", false, {}},
        {"a document type",
         "<!DOCTYPE r [<!ENTITY e \"x\">]><r><record program=\"Agnt\" component=\"Win\">&e;"
         "</record></r>",
         false,
         {}},
    };
    for (const Case& c : cases) {
        // A new map for each case, so that a failed parse has to leave it empty.
        Found found;
        EXPECT_EQ(Versioner::ParseReply(c.reply, Requests(), &found), c.read) << c.name;
        EXPECT_EQ(found, c.found) << c.name;
    }
}

TEST(VersionerParseReply, AnswersEachRequestOnce) {
    // The same record asked twice takes two answers, in order.
    const std::vector<VersionRecord> requests = {VersionRecord("Agnt", "Win"),
                                                 VersionRecord("Agnt", "Win")};
    // An entry under a key the reply does not mention, to show that ParseReply adds to the map
    // without clearing it.
    std::map<VersionRecord, std::string> found = {{VersionRecord("Zzzz", "Win"), "kept"}};
    ASSERT_TRUE(
        Versioner::ParseReply("<r><record program=\"Agnt\" component=\"Win\">one</record>"
                              "<record program=\"Agnt\" component=\"Win\">two</record>"
                              "<record program=\"Agnt\" component=\"Win\">three</record></r>",
                              requests, &found));
    // Both requests share one key, so the second answer replaces the first. The third record finds
    // no open request and is ignored.
    EXPECT_EQ(found,
              (std::map<VersionRecord, std::string>{{VersionRecord("Agnt", "Win"), "two"},
                                                    {VersionRecord("Zzzz", "Win"), "kept"}}));
}

TEST(HttpPostCallback, PostsItsBodyAndRefusesAReplyPastTheLargest) {
    HttpPostCallback callback("<version/>");
    EXPECT_STREQ(callback.GetPostData(), "<version/>");
    EXPECT_STREQ(callback.GetVerb(), "POST");
    EXPECT_STREQ(callback.GetContentType(), "text/html");
    EXPECT_STREQ(callback.GetUserAgent(), "Quillmar Web Client");
    EXPECT_EQ(callback.GetTimeout(), 60000u);
    EXPECT_TRUE(callback.IsSynchronous());

    // Four blocks of 262144 bytes fill the limit of 1048576 exactly.
    const std::string block(kMaxPatchReplyBytes / 4, 'x');
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(callback.OnData(bytes, static_cast<uint32_t>(block.size())));
    }
    // With no room left, a piece of no bytes still fits and a single byte does not.
    EXPECT_TRUE(callback.OnData(bytes, 0));
    EXPECT_FALSE(callback.OnData(bytes, 1));
    // The refused byte is neither stored nor counted.
    EXPECT_EQ(callback.ByteCount(), static_cast<int32_t>(kMaxPatchReplyBytes));
    EXPECT_EQ(callback.Reply().size(), kMaxPatchReplyBytes);

    // Set before the clearing to show that the status outlives it; a report after later attempts
    // depends on that.
    callback.SetStatus(404);
    callback.ClearReply();
    EXPECT_EQ(callback.Reply(), "");
    EXPECT_EQ(callback.ByteCount(), 0);
    EXPECT_EQ(callback.Status(), 404);
    // Clearing gives back the whole room, so an oversized reply does not spoil the next attempt.
    EXPECT_TRUE(callback.OnData(bytes, 1));
}

// The starting values differ from what the scenarios send, so an output that was not written can
// be told from one that was.
struct Outputs {
    std::string setupUrl = "old setup";
    int32_t setupBuild = -5;
    std::string agentUrl = "old agent";
    int32_t agentBuild = -6;

    bool operator==(const Outputs&) const = default;
};

// Lets a failed comparison print the four values.
std::ostream& operator<<(std::ostream& out, const Outputs& o) {
    return out << "{" << o.setupUrl << ", " << o.setupBuild << ", " << o.agentUrl << ", "
               << o.agentBuild << "}";
}

// The patch service of the sandbox on a free port of 127.0.0.1, answering from a scenario.
class VersionerServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        scenarioPath_ = folder_.Path() + "/scenario.json";
        logPath_ = folder_.Path() + "/requests.log";
        // The service's own complaints (the client hanging up on a kept connection) are read
        // only when a test fails.
        errorPath_ = folder_.Path() + "/service.err";
        // The scenario file is in place before the service that is given its path starts.
        WriteWhole(scenarioPath_, "{}");
        service_ = std::make_unique<::tests::Peer>(
            std::vector<std::string>{kPython, ::tests::SandboxPath("patch_service.py"),
                                     "--scenario", scenarioPath_, "--log", logPath_},
            std::chrono::seconds(60), errorPath_);
        // Stops the test here when the service did not come up, before its port is put into the
        // URL.
        ASSERT_TRUE(service_->Ready());
        url_ = "http://127.0.0.1:" + std::to_string(service_->Port()) + "/patch";
    }

    // What the service was told and answered, to read a failure by.
    void TearDown() override {
        if (!HasFailure()) return;
        std::cerr << ReadWhole(scenarioPath_) << "\n"
                  << ReadWhole(logPath_) << ReadWhole(errorPath_);
    }

    // Replaces the scenario; the service reads it again on the next query and counts the
    // attempts from 1.
    void Scenario(const std::string& json) {
        // A new size or inode makes the change seen even within the file time's granularity.
        const std::string next = folder_.Path() + "/scenario.next";
        // Each call appends one space more than the last, which JSON ignores. The text goes to a
        // second file first, because the rename then replaces the scenario in one step and the
        // service cannot read half of it.
        WriteWhole(next, json + std::string(++scenarios_, ' '));
        ASSERT_EQ(::rename(next.c_str(), scenarioPath_.c_str()), 0);
    }

    // The same setup record stands under all three program codes, so one table serves whichever
    // program the test queries.
    static std::string Table(const std::string& setup, const std::string& agent) {
        return "{\"regions\": {\"default\": {\"QVSR\": " + setup + ", \"QVSB\": " + setup +
               ", \"QVST\": " + setup + ", \"Agnt\": " + agent + "}}}";
    }
    // A scenario with faults of the service (a JSON list) before its table.
    static std::string WithFaults(const std::string& faults, const std::string& table) {
        // Dropping the table's opening brace joins both parts into one object: a list of faults
        // and {"regions": ...} become {"faults": ..., "regions": ...}.
        return "{\"faults\": " + faults + ", " + table.substr(1);
    }
    static std::string PlainTable() {
        return Table("{\"manifest_url\": \"http://127.0.0.1/setup.mfst\", \"build\": 2300}",
                     "{\"manifest_url\": \"http://127.0.0.1/agent.mfst\", \"build\": 1300, "
                     "\"cdn\": \"anything\"}");
    }

    // The queries the service logged since the last call, in order.
    std::vector<json::Object> Queries() {
        std::vector<json::Object> queries;
        std::istringstream lines(ReadWhole(logPath_));
        size_t index = 0;
        for (std::string line; std::getline(lines, line); ++index) {
            // The log is read whole each time, and lines handed out by an earlier call are skipped
            // by their position.
            if (index < seenLines_) continue;
            json::Object record;
            json::Reader::Read(record, line);
            if (String(record, "target") == "/patch") queries.push_back(record);
        }
        // Counts the lines with other targets too, since the positions are those of the whole log.
        seenLines_ = index;
        return queries;
    }

    struct Run {
        Outputs outputs;
        int code = 0;  // of the exception, 0 for none
        // The pauses Versioner asked for, in milliseconds and in order; one fewer than the
        // attempts made.
        std::vector<int32_t> waits;
        std::vector<std::string> reports;
        std::vector<std::string> log;
    };

    // Runs one whole query with a Versioner of its own and gathers what can be seen of it from
    // outside. A timeoutMs of 0 leaves the callback's 60000 ms in force.
    Run Fetch(const std::string& url, const std::string& program = "QVSR", uint32_t timeoutMs = 0) {
        Run run;
        auto analytics = std::make_shared<tests::RecordingAnalytics>();
        // Made before the query so that it is there for the entries FetchVersions writes.
        vemo::log::test::ScopedSink<> sink;
        // The second function takes the place of the sleeping default: it notes the pause and
        // returns at once.
        Versioner versioner(
            url, program, [analytics] { return analytics; },
            [&run](int32_t ms) { run.waits.push_back(ms); });
        if (timeoutMs != 0) VersionerTestAccess::SetPostTimeout(versioner, timeoutMs);
        try {
            versioner.FetchVersions(&run.outputs.setupUrl, &run.outputs.setupBuild,
                                    &run.outputs.agentUrl, &run.outputs.agentBuild);
        } catch (const BootstrapperException& e) {
            // The exception ends here and becomes a number, so tests can compare failed and
            // successful runs in the same way.
            run.code = e.Code();
            EXPECT_TRUE(e.Details().empty());
        }
        run.reports = analytics->Calls();
        for (const vemo::log::Entry& entry : sink->Entries()) {
            // Entries of other sources are left out, which lets a test compare the whole list.
            if (entry.source == "Main") run.log.push_back(entry.message);
        }
        return run;
    }

    ::tests::TempFolder folder_{"vastmoor-versioner"};
    std::string scenarioPath_;
    std::string logPath_;
    std::string errorPath_;
    std::unique_ptr<::tests::Peer> service_;
    std::string url_;
    // How many lines of the service's log Queries has already gone through.
    size_t seenLines_ = 0;
    // Grows with each scenario and sets how many spaces are appended to it.
    int scenarios_ = 0;
};

TEST_F(VersionerServiceTest, PostsTheExactQueryAndReadsTheFourFields) {
    Scenario(PlainTable());
    for (const std::string program : {"QVSR", "QVSB", "QVST"}) {
        SCOPED_TRACE(program);
        const Run run = Fetch(url_, program);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.outputs, (Outputs{"http://127.0.0.1/setup.mfst", 2300,
                                        "http://127.0.0.1/agent.mfst", 1300}));
        EXPECT_TRUE(run.reports.empty());
        EXPECT_TRUE(run.waits.empty());

        const std::vector<json::Object> queries = Queries();
        // An assertion, because the lines below read the first query.
        ASSERT_EQ(queries.size(), 1u);
        EXPECT_EQ(String(queries[0], "method"), "POST");
        const std::string body = String(queries[0], "body");
        EXPECT_EQ(body, Query(program));
        std::string contentType;
        // The headers are logged as a list of name and value pairs, not as an object, so the right
        // one has to be searched for.
        for (const auto& pair : queries[0].Find("headers")->element.ConstCast<json::Array>()) {
            const auto& header = pair.ConstCast<json::Array>();
            auto it = header.begin();
            const std::string name = it->ConstCast<json::String>().Value();
            if (name == "Content-Type") contentType = (++it)->ConstCast<json::String>().Value();
        }
        EXPECT_EQ(contentType, "text/html");

        // An outside reader takes the body as well-formed XML.
        const std::string bodyFile = folder_.Path() + "/body-" + program + ".xml";
        WriteWhole(bodyFile, body);
        const auto checked = vemo::log::test::RunProgram({"xmllint", "--noout", bodyFile});
        EXPECT_TRUE(checked.has_value()) << "xmllint refused " << body;
        EXPECT_EQ(checked.value_or("x"), "");
    }
}

TEST_F(VersionerServiceTest, RepliesAsTheyCome) {
    const std::string plain = PlainTable();
    struct Case {
        const char* name;
        std::string scenario;
        Outputs outputs;
        // The posts the service should see. The pauses must then be one fewer, as there is none
        // before the first attempt.
        size_t attempts;
    };
    // The starting values, for cases in which an output must not be written.
    const Outputs old;
    // The build is the number at the start of its field: "-17x" gives -17 and "+1400 " gives 1400,
    // while 99999999999 is beyond 32 bits and gives 0. "only-url" has no field 3, so the setup
    // build keeps its old value. "dropped-10" is ten characters long, which puts the break at 10
    // right behind it. The smallest build is written as a subtraction because 2147483648 does not
    // fit an int. A reply that is not XML takes one attempt, since a successful post is not
    // repeated for its content.
    const Case cases[] = {
        {"blanks after semicolons and a signed build",
         Table("{\"text\": \"a; b;c;  -17x\"}", "{\"text\": \"0;1;2;3; +1400 ;  http://h/agent\"}"),
         {"a", -17, "http://h/agent", 1400},
         1},
        {"builds that are no numbers are 0",
         Table("{\"text\": \"u;x;x;build\"}", "{\"text\": \"0;1;2;3;99999999999;v\"}"),
         {"u", 0, "v", 0},
         1},
        {"the largest and smallest builds",
         Table("{\"text\": \"u;x;x;2147483647\"}", "{\"text\": \"0;1;2;3;-2147483648;v\"}"),
         {"u", 2147483647, "v", -2147483647 - 1},
         1},
        {"short records keep the outputs",
         Table("{\"text\": \"only-url\"}", "{\"text\": \"0;1;2;3;1500\"}"),
         {"only-url", old.setupBuild, old.agentUrl, 1500},
         1},
        {"a program with no record",
         Table("null", "{\"build\": 7, \"manifest_url\": \"m\"}"),
         {old.setupUrl, old.setupBuild, "m", 7},
         1},
        {"reversed attributes are not matched", WithFaults("[{\"reversed\": true}]", plain), old,
         1},
        {"the first of duplicated records wins",
         WithFaults("[{\"duplicate\": true}]", plain),
         {"http://127.0.0.1/setup.mfst", 2300, "http://127.0.0.1/agent.mfst", 1300},
         1},
        {"a text split by a line break keeps the part after it",
         WithFaults("[{\"split\": true, \"at\": 10}]",
                    Table("{\"text\": \"dropped-10http://h/setup;x;x;2400\"}",
                          "{\"text\": \"dropped-10x;x;x;x;1410;http://h/agent\", "
                          "\"cdn\": \"dropped-10c\"}")),
         {"http://h/setup", 2400, "http://h/agent", 1410},
         1},
        {"entities do not split URLs",
         WithFaults("[{\"entity\": true}]",
                    Table("{\"manifest_url\": \"http://h/s?a=1&b=2\", \"build\": 2301}",
                          "{\"manifest_url\": \"http://h/dir/agent.mfst\", \"build\": 1301}")),
         {"http://h/s?a=1&b=2", 2301, "http://h/dir/agent.mfst", 1301},
         1},
        {"not XML is no error", WithFaults("[{\"not_xml\": true}]", plain), old, 1},
        {"a reply of exactly the largest size",
         WithFaults("[{\"oversize\": true, \"size\": 1048576}]", plain),
         {"http://127.0.0.1/setup.mfst", 2300, "http://127.0.0.1/agent.mfst", 1300},
         1},
        {"one reply too long, then a good one",
         WithFaults("[{\"attempts\": [1], \"oversize\": true}]", plain),
         {"http://127.0.0.1/setup.mfst", 2300, "http://127.0.0.1/agent.mfst", 1300},
         2},
        {"errors, then an answer",
         WithFaults("[{\"attempts\": [1, 2], \"status\": 500}, "
                    "{\"attempts\": [3], \"close\": true}]",
                    plain),
         {"http://127.0.0.1/setup.mfst", 2300, "http://127.0.0.1/agent.mfst", 1300},
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario(c.scenario);
        const Run run = Fetch(url_);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.outputs, c.outputs);
        EXPECT_EQ(Queries().size(), c.attempts);
        EXPECT_EQ(run.waits.size(), c.attempts - 1);
        // Attempts that failed before a good one are not reported; only a post that fails as a
        // whole is.
        EXPECT_TRUE(run.reports.empty());
        EXPECT_EQ(Line(run.log, "Post to patch service "),
                  "Post to patch service succeeded after " + std::to_string(c.attempts) +
                      " attempts. url=" + url_ + " status=0");
    }
}

TEST_F(VersionerServiceTest, LogsTheQueryAndTheReplyWithoutLineFeeds) {
    // The doubled backslash leaves an escape for the JSON reader, which turns it into a line feed
    // inside the agent's text.
    Scenario(
        Table("{\"text\": \"s;x;x;2\"}", "{\"text\": \"lost\\nx;x;x;x;3;a\", \"cdn\": \"c\"}"));
    const Run run = Fetch(url_);
    // The parser drops "lost" as the line before the break, so the agent's build is still field 4
    // and its URL field 5.
    EXPECT_EQ(run.outputs, (Outputs{"s", 2, "a", 3}));
    // The whole list is compared, which also shows that no field was missing: GetString would have
    // added a warning. The logged reply is the raw one, so "lost" is still there and runs into the
    // next line's text.
    EXPECT_EQ(run.log,
              (std::vector<std::string>{
                  "Post to patch service succeeded after 1 attempts. url=" + url_ + " status=0",
                  "Version query post data: " + Query("QVSR"),
                  "Version query response: <version program=\"CLNT\"><record program=\"Agnt\" "
                  "component=\"cdn\">c</record><record program=\"Agnt\" component=\"Win\">"
                  "lostx;x;x;x;3;a</record><record program=\"QVSR\" component=\"Win\">s;x;x;2"
                  "</record></version>"}));
}

TEST_F(VersionerServiceTest, FailedPostsReportAndThrow) {
    const std::string plain = PlainTable();
    const auto faulty = [&plain](const std::string& faults) { return WithFaults(faults, plain); };
    struct Case {
        const char* name;
        std::string scenario;
        int code;
        const char* report;
        // The download result of the last attempt, as it appears at the end of the log line.
        int32_t state;
    };
    // The exception follows the result of the last attempt, the report follows the last status
    // received. An oversized reply has status 200 but fails because OnData refuses it, so the code
    // is 40. In the last case the connection is closed from the second attempt on: the result is
    // then 1 and the code 40, while the report still says 404.
    const Case cases[] = {
        {"404", faulty("[{\"status\": 404}]"), 41, "http_patch_status_404", 3},
        {"403", faulty("[{\"status\": 403}]"), 41, "http_patch_status_403", 6},
        {"400", faulty("[{\"status\": 400}]"), 41, "http_patch_status_400", 10},
        {"500", faulty("[{\"status\": 500}]"), 40, "http_patch_status_500", 1},
        {"every reply too long", faulty("[{\"oversize\": true}]"), 40, "http_patch_status_200", 5},
        // A status stays from the last attempt that had one.
        {"404, then hung up", faulty("[{\"attempts\": [1], \"status\": 404}, {\"close\": true}]"),
         40, "http_patch_status_404", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario(c.scenario);
        const Run run = Fetch(url_);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.outputs, Outputs());
        // Each kind of failure uses up all the attempts, even a 404 that will not change.
        EXPECT_EQ(Queries().size(), 10u);
        // One report for the whole post, not one for each attempt.
        EXPECT_EQ(run.reports,
                  (std::vector<std::string>{"ReportAnalyticsError(2," + std::string(c.report) +
                                            "," + url_ + ")"}));
        EXPECT_EQ(Line(run.log, "Post to patch service "),
                  "Post to patch service failed after 10 attempts. url=" + url_ +
                      " status=" + std::to_string(c.state));
        // The reply of a failed post is not kept.
        EXPECT_EQ(Line(run.log, "Version query response:"), "Version query response: ");
    }
}

TEST_F(VersionerServiceTest, BacksOffBetweenFailedAttempts) {
    Scenario(WithFaults("[{\"status\": 404}]", PlainTable()));
    const Run run = Fetch(url_);
    EXPECT_EQ(run.code, 41);
    // Ten attempts have nine pauses between them. The sixth would be 3200 ms and is cut to 2000,
    // where it stays.
    EXPECT_EQ(run.waits, (std::vector<int32_t>{100, 200, 400, 800, 1600, 2000, 2000, 2000, 2000}));
}

TEST_F(VersionerServiceTest, ATimeOutOnTheLastAttemptReportsStatusMinusOne) {
    // The last answer comes far later than the post waits for it.
    Scenario(
        WithFaults("[{\"attempts\": [1, 2, 3, 4, 5, 6, 7, 8, 9], \"status\": 404}, "
                   "{\"attempts\": [10], \"delay\": 600}]",
                   PlainTable()));
    // Only the tenth attempt is delayed, so the limit of 1000 ms is waited out once. It has to be
    // long enough for the nine quick answers to arrive within it.
    const Run run = Fetch(url_, "QVSR", 1000);
    EXPECT_EQ(run.code, 40);
    // The nine answers before left status 404. The time-out replaces it with -1, so the report
    // does not name an answer the last attempt never had.
    EXPECT_EQ(
        run.reports,
        (std::vector<std::string>{"ReportAnalyticsError(2,http_patch_status_-1," + url_ + ")"}));
    EXPECT_EQ(Line(run.log, "Post to patch service "),
              "Post to patch service failed after 10 attempts. url=" + url_ + " status=2");
}

TEST_F(VersionerServiceTest, NoServiceGivesNoAnswer) {
    ::tests::ClosedPort refusing;
    // Without a port number the URL below would not lead to a refused connection.
    ASSERT_NE(refusing.Port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/patch";
    // Nothing listens there, so no attempt receives a status and the report names the download
    // result, 8, instead. The pauses are still asked for between all ten attempts.
    const Run run = Fetch(url);
    EXPECT_EQ(run.code, 40);
    EXPECT_EQ(run.outputs, Outputs());
    EXPECT_EQ(run.waits.size(), 9u);
    EXPECT_EQ(run.reports,
              (std::vector<std::string>{"ReportAnalyticsError(2,http_patch_error_8," + url + ")"}));

    // A URL the layer cannot start is no answer either, and reports no result.
    const Run unstartable = Fetch("gopher://127.0.0.1/patch");
    EXPECT_EQ(unstartable.code, 40);
    EXPECT_EQ(unstartable.reports,
              (std::vector<std::string>{
                  "ReportAnalyticsError(2,http_patch_error_0,gopher://127.0.0.1/patch)"}));
}

TEST_F(VersionerServiceTest, WorksWithoutAnalytics) {
    Scenario(WithFaults("[{\"status\": 404}]", PlainTable()));
    // The accessor can be called but gives a null pointer, the case PostToPatchService checks for
    // before it reports.
    Versioner versioner(
        url_, "QVSR", [] { return std::shared_ptr<AnalyticsPort>(); }, [](int32_t) {});
    std::string url;
    int32_t build = 0;
    // Both URLs and both builds can share a variable, because the exception comes before any
    // output is written.
    EXPECT_THROW(versioner.FetchVersions(&url, &build, &url, &build), BootstrapperException);
    // The state is kept when FetchVersions throws, so a caller can still ask for the reason; 3 is
    // the result of a 404.
    EXPECT_EQ(versioner.RequestState(), 3);
}

}  // namespace
}  // namespace Bootstrapper
