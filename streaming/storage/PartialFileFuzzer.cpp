// Stored partial files of any content: a trailer or ".meta" header is believed only when it
// fits the file, whatever the bytes say, and every query and write after the open stays
// within the bitfield and the file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file/FileError.h"
#include "streaming/storage/PartialFile.h"
#include "tests/support/FuzzSupport.h"

namespace {

using namespace Quillmar::Storage;

// A scratch folder for the run, removed at exit.
struct Scratch {
    Scratch() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/partialfuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        path = pattern;
        // Failed opens would otherwise wait out the real retry schedule on each input.
        SetOpenRetryPause([](uint32_t) {});
    }
    ~Scratch() {
        // With an error code the cleanup cannot throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const std::string& Folder() {
    // Created on first use and shared by all inputs of the process.
    static const Scratch scratch;
    return scratch.path;
}

void Spit(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

void Exercise(PartialFileBase& file, int64_t size) {
    FUZZ_CHECK(file.GetPresentSize() >= 0 && file.GetPresentSize() <= size);
    const int64_t block = file.GetBlockSize();
    FUZZ_CHECK(block > 0);
    MissingRun run;
    if (file.FindMissingRun(0, size, run)) {
        FUZZ_CHECK(run.offset >= 0 && run.offset + run.length <= size && run.blockCount > 0);
        // The start of a reported run must itself be missing, or a caller would fetch data it
        // already has.
        FUZZ_CHECK(!file.IsRangePresent(run.offset, 1));
    }
    // The cap of 262144 is above the largest size the entry point makes, 199999, so the buffer
    // spans the whole file.
    std::string bytes(static_cast<size_t>(std::min<int64_t>(size, 1 << 18)), 'x');
    if (file.IsRangePresent(0, static_cast<int64_t>(bytes.size()))) {
        FUZZ_CHECK(file.Read(bytes.data(), 0, static_cast<int64_t>(bytes.size())));
    }
    // Start of the last block: 40000 bytes in blocks of 16384 give 39999 / 16384 * 16384 = 32768.
    // A size of 0 turns this into an empty write at 0.
    const int64_t last = size > 0 ? (size - 1) / block * block : 0;
    if (size - last <= static_cast<int64_t>(bytes.size())) {
        FUZZ_CHECK(file.WriteBlocks(bytes.data(), last, static_cast<uint32_t>(size - last)));
        FUZZ_CHECK(file.IsRangePresent(last, size - last));
    }
    file.MarkRangeMissing(0, size);
    // An empty file has no block to lose and stays complete.
    FUZZ_CHECK(size == 0 || !file.IsFullyPresent());
    file.Flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    // The first byte picks the layout, the next two values give the expected size and version, and
    // the rest becomes the stored bytes.
    const bool split = input.Byte() & 1;
    const int64_t fileSize = input.Dword() % 200000;
    const auto fileVersion = static_cast<int32_t>(input.Dword());
    const std::string_view stored = input.Rest();
    const std::string path = Folder() + "/file";
    std::error_code ignored;
    // The path is reused, so a header left by an earlier input has to go.
    std::filesystem::remove(path + ".meta", ignored);
    Quillmar::File::ClearFileErrors();
    if (split) {
        // The data file has the right length, which leaves the fuzzed header as the thing to be
        // judged.
        Spit(path, std::string(static_cast<size_t>(fileSize), 'd'));
        Spit(path + ".meta", stored);
        auto file = OpenSplitPartialFile(Quillmar::File::GetStackBelowStreaming(), path.c_str(),
                                         fileSize, fileVersion);
        FUZZ_CHECK(file != nullptr);
        // Whether the header was believed or rebuilt, the open must leave one of exact length: 24
        // bytes plus the bitfield.
        FUZZ_CHECK(std::filesystem::file_size(path + ".meta") ==
                   24 + BitfieldBytes(file->BlockCount()));
        Exercise(*file, fileSize);
    } else {
        Spit(path, stored);
        auto file = OpenPartialFile(Quillmar::File::GetStackBelowStreaming(), path.c_str(),
                                    fileSize, fileVersion);
        FUZZ_CHECK(file != nullptr);
        // Uses the block count of the opened file, since an accepted trailer may bring its own
        // block size.
        FUZZ_CHECK(std::filesystem::file_size(path) ==
                   static_cast<uint64_t>(fileSize) + BitfieldBytes(file->BlockCount()) + 24);
        Exercise(*file, fileSize);
    }
    return 0;
}
