#pragma once
// The streaming file provider: while streaming runs it sits on top of the default file stack and
// shows every file of the loaded manifest as if it were complete. Opens of such a file share
// one record whose reads come from the file's storage unit (present blocks from the partial
// file, missing ones fetched from the servers). Every other path, and every record it did not
// open, goes to the providers below.
#include <cstdint>

#include "base/file/File.h"
#include "streaming/storage/StorageUnit.h"

namespace Quillmar::Streaming {

// The part of a streamed file's record that ties it to its unit. A record without one, or with
// one without a unit, is not streamed.
class StreamedFileLink final : public File::StreamingLink {
public:
    bool SuppliesSize(int64_t* size) const override;

    Storage::StorageUnitRef unit;
    int32_t openCount = 0;  // under the registry lock
    int64_t size = 0;       // the manifest's
};

// The link of a record the streaming provider made, or null.
StreamedFileLink* GetStreamedFileLink(File::StreamRecord* record);

struct StreamingProviderTable : File::FileStackOps {
    // When this provider is the top of the default stack, takes it off and runs its Shutdown on
    // a node of its own, which closes every streamed record.
    static void Uninstall();
};
extern const StreamingProviderTable FileStack_Streaming;

// The archive open flag that asks for the split layout (a ".meta" beside the data).
inline constexpr uint32_t kOpenSplitLayout = 0x8000;

// Opens the record's storage: keeps a backing store that is already the entry's file, else
// opens the partial file on the stack below streaming and gives the unit fresh sources. Fills
// the record's cached information from the entry. False, with a message, when the partial file
// cannot be had.
bool StreamingOpen(File::StreamRecord* record, const File::FileStack& below, const char* localPath,
                   int64_t size, int32_t fileVersion, uint32_t openFlags);

// Closes every streamed record still open: the writes queued for their units are written first,
// so that releasing the units flushes and closes the partial files and lets go of their locks.
// Records handed out before are dangling afterwards.
void CloseStreamedRecords();
// Streamed records open now (for tests and the shutdown report).
int32_t StreamedRecordCount();

}  // namespace Quillmar::Streaming
