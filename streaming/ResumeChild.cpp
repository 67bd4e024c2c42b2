// A program that streams one file of a manifest to its end the way the update handler does: in
// 16 KiB steps, each step requested only when it is not yet on disk. The resume test starts it,
// kills it part-way and starts it again; it tells its progress one line at a time on standard
// output, so that the test can pick the moment.
//
//   streaming_resume_child MANIFEST FOLDER NAME ptv3|split [QUIT_AT_BLOCK]
//
// Lines: "started", "opening", "open readonly=<0|1> size=<n>", one "block <i> local|fetched"
// per step, then "done" (exit 0), or "quit" (exit 0) when QUIT_AT_BLOCK was reached, which
// ends streaming as a quit request of the user does. A failure prints "failed ..." (exit 1).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/file/File.h"
#include "streaming/StreamingControl.h"
#include "streaming/StreamingProvider.h"
#include "streaming/storage/PartialFile.h"

namespace {

using namespace Quillmar;

constexpr int64_t kStep = 16384;

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Open failures are reported at once instead of after the retry schedule.
void NoPause(uint32_t) {}

int Fail(const std::string& what) {
    Say("failed " + what);
    Streaming::ShutdownStreaming();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s MANIFEST FOLDER NAME ptv3|split [QUIT_AT_BLOCK]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[2];
    const bool split = std::strcmp(argv[4], "split") == 0;
    const int64_t quitAt = argc > 5 ? std::strtoll(argv[5], nullptr, 10) : -1;
    Storage::SetOpenRetryPause(&NoPause);

    if (!Streaming::InitializeStreaming(argv[1], folder.c_str())) return Fail("to start streaming");
    Say("started");
    Say("opening");
    const std::string path = folder + "/" + argv[3];
    File::StreamRecord* record = nullptr;
    const uint32_t flags = File::kOpenRead | (split ? Streaming::kOpenSplitLayout : 0u);
    if (!File::Open(path.c_str(), flags, &record) || record == nullptr) return Fail("to open");
    const Streaming::StreamedFileLink* link = Streaming::GetStreamedFileLink(record);
    if (link == nullptr || !link->unit || !link->unit->backingStore) return Fail("not streamed");
    const int64_t size = File::GetStreamInfo(record)->size;
    Say("open readonly=" + std::to_string(link->unit->backingStore->IsReadOnly() ? 1 : 0) +
        " size=" + std::to_string(size));

    for (int64_t offset = 0; offset < size; offset += kStep) {
        const int64_t chunk = std::min(kStep, size - offset);
        const bool local = Streaming::IsStreamedRangeLocal(record, offset, chunk);
        if (!local) {
            int32_t status = -1;
            if (!Streaming::RequestStreamedRange(record, offset, chunk, &status, 0)) {
                return Fail("at " + std::to_string(offset) + " status " + std::to_string(status));
            }
            if (status != 0) {
                return Fail("at " + std::to_string(offset) + " status " + std::to_string(status));
            }
        }
        const int64_t block = offset / kStep;
        Say("block " + std::to_string(block) + (local ? " local" : " fetched"));
        if (block == quitAt) {
            File::Close(record);
            Streaming::ShutdownStreaming();
            Say("quit");
            return 0;
        }
    }
    File::Close(record);
    Streaming::ShutdownStreaming();
    Say("done");
    return 0;
}
