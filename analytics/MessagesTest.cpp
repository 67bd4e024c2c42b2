/*
 * Checks that the generated telemetry messages keep their schema and their encoding. One test
 * compares the descriptors with fixed sizes and names, one shows that a message with nothing set
 * takes no bytes, and one fills a message of each type and compares its bytes with what protoc
 * writes for the same values. That last test starts protoc through the shell, so the program must
 * be on the search path and VASTMOOR_ANALYTICS_PROTOCOL_DIR must name the schema folder at compile
 * time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <google/protobuf/descriptor.pb.h>

#include "bootstrapperbenchmark.pb.h"
#include "bootstrappererror.pb.h"
#include "bootstrappersession.pb.h"
#include "installreport.pb.h"
#include "selfPatch.pb.h"
#include "tests/support/TempFolder.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The telemetry service knows the schemas by these serialised descriptors; a renamed field, a
// changed number, type or label, or a file name with a folder in it changes the size.
TEST(TelemetryMessages, DescriptorsHaveTheServiceSizesAndBareNames) {
    // The size is the byte length of the serialised file descriptor, not of a message. A
    // deliberate schema change needs a new number here.
    struct Case { const Descriptor* message; const char* file; const char* fullName; size_t size; };
    for (const Case& c : {
             Case{VEMO::BI::BootstrapperError::descriptor(), "bootstrappererror.proto",
                  "VEMO.BI.BootstrapperError", 227},
             Case{VEMO::BI::BootstrapperBenchmark::descriptor(), "bootstrapperbenchmark.proto",
                  "VEMO.BI.BootstrapperBenchmark", 165},
             Case{VEMO::BI::BootstrapperSession::descriptor(), "bootstrappersession.proto",
                  "VEMO.BI.BootstrapperSession", 217},
             Case{VEMO::BI::BootstrapperInstallReport::descriptor(), "installreport.proto",
                  "VEMO.BI.BootstrapperInstallReport", 201},
             Case{VEMO::BI::BootstrapperSelfPatch::descriptor(), "selfPatch.proto",
                  "VEMO.BI.BootstrapperSelfPatch", 150}}) {
        google::protobuf::FileDescriptorProto file;
        c.message->file()->CopyTo(&file);
        EXPECT_EQ(file.ByteSizeLong(), c.size) << c.file;
        // The names are compared as well because a size alone can't show a swap of equal length,
        // such as one letter replaced by another.
        EXPECT_EQ(c.message->file()->name(), c.file);
        EXPECT_EQ(c.message->full_name(), c.fullName);
        // Each schema file has to stand alone, with a single message and no imports, so that its
        // one descriptor describes everything.
        EXPECT_EQ(c.message->file()->message_type_count(), 1) << c.file;
        EXPECT_EQ(c.message->file()->dependency_count(), 0) << c.file;
        for (int i = 0; i < c.message->field_count(); ++i) {
            const FieldDescriptor* field = c.message->field(i);
            EXPECT_TRUE(field->is_optional()) << c.file << " " << field->name();
            // Fields must be numbered from 1 without gaps in the order of declaration: the field
            // at index 0 has number 1, the next 2. A field taken out of the middle fails here for
            // those after it.
            EXPECT_EQ(field->number(), i + 1) << c.file << " " << field->name();
        }
    }
}

TEST(TelemetryMessages, EmptyMessageEncodesToNothing) {
    VEMO::BI::BootstrapperError message;
    // This would be false if the schema had a required field, since none is set.
    EXPECT_TRUE(message.IsInitialized());
    EXPECT_EQ(message.ByteSizeLong(), 0u);
    EXPECT_EQ(message.SerializeAsString(), "");
}

// protoc, reading the same schema file, must encode the text form to the very bytes we send.
std::string EncodeWithProtoc(const std::string& fullName, const std::string& schema,
                             const std::string& text) {
    tests::TempFolder folder;
    const std::string input = folder.Path() + "/in.txt";
    const std::string output = folder.Path() + "/out.bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // protoc opens the file.
    std::ofstream(input) << text;
    // With --encode protoc reads the text form from standard input and writes the binary form to
    // standard output, hence the two redirections.
    const std::string command = "protoc -I " VASTMOOR_ANALYTICS_PROTOCOL_DIR " --encode=" +
                                fullName + " " VASTMOOR_ANALYTICS_PROTOCOL_DIR "/" + schema +
                                " < " + input + " > " + output;
    // The marker text takes the place of the encoding, so a missing or failing protoc shows up as
    // a readable mismatch in the calling test.
    if (std::system(command.c_str()) != 0) return "(protoc failed)";
    // Binary mode keeps the bytes as they are; a text mode that translates line ends could alter
    // an encoding that happens to contain them.
    std::ifstream in(output, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(TelemetryMessages, EncodingMatchesProtocForEveryField) {
    VEMO::BI::BootstrapperError error;
    // This is 2^64 - 1, the largest unsigned 64-bit value, so an id narrowed to 32 bits anywhere
    // would change the bytes.
    error.set_session_id(18446744073709551615ull);
    error.set_timestamp(1766102400123456ull);
    error.set_step("Unknown");
    error.set_error_type("bootstrapper error-invisible");
    error.set_error_message("Disk full");
    error.set_context("C:");
    error.set_bootstrapper_version(2254);
    error.set_bootstrapper_state("StateDownload");

    VEMO::BI::BootstrapperBenchmark benchmark;
    benchmark.set_session_id(12345);
    benchmark.set_timestamp(7);
    benchmark.set_is_bootstrapper_setup(true);
    benchmark.set_name("Startup");
    benchmark.set_duration(1500);

    VEMO::BI::BootstrapperSession session;
    // This is 2^32 - 1, the largest value that fits 32 unsigned bits.
    session.set_session_id(4294967295ull);
    session.set_timestamp(1);
    session.set_step("setup-start");
    session.set_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
    session.set_game_uid("vsm");
    session.set_game_locale("enUS");
    session.set_bootstrapper_version(2254);
    // Sets a field to false explicitly, so both encoders must agree on how such a value is
    // treated.
    session.set_is_igr_mode(false);

    VEMO::BI::BootstrapperInstallReport install;
    install.set_session_id(1);
    install.set_timestamp(2);
    install.set_step("agent-install");
    install.set_retail_agent_version(24);
    install.set_beta_agent_version(-1);  // negative int32 takes ten varint bytes
    // The field name has this spelling in the text form below too, and protoc looks it up in the
    // schema. Adding a letter would also change the descriptor size expected above.
    install.set_is_bootstapper_setup(true);

    VEMO::BI::BootstrapperSelfPatch selfPatch;
    selfPatch.set_session_id(1);
    selfPatch.set_timestamp(2);
    selfPatch.set_mfil_url("http://cdn.quillmar.example/bootstrapper.mfil");
    selfPatch.set_old_version(2254);
    selfPatch.set_new_version(2301);

    // Each text repeats the values set above by hand, so a setter and its text must be changed
    // together. The pointers refer to the local messages, which outlive the loop.
    struct Case { const google::protobuf::Message* message; const char* schema; const char* text; };
    for (const Case& c : {
             Case{&error, "bootstrappererror.proto",
                  "session_id: 18446744073709551615 timestamp: 1766102400123456 step: \"Unknown\" "
                  "error_type: \"bootstrapper error-invisible\" error_message: \"Disk full\" "
                  "context: \"C:\" bootstrapper_version: 2254 bootstrapper_state: \"StateDownload\""},
             Case{&benchmark, "bootstrapperbenchmark.proto",
                  "session_id: 12345 timestamp: 7 is_bootstrapper_setup: true name: \"Startup\" "
                  "duration: 1500"},
             Case{&session, "bootstrappersession.proto",
                  "session_id: 4294967295 timestamp: 1 step: \"setup-start\" "
                  "uuid: \"0f8fad5b-d9cb-469f-a165-70867728950e\" game_uid: \"vsm\" "
                  "game_locale: \"enUS\" bootstrapper_version: 2254 is_igr_mode: false"},
             Case{&install, "installreport.proto",
                  "session_id: 1 timestamp: 2 step: \"agent-install\" retail_agent_version: 24 "
                  "beta_agent_version: -1 is_bootstapper_setup: true"},
             Case{&selfPatch, "selfPatch.proto",
                  "session_id: 1 timestamp: 2 "
                  "mfil_url: \"http://cdn.quillmar.example/bootstrapper.mfil\" "
                  "old_version: 2254 new_version: 2301"}}) {
        // The type name for protoc comes from the message itself, so a case only has to pair it
        // with the right schema file.
        EXPECT_EQ(c.message->SerializeAsString(),
                  EncodeWithProtoc(c.message->GetDescriptor()->full_name(), c.schema, c.text))
            << c.schema;
    }
}

}  // namespace
