#pragma once
// Test support for the archive and file API tests: archives of the reference writer in a
// folder of the test's own, and what the reference reader says of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "applog/TestSupport.h"
#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/FileApi.h"
#include "archive/io/HandlerTestSupport.h"
#include "base/file/FileError.h"

namespace archive_api_test {

using System_Kelvat::test::Bytes;
using System_Kelvat::test::ReadBytes;
using System_Kelvat::test::WriteBytes;

inline std::string AsText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

inline int OpenArchiveCount() {
    Quillmar::Kelvat::ZFileArchiveHandle handles[Quillmar::Kelvat::kArchiveSlotCount];
    return Quillmar::Kelvat::ListOpenArchives(handles);
}

// The newest message of the calling thread's chain.
inline std::string NewestMessage() {
    const Quillmar::File::FileErrorState* state = Quillmar::File::GetFileErrorState();
    return state != nullptr && state->head != nullptr ? state->head->raw : "";
}

// Every test gives back every handle it opened, so the process-wide table starts each test as
// the last one left it; the base directory is put back as well.
class ReferenceArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tool_.Available()) GTEST_SKIP() << "VASTMOOR_SOURCE_DIR is not set";
        // Other tests in this program register services of their own.
        Quillmar::Kelvat::RegisterArchiveServices();
        Quillmar::Kelvat::ZFileGetSettings().repairDisabled = 1;
        baseDirectory_ = Quillmar::Kelvat::ZFileSettingsPaths().baseDirectory;
        openAtStart_ = OpenArchiveCount();
        Quillmar::Kelvat::ZFileLastError = 0;
        Quillmar::File::ClearFileErrors();
    }
    void TearDown() override {
        if (!tool_.Available()) return;
        Quillmar::Kelvat::ZFileSetBaseDirectory(baseDirectory_.c_str());
        Quillmar::Kelvat::ZFileGetSettings().repairDisabled = 0;
        EXPECT_EQ(OpenArchiveCount(), openAtStart_) << "a handle was left open";
    }

    std::filesystem::path Preset(const std::string& name) { return tool_.Preset(name); }
    std::filesystem::path Layout(const std::string& json) { return tool_.Layout(json); }
    // The reference reader's content of a name; "" when it refuses it.
    std::string ReferenceRead(const std::filesystem::path& archive, const std::string& name) {
        return AsText(tool_.Read(archive, name).value_or(Bytes{}));
    }
    std::vector<std::string> ReferenceNames(const std::filesystem::path& archive) {
        return tool_.Names(archive);
    }
    // A folder of the test's own for disk files.
    std::filesystem::path Folder() const { return folder_.Path(); }

    System_Kelvat::test::ReferenceTool tool_;
    vemo::log::test::TempFolder folder_;
    int openAtStart_ = 0;
    std::string baseDirectory_;
};

// A handle closed at the end of its scope.
struct ScopedArchive {
    ScopedArchive() = default;
    explicit ScopedArchive(Quillmar::Kelvat::ZFileArchiveHandle h) : handle(h) {}
    ~ScopedArchive() {
        if (handle != 0) Quillmar::Kelvat::ZFileCloseArchive(handle);
    }
    ScopedArchive(const ScopedArchive&) = delete;
    ScopedArchive& operator=(const ScopedArchive&) = delete;
    Quillmar::Kelvat::ZFileArchiveHandle handle = 0;
};

// The whole content of a name through ZFileReadWholeFile; nullopt when it fails.
inline std::optional<std::string> ReadWhole(Quillmar::Kelvat::ZFileArchiveHandle handle,
                                            const std::string& name, uint32_t flags = 0) {
    void* buffer = nullptr;
    uint64_t size = 0;
    if (!Quillmar::Kelvat::ZFileReadWholeFile(handle, name.c_str(), &buffer, &size, 0, flags)) {
        return std::nullopt;
    }
    std::string content(static_cast<const char*>(buffer), size);
    Quillmar::Kelvat::ZFileFreeWholeFile(buffer);
    return content;
}

}  // namespace archive_api_test
