#pragma once
// Starting and stopping streaming, and the range queries of streamed files that the update
// handler and the archive library's repair use. Start and stop run on the thread that owns
// streaming while no other thread uses streamed files; the queries may run on any thread.
#include <cstdint>

#include "base/file/StreamRecord.h"

namespace Quillmar::Streaming {

class IQueue;
class ManifestInfo;

// Loads the manifest at the path or http(s) URL (none: an empty manifest), starts storage and
// the request queue, and puts the streaming provider on the default file stack. Local paths
// resolve against the working directory when it is a directory, else against the manifest's
// folder; the process's working directory is never changed. True when streaming runs (also
// when it already did); false, with messages, leaving it off.
bool InitializeStreaming(const char* source, const char* workingDirectory);
// Closes the streamed records (their queued writes written, partial files flushed and closed),
// then stops the queue and storage, frees the manifest and takes the provider off. Nothing when
// streaming is off.
void ShutdownStreaming();
bool IsStreamingInitialized();
// While streaming runs; null otherwise.
IQueue* GetRequestQueue();
ManifestInfo* GetStreamingManifest();

bool IsStreamedFile(File::StreamRecord* record);
// True while streaming is off, for a record without a unit and for size 0; otherwise whether
// the partial file holds the range. Never fetches.
bool IsStreamedRangeLocal(File::StreamRecord* record, int64_t offset, int64_t size);
// Fetches the range ahead of reading it and waits until it is present or the wait ends.
// Status: 0 present, 1 still missing or cancelled, 2 failed, 3 not streamed but the record has a
// unit. True when present or cancelled, and for a record without a unit; false without a
// queue, and with status 2 when a write failed or the fetch kept failing. A range already
// present returns at once and leaves the status alone.
bool RequestStreamedRange(File::StreamRecord* record, int64_t offset, int64_t size,
                          int32_t* status, int32_t priority);
// Makes the next read of the range fetch it again; false without a unit or partial file.
bool MarkStreamedRangeRemote(File::StreamRecord* record, int64_t offset, int64_t size);
// A present file of the manifest while streaming runs.
bool IsManifestFile(const char* path);

}  // namespace Quillmar::Streaming
