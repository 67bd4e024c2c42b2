#pragma once
#include <atomic>
#include <cstdint>

#include "base/time/Time.h"

// What the file API hands to its providers: the operation codes, the operation record, the
// information a provider fills in, and the provider stack that operations run down.
namespace Quillmar::File {

struct StreamRecord;

// An operation's code is four times its entry's rank in a provider table.
enum FileOpcode : int32_t {
    kOpVolumeSupportsSparse = 0,
    kOpSetWorkingDirectory = 4,
    kOpClose = 8,
    kOpReserved = 12,
    kOpGetWorkingDirectory = 16,
    kOpEnumerate = 20,
    kOpGetType = 24,
    kOpFlush = 28,
    kOpGetInfo = 32,
    kOpGetFreeSpace = 36,
    kOpGetPosition = 40,
    kOpGetRootLength = 44,
    kOpIsAbsolutePath = 48,
    kOpIsReadOnly = 52,
    kOpMakeAbsolutePath = 56,
    kOpCreateDirectory = 60,
    kOpMove = 64,
    kOpCopy = 68,
    kOpOpen = 72,
    kOpRead = 76,
    kOpReadAt = 80,
    kOpRemoveDirectory = 84,
    kOpReopen = 88,
    kOpSetSize = 92,
    kOpSetInfo = 96,
    kOpSetPosition = 100,
    kOpSetSparse = 104,
    kOpZeroRange = 108,
    kOpDelete = 112,
    kOpWrite = 116,
    kOpWriteAt = 120,
    kOpShutdown = 124,
};
inline constexpr int kFileOpCount = 32;

enum FileType : int32_t {
    kFileMissing = 0,
    kFileRegular = 1,
    kFileDirectory = 2,
};

enum Attributes : uint32_t {
    kAttributeReadOnly = 0x1,
    kAttributeHidden = 0x2,
    kAttributeSystem = 0x4,
    kAttributeArchive = 0x8,
    kAttributeTemporary = 0x10,
    kAttributeNormal = 0x20,
    kAttributeDirectory = 0x40,
};

enum OpenFlags : uint32_t {
    kOpenRead = 0x1,
    kOpenWrite = 0x2,
    kOpenShareRead = 0x4,
    kOpenShareWrite = 0x8,
    kOpenWriteThrough = 0x40,  // no buffering
    kOpenTemporary = 0x80,
    kOpenCreateAlways = 0x100,
    kOpenAppendPosition = 0x200,  // move to the end after opening
    kOpenCreateAlwaysAlt = 0x400,
    kOpenCreateNew = 0x800,  // wins over create always
    kOpenExisting = 0x1000,  // none of the four dispositions: open always
    kOpenFastPreallocate = 0x2000,
    kOpenSlowPreallocate = 0x4000,
};

// Bits of FileOperation::setInfoMask.
enum SetInfoMask : uint8_t {
    kSetInfoAttributes = 0x4,
    kSetInfoModificationTime = 0x10,
};

struct FileInfo {
    const char* name = nullptr;
    int64_t size = 0;
    int64_t allocatedSize = 0;  // on disk
    uint32_t attributes = 0;    // Attributes
    Time::Timestamp creationTime = 0;
    Time::Timestamp modificationTime = 0;
    Time::Timestamp accessTime = 0;
    int32_t type = kFileMissing;  // FileType
    uint8_t normalFile = 0;       // kAttributeNormal is set
};

struct EnumerateEntry {
    const char* path;  // the folder passed to Enumerate, unchanged
    const char* name;  // UTF-8
    void* context;
    bool isDirectory;
};
// Returns false to stop the walk.
using EnumerateCallback = bool (*)(const EnumerateEntry& entry);

// One operation on its way down the provider stack. Each public operation fills the fields it
// uses on a fresh record; the rest stay at their defaults. What each code carries ("out": set
// by the provider; the entry's own result is whether the operation succeeded unless noted):
//   VolumeSupportsSparse  path; out result
//   SetWorkingDirectory   path
//   Close                 record
//   GetWorkingDirectory   text, textCapacity (the text is empty on arrival)
//   Enumerate             path, enumerateContext, enumerateCallback, openFlags (the caller's flag)
//   GetType               path; out inlineInfo.type
//   Flush                 record
//   GetInfo               path: out inlineInfo; or record (path null): out info, pointing at the
//                         record's cached info
//   GetFreeSpace          path; out offset (free bytes, 0 on failure)
//   GetPosition           record; out offset
//   GetRootLength         path; out offset (0 on failure)
//   IsAbsolutePath        path; the entry's result is the answer
//   IsReadOnly            path; out result (the read-only bit)
//   MakeAbsolutePath      path, text, textCapacity
//   CreateDirectory       path, recursive, securityDescriptor
//   Move                  path (from), secondPath (to)
//   Copy                  path (from), secondPath (to), overwrite
//   Open                  path, openFlags; record: in, a record to fill or null for a new one;
//                         out, the open record
//   Read                  record, buffer, count (in: asked, out: done)
//   ReadAt                record, buffer, count (in/out), offset
//   RemoveDirectory       path, recursive
//   Reopen                record, openFlags
//   SetSize               record, offset (the size), origin 0
//   SetInfo               path or record, setInfoMask, inlineInfo.modificationTime and
//                         inlineInfo.attributes; the provider clears each bit it applied
//   SetPosition           record, offset, origin
//   SetSparse             record, zeroAll
//   ZeroRange             record, offset, length
//   Delete                path
//   Write                 record, buffer, count (in/out), offset -1
//   WriteAt               record, buffer, count (in/out), offset
//   Shutdown              nothing
struct FileOperation {
    int32_t opcode = 0;
    const char* path = nullptr;
    const char* secondPath = nullptr;
    StreamRecord* record = nullptr;  // in and out
    FileInfo* info = nullptr;
    FileInfo inlineInfo;
    uint8_t setInfoMask = 0;  // SetInfoMask
    uint32_t openFlags = 0;   // OpenFlags; Enumerate keeps its flag here
    void* buffer = nullptr;
    int32_t count = 0;   // bytes, in and out
    int64_t offset = 0;  // or a 64-bit result
    int64_t length = 0;
    int32_t origin = 0;  // 0 begin, 1 current, 2 end
    char* text = nullptr;
    int32_t textCapacity = 0;
    uint8_t recursive = 0;
    void* enumerateContext = nullptr;
    EnumerateCallback enumerateCallback = nullptr;
    uint8_t enumerateState = 0;
    uint8_t overwrite = 0;
    uint8_t securityDescriptor = 0;
    uint8_t zeroAll = 0;
    uint8_t result = 0;
};

struct FileStackNode;

// A provider's entry: runs the operation, called with the provider's own node. To hand the
// operation to the providers below, it calls PassOn(node, operation) (File.h), which
// dispatches from node->next.
using FileEntry = bool (*)(FileStackNode* node, FileOperation& operation);

// A provider: its 32 entries in FileOpcode order; an entry may be empty.
struct FileStackOps {
    FileEntry entries[kFileOpCount];
};

// One provider on a stack. A node lives while references to it exist; the last release also
// releases the node below.
struct FileStackNode {
    FileStackNode* next;  // toward the bottom
    FileEntry entries[kFileOpCount];
    const FileStackOps* table;  // identifies the provider
    std::atomic<int32_t> references;
};

}  // namespace Quillmar::File
