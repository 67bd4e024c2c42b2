// Patch files in archives: written through the chain layer, read as their stored bytes, as
// their patch or through a chain of sources over a base.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "applog/TestSupport.h"
#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/FileApi.h"
#include "archive/FileWrite.h"
#include "archive/TableWriter.h"
#include "archive/Tables.h"
#include "archive/ZFile.h"
#include "archive/io/HandlerTestSupport.h"
#include "archive/io/PatchChain.h"
#include "archive/io/PatchTestSupport.h"
#include "archive/io/RepairHandlers.h"
#include "archive/patch/Patch.h"
#include "base/file/FileError.h"
#include "base/hash/Md5.h"
#include "base/log/Log.h"

namespace {

using namespace Quillmar::Kelvat;
using System_Kelvat::HZFILERecord;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

void Put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes Md5Of(const Bytes& data) {
    Bytes digest(16);
    Quillmar::Hash::ComputeMd5(digest.data(), data.data(), data.size());
    return digest;
}

Bytes MakePatch(const Bytes& source, const Bytes& target) {
    return System_Kelvat::test::MakeChunkedPatch(source, target);
}

Bytes Random(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes out(size);
    for (uint8_t& b : out) b = static_cast<uint8_t>(generator());
    return out;
}

// The next version: some bytes changed, some appended.
Bytes Edited(Bytes data, uint32_t seed) {
    std::mt19937 generator(seed);
    for (int i = 0; i < 20 && !data.empty(); ++i) data[generator() % data.size()] ^= 0x5A;
    const Bytes tail = Random(100 + seed, seed);
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}

// The calling thread's messages, newest first.
std::string NewestMessage() {
    const Quillmar::File::FileErrorState* state = Quillmar::File::GetFileErrorState();
    std::string out;
    int n = 0;
    for (auto* node = state != nullptr ? state->head : nullptr; node != nullptr && n < 6;
         node = node->next, ++n) {
        out += std::string(node->raw) + "\n";
    }
    return out;
}

// Whether a message of the calling thread's chain has the code and holds the text.
bool ChainHas(uint32_t code, const std::string& text) {
    const Quillmar::File::FileErrorState* state = Quillmar::File::GetFileErrorState();
    for (auto* node = state != nullptr ? state->head : nullptr; node != nullptr;
         node = node->next) {
        if (static_cast<uint32_t>(node->code) == code &&
            std::string(node->raw).find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int OpenArchiveCount() {
    ZFileArchiveHandle handles[kArchiveSlotCount];
    return ListOpenArchives(handles);
}

constexpr const char* kName = "data\\file.bin";

class PatchChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterArchiveServices();
        ZFileGetSettings().repairDisabled = 1;
        openAtStart_ = OpenArchiveCount();
        ZFileLastError = 0;
        Quillmar::File::ClearFileErrors();
        versions_.push_back(Random(3000, 1));
        for (uint32_t v = 1; v <= 3; ++v) versions_.push_back(Edited(versions_.back(), v));
    }
    void TearDown() override {
        for (ZFileArchiveHandle handle : open_) ZFileCloseArchive(handle);
        ZFileGetSettings().repairDisabled = 0;
        System_Kelvat::SetPatchFunction(nullptr);
        EXPECT_EQ(OpenArchiveCount(), openAtStart_) << "a handle was left open";
    }

    fs::path PathOf(int level) const {
        return folder_.Path() / ("level-" + std::to_string(level) + ".kvt");
    }

    // Creates the archive of a level (0: the base) and writes one file into it.
    void Write(int level, const Bytes& data, uint32_t flags, bool oneWrite = false) {
        const fs::path path = PathOf(level);
        ASSERT_TRUE(CreateEmptyArchive(path.c_str(), version_, 4096, pieceSize_))
            << NewestMessage();
        ZFileArchiveHandle handle = 0;
        ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 1, kArchiveForWriting))
            << NewestMessage();
        HZFILERecord* file = nullptr;
        ASSERT_TRUE(ZFileCreateFile(kName, handle, data.size(), kCreateReplace | flags, &file))
            << NewestMessage();
        // Two writes: the chunks are read from the first.
        const size_t firstSize = oneWrite ? data.size() : std::max<size_t>(data.size() / 2, 64);
        const uint32_t half = static_cast<uint32_t>(firstSize);
        const uint32_t first = std::min<uint32_t>(half, static_cast<uint32_t>(data.size()));
        EXPECT_TRUE(ZFileWriteFile(first, file, data.data())) << NewestMessage();
        if (first < data.size()) {
            EXPECT_TRUE(ZFileWriteFile(static_cast<uint32_t>(data.size() - first), file,
                                       data.data() + first))
                << NewestMessage();
        }
        EXPECT_TRUE(CloseWrittenFile(file)) << NewestMessage();
        ASSERT_TRUE(ZFileCloseArchive(handle)) << NewestMessage();
    }

    // The base and a patch file for each of the levels 1..top, each patching the one below.
    void WriteChain(int top) {
        Write(0, versions_[0], 0);
        for (int level = 1; level <= top; ++level) {
            Write(level, MakePatch(versions_[level - 1], versions_[level]), kBlockPatch);
        }
    }

    // Opens the archives of the levels given, each with the priority of its level.
    void Open(std::initializer_list<int> levels, uint32_t flags = 0) {
        for (int level : levels) {
            ZFileArchiveHandle handle = 0;
            ASSERT_TRUE(ZFileOpenArchive(&handle, PathOf(level).c_str(), 10 + level, flags))
                << NewestMessage();
            open_.push_back(handle);
        }
    }

    // The whole file as the open with flags reads it; empty when it does not read.
    Bytes ReadAll(uint32_t flags, uint32_t* error = nullptr) {
        HZFILERecord* file = nullptr;
        ZFileLastError = 0;
        if (ZFileOpenFile(0, kName, flags, &file) == kOpenFailed) {
            if (error) *error = ZFileLastError;
            return {};
        }
        const uint64_t size = ZFileGetFileSize(file);
        Bytes out(size);
        uint32_t read = 0;
        const bool ok = ZFileReadFile(file, out.data(), static_cast<uint32_t>(size), &read);
        if (error) *error = ZFileLastError;
        ZFileCloseFile(file);
        if (!ok || read != size) return {};
        return out;
    }

    // Flips a byte of the archive file at the first place where pattern starts, plus skip.
    void Corrupt(int level, const Bytes& pattern, size_t skip) {
        Bytes file = System_Kelvat::test::ReadBytes(PathOf(level));
        auto at = std::search(file.begin(), file.end(), pattern.begin(), pattern.end());
        ASSERT_NE(at, file.end());
        at[static_cast<std::ptrdiff_t>(skip)] ^= 0xFF;
        System_Kelvat::test::WriteBytes(PathOf(level), file);
    }

    std::vector<Bytes> versions_;
    uint32_t version_ = 1;
    uint32_t pieceSize_ = 0;
    std::vector<ZFileArchiveHandle> open_;
    vemo::log::test::TempFolder folder_;
    int openAtStart_ = 0;
};

TEST_F(PatchChainTest, ThreeLevelsOverABaseGiveTheTopTarget) {
    WriteChain(3);
    Open({0, 1, 2, 3});
    EXPECT_EQ(ReadAll(kOpenFileApplyPatchChain), versions_[3]) << NewestMessage();

    // A read that is not the whole file makes the target once and serves the rest from it.
    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(0, kName, kOpenFileApplyPatchChain, &file), kOpenedFromArchive);
    EXPECT_TRUE(file->stack->patchChainComplete);
    ASSERT_EQ(ZFileGetFileSize(file), versions_[3].size());
    Bytes part(700);
    uint32_t read = 0;
    ZFileSetFilePosition(file, 2900);
    EXPECT_TRUE(ZFileReadFile(file, part.data(), 700, &read));
    ASSERT_EQ(read, versions_[3].size() - 2900) << "cut at the target's end";
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + read, versions_[3].begin() + 2900));
    ZFileSetFilePosition(file, 0);
    EXPECT_TRUE(ZFileReadFile(file, part.data(), 700, &read));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), versions_[3].begin()));
    ZFileCloseFile(file);

    // Every level in between reads as its own target.
    void* whole = nullptr;
    uint64_t size = 0;
    ASSERT_TRUE(ZFileReadWholeFile(open_[2], kName, &whole, &size, 0, kOpenFileApplyPatchChain))
        << NewestMessage();
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(whole), static_cast<uint8_t*>(whole) + size),
              versions_[2]);
    ZFileFreeWholeFile(whole);
}

// With MD5 pieces the piece check covers the stored bytes, metadata included, while the patch
// layer reads the patch behind it.
// Patches of the real bsdiff (several control triples, backward seeks), converted to this
// library's chunked form, plain and run-length packed, make a chain as the packer would store.
TEST_F(PatchChainTest, BsdiffPatchesMakeAChain) {
    const char* source = std::getenv("VASTMOOR_SOURCE_DIR");
    if (source == nullptr || !fs::exists("/usr/bin/bsdiff")) {
        GTEST_SKIP() << "needs VASTMOOR_SOURCE_DIR and /usr/bin/bsdiff";
    }
    const std::string converter = (fs::path(source) / "tools/bsdiff_to_kvt.py").string();
    // Versions with moved blocks as well as edits, so that bsdiff seeks back and forth.
    Bytes moved = versions_[1];
    std::rotate(moved.begin(), moved.begin() + 1000, moved.begin() + 2500);
    versions_[2] = moved;
    for (int i = 0; i < 3; ++i) versions_[3][i * 700] ^= 0x77;
    struct Form {
        const char* name;
        std::vector<std::string> extra;
    };
    for (const Form& form : {Form{"chunked", {}}, Form{"chunked BSD0", {"--bsd0"}}}) {
        SCOPED_TRACE(form.name);
        for (ZFileArchiveHandle handle : open_) ZFileCloseArchive(handle);
        open_.clear();
        std::error_code ignored;
        for (int level = 0; level <= 3; ++level) fs::remove(PathOf(level), ignored);
        Write(0, versions_[0], 0);
        for (int level = 1; level <= 3; ++level) {
            const fs::path from = folder_.Path() / "from";
            const fs::path to = folder_.Path() / "to";
            const fs::path raw = folder_.Path() / "raw.patch";
            const fs::path converted = folder_.Path() / "converted.patch";
            System_Kelvat::test::WriteBytes(from, versions_[level - 1]);
            System_Kelvat::test::WriteBytes(to, versions_[level]);
            ASSERT_TRUE(vemo::log::test::RunProgram(
                {"/usr/bin/bsdiff", from.string(), to.string(), raw.string()}));
            std::vector<std::string> convert{"/usr/bin/python3", "-B",       converter,  "--form",
                                             "chunked",          "--target", to.string()};
            convert.insert(convert.end(), form.extra.begin(), form.extra.end());
            convert.insert(convert.end(), {from.string(), raw.string(), converted.string()});
            ASSERT_TRUE(vemo::log::test::RunProgram(convert));
            Write(level, System_Kelvat::test::ReadBytes(converted), kBlockPatch);
        }
        Open({0, 1, 2, 3});
        EXPECT_EQ(ReadAll(kOpenFileApplyPatchChain), versions_[3]) << NewestMessage();
    }
}

TEST_F(PatchChainTest, AChainReadsThroughThePieceCheck) {
    version_ = 3;
    pieceSize_ = 1024;
    WriteChain(2);
    Open({0, 1, 2});
    EXPECT_EQ(ReadAll(kOpenFileApplyPatchChain), versions_[2]) << NewestMessage();
    const Bytes patch = MakePatch(versions_[1], versions_[2]);
    EXPECT_EQ(ReadAll(0).size(), 28 + patch.size());

    // A byte spoilt on disk fails the read, through the chain and as stored alike.
    for (ZFileArchiveHandle handle : open_) ZFileCloseArchive(handle);
    open_.clear();
    Corrupt(2, Bytes(patch.begin(), patch.begin() + 64), 1500);
    Open({0, 1, 2});
    for (uint32_t flags : {uint32_t{kOpenFileApplyPatchChain}, 0u}) {
        Quillmar::File::ClearFileErrors();
        EXPECT_TRUE(ReadAll(flags).empty()) << "open flags " << flags;
    }
}

// Chunks of any size may come before "MD5_": the chain and a read of the stored bytes find it
// past the first window the head is read in.
TEST_F(PatchChainTest, TheMd5ChunkIsFoundBehindALargeUnknownChunk) {
    Bytes patch = MakePatch(versions_[0], versions_[1]);
    Bytes unknown{'N', 'O', 'T', 'E'};
    Put32(unknown, 8 + 6000);
    unknown.resize(8 + 6000, 0x4D);  // "MMMM..." where a tag might be looked for
    patch.insert(patch.begin() + 16, unknown.begin(), unknown.end());
    const uint32_t total = static_cast<uint32_t>(patch.size());
    std::memcpy(patch.data() + 4, &total, 4);
    Write(0, versions_[0], 0);
    Write(1, patch, kBlockPatch, true);  // the first write must hold both chunks
    Open({0, 1});
    EXPECT_EQ(ReadAll(kOpenFileApplyPatchChain), versions_[1]) << NewestMessage();

    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(0, kName, 0, &file), kOpenedFromArchive);
    uint8_t source[16] = {};
    uint8_t target[16] = {};
    EXPECT_TRUE(System_Kelvat::ReadStoredPatchMd5s(file, source, target)) << NewestMessage();
    EXPECT_EQ(Bytes(source, source + 16), Md5Of(versions_[0]));
    EXPECT_EQ(Bytes(target, target + 16), Md5Of(versions_[1]));
    ZFileCloseFile(file);
}

TEST_F(PatchChainTest, WithoutTheFlagAPatchFileReadsAsItsStoredBytes) {
    WriteChain(1);
    Open({0, 1});
    const Bytes patch = MakePatch(versions_[0], versions_[1]);
    const Bytes stored = ReadAll(0);
    ASSERT_EQ(stored.size(), 28 + patch.size());
    System_Kelvat::DeltaMetadata metadata;
    ASSERT_TRUE(System_Kelvat::ParseDeltaMetadata(stored.data(), 28, &metadata));
    EXPECT_EQ(metadata.size, 28u);
    EXPECT_EQ(metadata.deltaSize, patch.size());
    EXPECT_EQ(Bytes(metadata.md5, metadata.md5 + 16), Md5Of(patch));
    EXPECT_TRUE(std::equal(patch.begin(), patch.end(), stored.begin() + 28));

    // The entry the write left: the target's size and MD5, the patch bit, the metadata stored.
    KvtBlockEntry entry;
    ASSERT_TRUE(GetFileEntry(open_[1], kName, nullptr, 0, nullptr, nullptr, &entry));
    EXPECT_EQ(entry.fileSize, versions_[1].size());
    EXPECT_EQ(entry.storedSize, 28 + patch.size());
    EXPECT_EQ(Bytes(entry.md5, entry.md5 + 16), Md5Of(versions_[1]));
    EXPECT_TRUE(entry.flags & kBlockPatch);
    EXPECT_TRUE(entry.flags & kBlockExists);
}

TEST_F(PatchChainTest, WithTheArchiveFlagAPatchFileReadsAsItsPatch) {
    WriteChain(1);
    Open({0});
    Open({1}, kArchiveRawPatchFiles);
    const Bytes patch = MakePatch(versions_[0], versions_[1]);
    EXPECT_EQ(ReadAll(0), patch) << NewestMessage();
    EXPECT_EQ(ReadAll(kOpenFileApplyPatchChain), patch);

    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(0, kName, 0, &file), kOpenedFromArchive);
    EXPECT_EQ(ZFileGetFileSize(file), patch.size());
    uint8_t source[16];
    uint8_t target[16];
    ASSERT_TRUE(System_Kelvat::GetDeltaDataMd5s(file, source, target));
    EXPECT_EQ(Bytes(source, source + 16), Md5Of(versions_[0]));
    EXPECT_EQ(Bytes(target, target + 16), Md5Of(versions_[1]));
    ZFileCloseFile(file);

    // A plain file has no patch data.
    ASSERT_EQ(ZFileOpenFile(open_[0], kName, 0, &file), kOpenedFromArchive);
    EXPECT_FALSE(System_Kelvat::GetDeltaDataMd5s(file, source, target));
    ZFileCloseFile(file);
}

TEST_F(PatchChainTest, AMissingSourceLeavesTheChainIncomplete) {
    WriteChain(2);
    // Level 1 is not open: level 2's source is nowhere.
    Open({0, 2});
    HZFILERecord* file = nullptr;
    ZFileLastError = 0;
    ASSERT_EQ(ZFileOpenFile(0, kName, kOpenFileApplyPatchChain, &file), kOpenedFromArchive);
    EXPECT_EQ(ZFileLastError, uint32_t{ZFILE_ERROR_FILE_INVALID});
    EXPECT_FALSE(file->stack->patchChainComplete);
    Bytes out(versions_[2].size());
    uint32_t read = 0;
    EXPECT_FALSE(ZFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &read));
    EXPECT_EQ(read, 0u);
    ZFileCloseFile(file);

    // A source that is there but not the one the patch was made from is not taken either.
    Write(-1, Edited(versions_[1], 9), 0);
    Open({-1});
    uint32_t error = 0;
    EXPECT_TRUE(ReadAll(kOpenFileApplyPatchChain, &error).empty());
}

void NoSleep(uint32_t) {}
char* NoHeader() {
    return nullptr;
}

// With repair on, a read of a broken chain is refused by repair on read, which says why; a
// source that does not read right is given to repair before its one more try.
TEST_F(PatchChainTest, RepairOnReadKnowsAnIncompleteChain) {
    WriteChain(2);
    ZFileGetSettings().repairDisabled = 0;
    SetRepairRetrySleep(&NoSleep);
    Quillmar::Log::Restart();
    const std::string logFolder = folder_.Path().string();
    Quillmar::Log::ChannelSettings settings;
    settings.folder = logFolder.c_str();
    settings.noTimeStamp = 1;
    settings.sessionHeader = &NoHeader;
    settings.dayHeader = &NoHeader;
    ASSERT_TRUE(Quillmar::Log::SetChannelSettings(kRepairLogChannel, settings));
    auto log = [&] {
        Quillmar::Log::CloseIdleFiles(true);
        std::ifstream in(folder_.Path() / kRepairLogName, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };

    Open({0, 2});
    EXPECT_TRUE(ReadAll(kOpenFileApplyPatchChain).empty());
    EXPECT_EQ(log(), "Repair of data\\file.bin: failed due to incomplete patch chain.\n");
    for (ZFileArchiveHandle handle : open_) ZFileCloseArchive(handle);
    open_.clear();

    Corrupt(0, Bytes(versions_[0].begin(), versions_[0].begin() + 64), 100);
    Open({0, 1, 2});
    EXPECT_TRUE(ReadAll(kOpenFileApplyPatchChain).empty());
    const std::string after = log();
    // The base (3000 stored bytes) first, then the file that was read.
    EXPECT_NE(after.find("incomplete patch chain.\nRepair of data\\file.bin: failed, "),
              std::string::npos)
        << after;
    EXPECT_NE(after.find(", 3000\nRepair of data\\file.bin: failed, "), std::string::npos) << after;

    SetRepairRetrySleep(nullptr);
    Quillmar::Log::Restart();
}

TEST_F(PatchChainTest, AWrongByteAtAnyLevelFailsTheRead) {
    struct Case {
        const char* what;
        int level;
        bool patch;  // the patch's bytes, else the base's
        size_t skip;
    };
    const Case cases[] = {
        {"the base", 0, false, 100},
        {"level 1's patch (its MD5 in the metadata)", 1, true, 200},
        {"level 2's patch", 2, true, 300},
        {"the top's patch", 3, true, 200},
        {"level 1's MD5 chunk", 1, true, 16 + 8 + 16 + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (ZFileArchiveHandle handle : open_) ZFileCloseArchive(handle);
        open_.clear();
        std::error_code ignored;
        for (int level = 0; level <= 3; ++level) fs::remove(PathOf(level), ignored);
        WriteChain(3);
        const Bytes pattern =
            c.patch ? MakePatch(versions_[c.level - 1], versions_[c.level]) : versions_[0];
        Corrupt(c.level, Bytes(pattern.begin(), pattern.begin() + 64), c.skip);
        Open({0, 1, 2, 3});
        EXPECT_TRUE(ReadAll(kOpenFileApplyPatchChain).empty());
    }
}

// Stands in for the patch function: applies the patch, then spoils the targets of one size.
size_t g_spoiledSize = 0;
int g_calls = 0;
bool SpoilingApply(const uint8_t* patch, size_t patchSize, uint8_t* target, size_t targetSize,
                   const uint8_t* source, size_t sourceSize) {
    ++g_calls;
    const bool ok =
        Quillmar::Patch::ApplyPatchBuffer(patch, patchSize, target, targetSize, source, sourceSize);
    if (targetSize == g_spoiledSize) target[targetSize / 2] ^= 1;
    return ok;
}

TEST_F(PatchChainTest, EachLevelsTargetIsCheckedAgainstItsMd5) {
    WriteChain(3);
    Open({0, 1, 2, 3});
    System_Kelvat::SetPatchFunction(&SpoilingApply);
    g_spoiledSize = 0;
    g_calls = 0;
    EXPECT_EQ(ReadAll(kOpenFileApplyPatchChain), versions_[3]);
    EXPECT_EQ(g_calls, 3) << "one application a level";
    for (int level = 1; level <= 3; ++level) {
        SCOPED_TRACE(level);
        g_spoiledSize = versions_[level].size();
        EXPECT_TRUE(ReadAll(kOpenFileApplyPatchChain).empty());
    }
    g_spoiledSize = 0;
}

// Files with the patch bit whose stored bytes are not a sound patch file. They are written as
// plain files and given the bit (and a file size) before the archive's tables are written.
TEST_F(PatchChainTest, MetadataThatCannotBeTakenIsRefused) {
    const Bytes patch = MakePatch(versions_[0], versions_[1]);
    auto metadata = [&](uint32_t deltaSize, uint32_t marker = 0x80000000, uint32_t size = 28) {
        Bytes out;
        Put32(out, size);
        Put32(out, marker);
        Put32(out, deltaSize);
        const Bytes md5 = Md5Of(patch);
        out.insert(out.end(), md5.begin(), md5.end());
        out.insert(out.end(), patch.begin(), patch.end());
        return out;
    };
    struct Case {
        const char* what;
        Bytes stored;
        uint64_t fileSize;  // 0: the stored size
        uint32_t error;
        const char* text;
    };
    const uint32_t good = static_cast<uint32_t>(patch.size());
    const uint64_t target = versions_[1].size();
    const Case cases[] = {
        {"a short read", {28, 0, 0, 0, 0}, 0, ZFILE_ERROR_READ_FAILED, "read incomplete 5"},
        {"byte 2 is not 0", metadata(good, 0x80000000, 0x10001C), target, ZFILE_ERROR_CORRUPT_PATCH,
         "meta corrupted 16 -2147483648"},
        {"a wrong marker", metadata(good, 0x40000000), target, ZFILE_ERROR_CORRUPT_PATCH,
         "meta corrupted 0 1073741824"},
        {"a delta size of 0", metadata(0), target, ZFILE_ERROR_INVALID_PARAMETER,
         "m_deltaSize is 0"},
        {"a delta size past the stored bytes", metadata(good + 1), target,
         ZFILE_ERROR_CORRUPT_PATCH, "meta corrupted"},
        {"a delta size that wraps", metadata(0xFFFFFFF0u), target, ZFILE_ERROR_CORRUPT_PATCH,
         "meta corrupted"},
        {"a target size other than the entry's", metadata(good), target + 1,
         ZFILE_ERROR_CORRUPT_PATCH, "target size"},
    };
    Write(0, versions_[0], 0);
    Open({0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove(PathOf(1), ignored);
        ASSERT_TRUE(CreateEmptyArchive(PathOf(1).c_str(), 1, 4096, 0));
        ZFileArchiveHandle handle = 0;
        ASSERT_TRUE(ZFileOpenArchive(&handle, PathOf(1).c_str(), 20, kArchiveForWriting));
        HZFILERecord* file = nullptr;
        ASSERT_TRUE(ZFileCreateFile(kName, handle, c.stored.size(), kCreateReplace, &file));
        EXPECT_TRUE(ZFileWriteFile(static_cast<uint32_t>(c.stored.size()), file, c.stored.data()));
        EXPECT_TRUE(CloseWrittenFile(file));
        {
            ArchiveLockGuard held(handle, true);
            ASSERT_TRUE(held);
            const std::optional<uint32_t> index = FindBlockIndex(*held.Archive(), kName);
            ASSERT_TRUE(index);
            KvtBlockEntry& entry = held.Archive()->blockEntries[*index];
            entry.flags |= kBlockPatch;
            if (c.fileSize != 0) entry.fileSize = c.fileSize;
        }
        ASSERT_TRUE(ZFileCloseArchive(handle)) << NewestMessage();

        Open({1});
        Quillmar::File::ClearFileErrors();
        EXPECT_TRUE(ReadAll(kOpenFileApplyPatchChain).empty());
        EXPECT_TRUE(ChainHas(c.error, c.text)) << NewestMessage();
        // Without the flag the bytes are there as they are stored.
        if (c.fileSize == 0 || c.fileSize == c.stored.size()) {
            EXPECT_EQ(ReadAll(0), c.stored);
        }
        ZFileCloseArchive(open_.back());
        open_.pop_back();
    }
}

TEST_F(PatchChainTest, APatchFileIsWrittenOnlyFromAPatch) {
    struct Case {
        const char* what;
        Bytes data;
        uint32_t flags;
    };
    const Bytes patch = MakePatch(versions_[0], versions_[1]);
    const Case cases[] = {
        {"no chunks", versions_[0], kBlockPatch},
        {"the MD5 chunk cut off", Bytes(patch.begin(), patch.begin() + 40), kBlockPatch},
        {"compressed", patch, kBlockPatch | uint32_t{kBlockZComp}},
    };
    const fs::path path = PathOf(1);
    ASSERT_TRUE(CreateEmptyArchive(path.c_str(), 1, 4096, 0));
    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 1, kArchiveForWriting));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HZFILERecord* file = nullptr;
        ASSERT_TRUE(ZFileCreateFile(kName, handle, c.data.size(), kCreateReplace | c.flags, &file));
        ZFileLastError = 0;
        EXPECT_FALSE(ZFileWriteFile(static_cast<uint32_t>(c.data.size()), file, c.data.data()));
        EXPECT_EQ(ZFileLastError, uint32_t{ZFILE_ERROR_CORRUPT_PATCH});
        CloseWrittenFile(file);
    }
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

// The patch names its source's size: a source of the right MD5 is found, but its entry's size
// is checked before a buffer is made for it.
TEST_F(PatchChainTest, ASourceOfAnotherSizeThanThePatchSaysIsNotRead) {
    Write(0, versions_[0], 0);
    Bytes patch = MakePatch(versions_[0], versions_[1]);
    patch[8] ^= 0x10;  // "PTCH" source size
    Write(1, patch, kBlockPatch);
    Open({0, 1});
    Quillmar::File::ClearFileErrors();
    EXPECT_TRUE(ReadAll(kOpenFileApplyPatchChain).empty());
    EXPECT_TRUE(ChainHas(ZFILE_ERROR_READ_FAILED, "Read source error")) << NewestMessage();
}

// Threads sharing one handle: the chain is walked and the target made once.
TEST_F(PatchChainTest, ThreadsReadingOneHandleShareItsTarget) {
    WriteChain(3);
    Open({0, 1, 2, 3});
    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(0, kName, kOpenFileApplyPatchChain, &file), kOpenedFromArchive);
    const Bytes& top = versions_[3];
    constexpr int kThreads = 4;
    std::vector<Bytes> parts(kThreads);
    std::vector<int> ok(kThreads, 0);  // not vector<bool>, whose elements share words
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            parts[t].resize(500);
            uint32_t count = 500;
            ok[t] =
                System_Kelvat::ReadAt(file, parts[t].data(), 100 + 600 * t, &count) && count == 500;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(ok[t]);
        EXPECT_TRUE(std::equal(parts[t].begin(), parts[t].end(), top.begin() + 100 + 600 * t)) << t;
    }
    ZFileCloseFile(file);
}

}  // namespace
