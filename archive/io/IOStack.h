#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/FormatConstants.h"
#include "archive/KvtArchive.h"
#include "base/file/File.h"

namespace Quillmar::Kelvat {
class KvtErrorHandler;
}  // namespace Quillmar::Kelvat

// Every file the archive library opens is an I/O stack: a counted record plus a composed table
// of layer operations. An operation travels from the top layer down as an IOOperation; each
// layer handles it, may change it and may call the layer below.
namespace System_Kelvat {

class IOHandler;
struct HZFILERecord;
struct IOStack;
struct LayerTables;

// An archived file's stack keeps a copy of its block entry; disk files keep their size there.
using Quillmar::Kelvat::KvtBlockEntry;

// The eleven slots of a layer table, in table order.
enum IOOpCode : int32_t {
    kIOOpen = 0,
    kIOClose = 1,
    kIORead = 2,
    kIOWrite = 3,
    kIOFlush = 4,
    kIOGetSize = 5,
    kIOSetSize = 6,
    kIOSetPosition = 7,
    kIOReopen = 8,
    kIOReleaseCaches = 9,
    kIOSpanQuery = 10,
};
inline constexpr int32_t kIOOpCount = 11;

// One operation on its way down a stack: made zeroed by its caller, on the caller's stack.
struct IOOperation {
    IOOpCode code = kIOOpen;
    IOStack* stack = nullptr;

    // open and reopen
    const char* path = nullptr;  // path or name
    uint32_t flags = 0;          // ZFileOpenFlags, or ZFileCreateFlags' open bits
    uint32_t fileOpenMode = 0;   // the base library's open mode, for disk files
    // The provider stack a disk file is opened on; null means the default one.
    const Quillmar::File::FileStack* fileStack = nullptr;
    const KvtBlockEntry* blockEntry = nullptr;
    uint32_t blockIndex = 0;
    Quillmar::Kelvat::KvtArchive* archive = nullptr;
    uint32_t md5PieceSize = 0;
    void* metadata = nullptr;  // of a patch file
    uint64_t foundHandle = 0;  // the archive handle through which the file was found
    // The MD5 piece stack's open: the file stack whose stored bytes it verifies.
    IOStack* verifiedStack = nullptr;
    // A memory stack's caller-owned buffer: length bytes in use of capacity (null: the layer owns
    // a growable one).
    uint8_t* memory = nullptr;
    uint64_t memoryLength = 0;
    uint64_t memoryCapacity = 0;

    // read and write: count in is what is asked, out what was done.
    void* buffer = nullptr;
    int64_t offset = 0;
    uint32_t count = 0;

    // get size (out), set size and set position (in)
    uint64_t size = 0;

    // span query: a logical range in, the stored range out.
    uint64_t spanOffset = 0;
    uint32_t spanLength = 0;
    bool streamed = false;
};

// A layer operation: gets the table of the layer below it and the operation.
using LayerOperation = bool (*)(const LayerTables* below, IOOperation& op);

// A composed slot: the function that serves it and the level that owns the function. A slot a
// layer leaves empty takes the one below, owner and all, so a pass-through reaches the owning
// layer together with that layer's own below-table.
struct LayerSlot {
    LayerOperation function = nullptr;
    const LayerTables* owner = nullptr;
};

// A layer's table. A layer defines one with its mask bit and its slots (empty ones null); the
// composed copies get the next table (toward the bottom), the mask so far and every slot
// filled.
struct LayerTables {
    uint32_t mask = 0;
    const LayerTables* next = nullptr;
    LayerSlot slots[kIOOpCount];
};

// Runs the operation's slot of a composed table. False for a null table.
bool CallLayer(const LayerTables* table, IOOperation& op);

// Per-layer state of a stack; each layer keeps its own kind here.
struct LayerState {
    virtual ~LayerState() = default;
};

// Reads through the handler of an archived file: ReadData, or InitializeAndRead before the first
// read.
using StackReadFunction = bool (IOHandler::*)(void* buffer, int64_t offset, uint32_t* count);

struct IOStack {
    IOStack();
    ~IOStack();
    IOStack(const IOStack&) = delete;
    IOStack& operator=(const IOStack&) = delete;

    KvtBlockEntry blockEntry;
    uint32_t blockIndex = 0;
    uint64_t position = 0;  // of ZFileReadFile and ZFileWriteFile

    Quillmar::File::StreamRecord* stream = nullptr;
    Quillmar::File::FileStack fileStack;  // the providers stream was opened on
    uint32_t fileOpenMode = 0;
    std::string name;

    std::unique_ptr<LayerState> attributes;
    std::unique_ptr<LayerState> lock;
    std::unique_ptr<LayerState> memory;
    std::unique_ptr<LayerState> unbuffered;
    std::unique_ptr<LayerState> unitCache;
    std::unique_ptr<LayerState> readBack;
    std::unique_ptr<LayerState> patchChain;
    std::unique_ptr<LayerState> md5Pieces;

    std::unique_ptr<IOHandler> handler;
    // The MD5 piece stack spliced under the handler (AttachMD5Verification); owned.
    HZFILERecord* md5Stack = nullptr;
    std::unique_ptr<Quillmar::Kelvat::KvtErrorHandler> errorHandler;
    StackReadFunction readFunction = nullptr;

    uint32_t mask = 0;
    const LayerTables* table = nullptr;  // the composed top; the metadata layer may swap it
    Quillmar::Kelvat::KvtArchive* archive = nullptr;
    uint64_t foundHandle = 0;  // the archive handle through which the file was found
    bool holdsArchiveUse = false;
    std::atomic<int32_t> references{0};
    uint64_t baseOffset = 0;  // added by the offset layer
    bool repaired = false;
    bool patchChainComplete = true;
};

// One reference to a stack: what the ZFile API hands out for an open file.
struct HZFILERecord {
    IOStack* stack = nullptr;
};

// A new record holding a new reference to the stack (which may be null).
HZFILERecord* NewFileRecord(IOStack* stack);
// Drops the record and its reference. Null is ignored.
void CloseFileRecord(HZFILERecord* file);
void AddStackReference(IOStack* stack);
// Drops one reference; the last runs the close operation down the layers and frees the stack.
// The close's result, true when references remain.
bool ReleaseStack(IOStack* stack);

// Allocates a stack for the mask (false, with a message, when the mask cannot be composed), runs
// the open and, on success, hands out a record. On failure the stack is freed and *out is null.
bool OpenStack(uint32_t mask, IOOperation& open, HZFILERecord** out);
// The same on a composed table of the caller's (BuildLayerSet), which must outlive the stack.
bool OpenStackOn(const LayerTables* table, uint32_t mask, IOOperation& open, HZFILERecord** out);

// The generic entry points: each fills an operation and calls the top slot. A file without a
// stack gives false, except flush (true) and get size (all ones).
bool ReadAt(HZFILERecord* file, void* buffer, int64_t offset, uint32_t* count);
bool WriteAt(HZFILERecord* file, const void* buffer, int64_t offset, uint32_t* count);
bool Flush(HZFILERecord* file);
uint64_t GetSize(HZFILERecord* file);
bool SetSize(HZFILERecord* file, uint64_t size);
bool SetPosition(HZFILERecord* file, uint64_t position);
bool Reopen(HZFILERecord* file, uint32_t fileOpenMode);
bool ReleaseCaches(HZFILERecord* file);
// In: a logical range; out: the stored range.
bool GetPhysicalAddressSpan(HZFILERecord* file, uint64_t* offset, uint32_t* length,
                            bool streamed);

// Disk files. OpenDiskFile flags (ZFileOpenFlags): 0x4 write, creating the file when absent
// (else it must exist), 0x8000 others may write, 0x20 the lock layer, 0x40 unbuffered
// write-through, 0x80 read-back verification. fileStack: the provider stack to open on (null:
// the default).
bool OpenDiskFile(const char* path, uint32_t flags, HZFILERecord** out,
                  const Quillmar::File::FileStack* fileStack = nullptr);
// CreateDiskFile flags (ZFileCreateFlags): 0x1 replaces an existing file (else it must be new),
// 0x20 the lock layer.
bool CreateDiskFile(HZFILERecord** out, const char* path, uint32_t flags,
                    const Quillmar::File::FileStack* fileStack = nullptr);

// The mask and base open mode OpenDiskFile uses for its flags.
uint32_t DiskFileMask(uint32_t flags);
uint32_t DiskFileOpenMode(uint32_t flags);

}  // namespace System_Kelvat
