#pragma once
#include <cstdint>

#include "base/file/FileOperation.h"

namespace Quillmar::File {

// Supplies the size of a file that is still being streamed, in place of the size on disk.
class StreamingLink {
public:
    virtual ~StreamingLink() = default;
    // True, with the size, when this link knows the file's full size.
    virtual bool SuppliesSize(int64_t* size) const = 0;
};

// An open file: the handle every caller of the file API holds. One block from the memory
// chain, created by the provider's Open and freed by its Close, with the name text after
// the fixed fields.
struct StreamRecord {
    int handle;          // file descriptor; kInvalidHandle when not open
    uint32_t openFlags;  // OpenFlags of the last open or reopen
    uint8_t infoValid;   // info is current
    FileInfo info;       // its name points at the record's name
    StreamingLink* streamingLink;
    const char* name;  // the path as opened
};

inline constexpr int kInvalidHandle = -1;

// Tracks open records so that those never closed are reported at shutdown. The table and its
// lock are process-wide; the table is created on first use. A tracked record must be
// untracked before it is freed, since the report reads its name.
// False for null, when the record is already tracked, or when memory cannot be had.
bool TrackOpenStream(StreamRecord* record);
// False when the record was not tracked.
bool UntrackOpenStream(StreamRecord* record);
// Writes, in address order, one line per record still tracked to standard error:
//   Leaked Quillmar::File::StreamRecord 00005633A1B2C3D0 {"the/name"}
// (the address in 16 hex digits; the quoted name cut to 1023 bytes). True when none is left.
// The records stay tracked.
bool ReportLeakedStreams();
// Forgets every tracked record and frees the table (the provider's shutdown); nothing is
// closed.
void ClearOpenStreams();

}  // namespace Quillmar::File
