/*
 * Checks the report's line writer and its text formatters against exact expected output. Tests
 * that need a writer give it the descriptor of a temporary file, let the code under test write
 * there, then read the whole file back and compare bytes, line ends included. Tests of a formatter
 * pass a local buffer and compare the string left in it. Inputs are fixed values, except in the
 * hex dump test, whose expected addresses are built from the mapping obtained at run time.
 */
#include "crash/InspectorReport.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace Quillmar::Debug {
namespace {

// A report writer over a temporary file, and what it wrote.
class WrittenReport {
public:
    // file_ is declared before writer_, so it is initialised first and its descriptor exists when
    // writer_ is built from it. Swapping the two members would hand the writer an unset pointer's
    // descriptor.
    WrittenReport() : file_(tmpfile()), writer_(fileno(file_)) {}
    ~WrittenReport() { fclose(file_); }
    InspectorReport& Writer() { return writer_; }
    std::string Text() {
        fflush(file_);
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            // pread leaves the descriptor's own position alone, so reading back does not move the
            // place where later writes land.
            const ssize_t got = pread(fileno(file_), buffer, sizeof buffer, at);
            if (got <= 0) break;
            text.append(buffer, static_cast<size_t>(got));
            at += got;
        }
        return text;
    }

private:
    FILE* file_;
    InspectorReport writer_;
};

TEST(ReportLines, CutAt509BeforeTheirLineEnd) {
    WrittenReport report;
    // The 600 characters must lose their last 91, while a line of exactly 509 passes whole. 509
    // plus CR, LF and a terminator makes the 512 of kLineSize.
    const std::string longLine(600, 'x');
    report.Writer().Printf("%s", longLine.c_str());
    report.Writer().Printf("%s", std::string(509, 'y').c_str());
    report.Writer().Printf(nullptr);
    report.Writer().WriteLine("plain");
    EXPECT_EQ(report.Text(),
              std::string(509, 'x') + "\r\n" + std::string(509, 'y') + "\r\n\r\nplain\r\n");
}

TEST(ReportLines, BlockIsTaggedAroundItsValue) {
    WrittenReport report;
    ASSERT_TRUE(report.Writer().WriteBlock("Inspector.Module", "Bootstrapper"));
    // An empty value still gets its own line end, so an empty line stands between the two tags.
    ASSERT_TRUE(report.Writer().WriteBlock("Empty", ""));
    EXPECT_EQ(report.Text(),
              "<Inspector.Module:>\r\nBootstrapper\r\n<:Inspector.Module>\r\n\r\n"
              "<Empty:>\r\n\r\n<:Empty>\r\n\r\n");
}

TEST(ReportTime, TwelveHourClock) {
    // Hours 0 and 12 both show as 12 and differ only in AM or PM; 13 shows as 1, padded with a
    // space to two columns.
    const struct {
        int hour;
        const char* shown;
    } cases[] = {
        {0, "Time:     Jan  5, 2027 12:07:09.004 AM"},
        {1, "Time:     Jan  5, 2027  1:07:09.004 AM"},
        {11, "Time:     Jan  5, 2027 11:07:09.004 AM"},
        {12, "Time:     Jan  5, 2027 12:07:09.004 PM"},
        {13, "Time:     Jan  5, 2027  1:07:09.004 PM"},
        {23, "Time:     Jan  5, 2027 11:07:09.004 PM"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.hour);
        const LocalTime time{2027, 1, 5, entry.hour, 7, 9, 4};
        char line[128];
        FormatReportTime(time, line, sizeof line);
        EXPECT_STREQ(line, entry.shown);
    }
}

// The address and displacement are fixed, so the cases differ only in their texts and line number.
// snprintf cuts a text longer than its field and keeps it terminated.
FrameInfo Frame(const char* module, const char* symbol, const char* file, uint32_t line) {
    FrameInfo info{};
    info.frame.programCounter = 0x00007f00deadbeefULL;
    snprintf(info.moduleFileName, sizeof info.moduleFileName, "%s", module);
    snprintf(info.symbolName, sizeof info.symbolName, "%s", symbol);
    snprintf(info.sourceFileName, sizeof info.sourceFileName, "%s", file);
    info.displacement = 16;
    info.lineNumber = line;
    return info;
}

TEST(ReportFrames, NamesPaddedToTheSymbolColumn) {
    // The address and its space take 17 characters, so padding the module name to 12 reaches
    // kFrameNameColumn, 29, and one more space follows. The 16-character name runs past that
    // column and keeps just the single space.
    const struct {
        FrameInfo frame;
        const char* line;
    } cases[] = {
        {Frame("abcde", "Run", "", 0), "00007F00DEADBEEF abcde        Run+16"},
        {Frame("abcdefghijk", "Run", "", 0), "00007F00DEADBEEF abcdefghijk  Run+16"},
        {Frame("abcdefghijkl", "Run", "", 0), "00007F00DEADBEEF abcdefghijkl Run+16"},
        {Frame("abcdefghijklmnop", "Run", "", 0), "00007F00DEADBEEF abcdefghijklmnop Run+16"},
        {Frame("abcde", "Run", "Main.cpp", 12),
         "00007F00DEADBEEF abcde        Run+16 (Main.cpp,12)"},
        {Frame("libc.so.6", "", "", 0), "DBG-ADDR<00007F00DEADBEEF>(\"libc.so.6\")"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.line);
        char line[kFrameLineSize];
        FormatFrameLine(entry.frame, line);
        EXPECT_STREQ(line, entry.line);
    }
    // A symbol that does not fit is cut at the line's capacity.
    FrameInfo huge = Frame("m", std::string(300, 's').c_str(), "", 0);
    char line[kFrameLineSize];
    FormatFrameLine(huge, line);
    EXPECT_EQ(strlen(line), kFrameLineSize - 1);
}

TEST(ReportModules, LineCarriesIdentityAndStamp) {
    ModuleRecord module{};
    module.base = 0x55e04bb1c000ULL;
    module.imageSize = 0x365040;
    snprintf(module.moduleFileName, sizeof module.moduleFileName, "helper");
    snprintf(module.debugFileName, sizeof module.debugFileName, "helper.debug");
    // The eight tail bytes print as one run, without the dash that the usual text form of a GUID
    // has after the second of them.
    module.guid = {0x99c1e647, 0x2186, 0x8ae6, {0xbb, 0x19, 0x6e, 0xd0, 0x8e, 0x6e, 0xa3, 0x01}};
    char line[kModuleLineSize];
    FormatModuleLine(module, line);
    EXPECT_STREQ(line,
                 "DBG-MODULE<000055E04BB1C000 00365040 \"helper\" \"helper.debug\" 0 "
                 "{99c1e647-2186-8ae6-bb196ed08e6ea301} 0 0>");
    // A nonzero stamp is padded to eight columns, so abc comes after the separator and five
    // blanks, while the zero stamp above prints as a lone 0.
    module.buildStamp = 0xabc;
    FormatModuleLine(module, line);
    EXPECT_NE(strstr(line, "} 0 0      abc>"), nullptr) << line;
}

TEST(ReportMemory, HexDumpStopsAtAnUnreadablePage) {
    // The second page is made unreadable and the dump starts 16 bytes before it. Of the 64 bytes
    // asked for, one row can be read, and the next must give the message and end the dump.
    const long page = sysconf(_SC_PAGESIZE);
    auto* block = static_cast<uint8_t*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(block, MAP_FAILED);
    ASSERT_EQ(mprotect(block + page, page, PROT_NONE), 0);
    uint8_t* last = block + page - 16;
    // Bytes 01, 7F and 80 must keep their hex digits but show as dots in the text column, while
    // 7E, the last printable one, shows as itself. The copy takes 16 bytes and leaves out the
    // closing space and terminator.
    const char bytes[] = "Hello,\x01world!\x7f\x80~ ";
    memcpy(last, bytes, 16);

    WrittenReport report;
    WriteHexDump(64, reinterpret_cast<uint64_t>(last), report.Writer());
    char first[32];
    char second[32];
    snprintf(first, sizeof first, "%016llX",
             static_cast<unsigned long long>(reinterpret_cast<uint64_t>(last)));
    snprintf(second, sizeof second, "%016llX",
             static_cast<unsigned long long>(reinterpret_cast<uint64_t>(last + 16)));
    EXPECT_EQ(report.Text(),
              std::string(first) +
                  ": 48 65 6C 6C  6F 2C 01 77  6F 72 6C 64  21 7F 80 7E  Hello,.world!..~\r\n" +
                  second + ": <can't read from this address>\r\n");
    munmap(block, 2 * page);
}

TEST(ReportMachine, RegistersFourToALine) {
    CrashContext context{};
    const char* names[] = {"RAX", "RBX", "RCX", "RDX", "CS"};
    for (int index = 0; index < 5; ++index) {
        // CS is the fifth entry, so it opens a second line, and its word size gives four digits
        // where the others have sixteen. Names are right-aligned, which keeps the columns in
        // place.
        RegisterEntry& entry = context.entries[context.entryCount++];
        entry.sizeClass =
            static_cast<uint8_t>((index < 4 ? kRegisterQword : kRegisterWord) | kRegisterCaptured);
        snprintf(entry.name, sizeof entry.name, "%s", names[index]);
        entry.value = 0x33 + static_cast<uint64_t>(index);
    }
    WrittenReport report;
    WriteRegisters(report.Writer(), context);
    EXPECT_EQ(report.Text(), "\r\n" + std::string(40, '-') + "\r\n    x86-64 Registers\r\n" +
                                 std::string(40, '-') + "\r\n\r\n" +
                                 "      RAX = 0000000000000033      RBX = 0000000000000034"
                                 "      RCX = 0000000000000035      RDX = 0000000000000036\r\n"
                                 "       CS = 0037\r\n\r\n");
}

}  // namespace
}  // namespace Quillmar::Debug
