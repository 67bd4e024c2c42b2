/*
 * Passes each question about a stream record to a table of function pointers held in one atomic
 * pointer. The pointer starts at the local-only defaults and is never null, so the calls work
 * before anything registers. A null record is answered here and never reaches the installed
 * functions.
 */
#include "archive/StreamedStorage.h"

#include <atomic>

namespace Quillmar::Kelvat {

namespace {

bool NotStreamed(Quillmar::File::StreamRecord*) {
    return false;
}
bool AlwaysLocal(Quillmar::File::StreamRecord*, int64_t, int64_t) {
    return true;
}
bool CannotMark(Quillmar::File::StreamRecord*, int64_t, int64_t) {
    return false;
}

constexpr StreamedStorageQueries kLocalOnly = {&NotStreamed, &AlwaysLocal, &CannotMark};
// Constant-initialised, so even constructors of static objects elsewhere can already call through
// it.
constinit std::atomic<const StreamedStorageQueries*> g_queries{&kLocalOnly};

const StreamedStorageQueries& Queries() {
    // Pairs with the release store, so a reader sees the new table's contents complete.
    return *g_queries.load(std::memory_order_acquire);
}

}  // namespace

void RegisterStreamedStorageQueries(const StreamedStorageQueries* queries) {
    g_queries.store(queries != nullptr ? queries : &kLocalOnly, std::memory_order_release);
}

bool IsStreamedFile(Quillmar::File::StreamRecord* record) {
    return record != nullptr && Queries().isStreamedFile(record);
}

bool IsStreamedRangeLocal(Quillmar::File::StreamRecord* record, int64_t offset, int64_t size) {
    return record == nullptr || Queries().isStreamedRangeLocal(record, offset, size);
}

bool MarkStreamedRangeRemote(Quillmar::File::StreamRecord* record, int64_t offset, int64_t size) {
    return record != nullptr && Queries().markStreamedRangeRemote(record, offset, size);
}

}  // namespace Quillmar::Kelvat
