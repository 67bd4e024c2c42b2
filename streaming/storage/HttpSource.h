#pragma once
#include <cstdint>

#include "streaming/storage/StorageSource.h"

namespace Quillmar::Storage {

// The servers of the loaded manifest as a file's remote source: reads download the range
// through the streaming transport, in the stored layout of the file's transport.
class HttpSource : public StorageSource {
public:
    // A single transport request asks for at most this much; longer reads take several, so
    // that a thread's transfer text stays small.
    static constexpr int64_t kMaxRequestBytes = int64_t{8} << 20;
    // Attempts per part when the file's server says nothing.
    static constexpr int32_t kDefaultRetries = 10;

    HttpSource(int32_t identity, int64_t size) : identity_(identity), size_(size) {}

    // False, with the transport's message pushed, when a piece could not be fetched; the
    // servers that allow it are then retired for the file's URL.
    bool Read(void* buffer, int64_t offset, int64_t length) override;
    bool FindMissing(BlockRange&) override { return false; }
    bool MissingRunLength(BlockRange&) override { return false; }
    int32_t AlignRange(BlockRange&) override { return 0; }

    int32_t Identity() const { return identity_; }
    int64_t Size() const { return size_; }

private:
    const int32_t identity_;
    const int64_t size_;
};

}  // namespace Quillmar::Storage
