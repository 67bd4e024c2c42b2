#pragma once
#include <cstdint>

#include "base/file/StreamRecord.h"

// How the archive library asks about streamed files without depending on streaming: streaming
// registers its answers at start-up. Until then, and after it unregisters, no file is streamed,
// every range is local and nothing can be marked remote.
namespace Quillmar::Kelvat {

struct StreamedStorageQueries {
    // True when the record's bytes come from a stream.
    bool (*isStreamedFile)(Quillmar::File::StreamRecord* record);
    // True when the range is on disk; never fetches.
    bool (*isStreamedRangeLocal)(Quillmar::File::StreamRecord* record, int64_t offset,
                                 int64_t size);
    // Makes the next read of the range fetch it again; false when the record has no stream.
    bool (*markStreamedRangeRemote)(Quillmar::File::StreamRecord* record, int64_t offset,
                                    int64_t size);
};

// Installs the queries (null puts the defaults back). The table must stay valid for as long as
// the process runs: calls that started before a change may still be using the old one.
void RegisterStreamedStorageQueries(const StreamedStorageQueries* queries);

// Through the registered queries. A null record is not streamed and local, and cannot be
// marked; the registered queries only ever see records.
bool IsStreamedFile(Quillmar::File::StreamRecord* record);
bool IsStreamedRangeLocal(Quillmar::File::StreamRecord* record, int64_t offset, int64_t size);
bool MarkStreamedRangeRemote(Quillmar::File::StreamRecord* record, int64_t offset, int64_t size);

}  // namespace Quillmar::Kelvat
