/*
 * Routes file operations through a reference-counted linked stack of providers. Each public
 * operation packs its arguments into a FileOperation, and RunFrom hands that to the first node
 * with an entry for the opcode; a provider can send it further down with PassOn. The default stack
 * starts as one lazy node, which the first operation to reach it replaces with the Posix provider
 * above the Null provider. One mutex guards the default and installed pointers, while operations
 * run outside it on references of their own. Shutdown tells the providers, then drops both
 * pointers, after which a later operation starts again from a lazy node.
 */
#include "base/file/File.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "base/memory/Memory.h"
#include "base/string/Path.h"
#include "base/using/Using.h"
#include "platform/ErrorCodes.h"

namespace Quillmar::File {
namespace {

// The default stack, and the provider pair that the lazy node stands for once it has been
// installed. Both are references owned here. The lock only guards taking and swapping them:
// no operation ever runs under it.
constinit std::mutex g_defaultLock;
// Raw pointers have no destructor, so these references last until Shutdown gives them up. While
// the pair is the default stack, its top node counts one reference for each pointer.
constinit FileStackNode* g_default = nullptr;
constinit FileStackNode* g_installed = nullptr;
// Counts the pairs built, so it rises again when an operation installs a new pair after Shutdown.
constinit std::atomic<int32_t> g_installCount{0};
// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// table's contents.
constinit std::atomic<const FileStackOps*> g_streamingTable{nullptr};

// The new node starts with one reference, which belongs to the caller, and takes over the caller's
// reference to next without adding one. On failure it returns null and next still belongs to the
// caller.
FileStackNode* NewNode(const FileStackOps* table, FileStackNode* next) {
    void* block = nullptr;
    if (!Memory::Alloc(sizeof(FileStackNode), 0, &block, "FileStackNode")) return nullptr;
    auto* node = new (block) FileStackNode{next, {}, table, {1}};
    // Dispatch reads this copy of the entries. The table pointer is kept as the provider's
    // identity, which IsLazy, PopDefaultProvider and FindStreamingLayer compare.
    std::memcpy(node->entries, table->entries, sizeof node->entries);
    return node;
}

// Opcodes are multiples of four and the entry index is a quarter of the opcode: 12 selects entry
// 3, while 13 is refused. An opcode past the table is refused too, before it can index out of
// bounds.
bool RunFrom(FileStackNode* node, FileOperation& operation) {
    const uint32_t code = static_cast<uint32_t>(operation.opcode);
    if (code % 4 != 0 || code / 4 >= kFileOpCount) return false;
    for (; node != nullptr; node = node->next) {
        // A null entry means the provider does not handle this opcode and the search goes on. The
        // first entry found decides the result: its false is final, and lower nodes see the
        // operation only if the entry passes it on.
        if (FileEntry entry = node->entries[code / 4]) return entry(node, operation);
    }
    return false;
}

// Looks at the given node only, so a lazy node further down a stack is not noticed.
bool IsLazy(const FileStackNode* node) {
    return node != nullptr && node->table == &FileStack_Lazy;
}

// Builds the provider pair once per generation and puts it in place of a lazy default stack;
// the replaced reference goes to dropped, to be released after the lock. Null when a node
// cannot be allocated. The caller holds g_defaultLock.
FileStackNode* InstallLocked(FileStack& dropped) {
    if (g_installed == nullptr) {
        FileStackNode* bottom = NewNode(&FileStack_Null, nullptr);
        if (bottom == nullptr) return nullptr;
        FileStackNode* top = NewNode(&FileStack_Posix, bottom);
        if (top == nullptr) {
            // The failed NewNode did not take the reference to bottom, so it has to be released
            // here.
            FileStack::ReleaseNode(bottom);
            return nullptr;
        }
        g_installed = top;
        g_installCount.fetch_add(1, std::memory_order_relaxed);
    }
    // A default that somebody set or pushed onto stays as it is; the pair is then built for the
    // lazy entry alone.
    if (g_default == nullptr || IsLazy(g_default)) {
        dropped = FileStack::Adopt(g_default);
        // FromNode adds a reference and Detach hands it to g_default, leaving the one held by
        // g_installed untouched.
        g_default = FileStack::FromNode(g_installed).Detach();
    }
    // The pointer is borrowed from g_installed, so the caller must take its own reference before
    // it unlocks.
    return g_installed;
}

// Every entry of the lazy provider. The operation then runs on the installed pair rather than
// on the whole default stack: it was already at the lazy node's position, and providers
// pushed above in the meantime must not see it (nor loop back into this node).
bool LazyEntry(FileStackNode*, FileOperation& operation) {
    // Both are declared outside the locked block, so the replaced lazy node is released after
    // unlocking. A thread still holding an old copy of the lazy stack also comes through here and
    // gets the pair already built. If installing failed, installed is empty and RunFrom returns
    // false.
    FileStack installed;
    FileStack dropped;
    {
        std::lock_guard lock(g_defaultLock);
        installed = FileStack::FromNode(InstallLocked(dropped));
    }
    return RunFrom(installed.Top(), operation);
}

// Ends the chain: whatever reaches the bottom provider fails here, and no error code is set.
bool NullFails(FileStackNode*, FileOperation&) {
    return false;
}
// Shutdown is the exception, so that a provider passing it down to the bottom gets success back.
bool NullShutdown(FileStackNode*, FileOperation&) {
    return true;
}

// Fills every slot with the same function, so no opcode falls through a node made from such a
// table. Being constexpr, it lets the tables below be constant-initialized.
constexpr FileStackOps TableOf(FileEntry entry) {
    FileStackOps ops{};
    for (FileEntry& e : ops.entries) e = entry;
    return ops;
}

constexpr FileStackOps NullTable() {
    FileStackOps ops = TableOf(&NullFails);
    ops.entries[kOpShutdown / 4] = &NullShutdown;
    return ops;
}

// Runs an operation of the public API on a reference of its own to the default stack.
bool Run(FileOperation& operation) {
    // The reference keeps the nodes alive for the whole operation even if another thread replaces
    // the default. The lock is already free again, so a provider may itself call the public API.
    FileStack stack = CopyDefaultStack();
    return RunFrom(stack.Top(), operation);
}

bool RunOn(const FileStack& stack, FileOperation& operation) {
    return RunFrom(stack.Top(), operation);
}

FileOperation Make(FileOpcode opcode) {
    FileOperation operation;
    operation.opcode = opcode;
    return operation;
}

FileOperation ForPath(FileOpcode opcode, const char* path) {
    FileOperation operation = Make(opcode);
    operation.path = path;
    return operation;
}

FileOperation ForRecord(FileOpcode opcode, StreamRecord* record) {
    FileOperation operation = Make(opcode);
    operation.record = record;
    return operation;
}

// Reads and writes share one buffer field, hence the const_cast. A provider must not modify the
// buffer of a write, which may really be constant.
FileOperation ForTransfer(FileOpcode opcode, StreamRecord* record, const void* buffer,
                          int32_t count, int64_t offset) {
    FileOperation operation = ForRecord(opcode, record);
    operation.buffer = const_cast<void*>(buffer);
    operation.count = count;
    operation.offset = offset;
    return operation;
}

// GetStreamInfo returns its address on failure, so callers there get a valid pointer in either
// case.
constinit const FileInfo kEmptyInfo{};

bool OpenWith(const FileStack* stack, const char* path, uint32_t openFlags, StreamRecord** record) {
    // Checked before the operation runs; otherwise a stream could be opened with nowhere to return
    // its record.
    if (record == nullptr) {
        SetFileError(kErrorInvalid, platform::kErrorInvalidParameter);
        return false;
    }
    FileOperation operation = ForPath(kOpOpen, path);
    operation.openFlags = openFlags;
    // A null stack selects the default one.
    const bool ok = stack ? RunOn(*stack, operation) : Run(operation);
    *record = ok ? operation.record : nullptr;
    // A provider that reports success without supplying a record still counts as a failed open.
    return ok && operation.record != nullptr;
}

}  // namespace

constinit const FileStackOps FileStack_Lazy = TableOf(&LazyEntry);
constinit const FileStackOps FileStack_Null = NullTable();

// References.

FileStack FileStack::FromNode(FileStackNode* node) {
    // Relaxed order is enough because the node must already be kept alive by the caller, through a
    // reference or the lock.
    if (node != nullptr) node->references.fetch_add(1, std::memory_order_relaxed);
    return Adopt(node);
}

// Takes over a reference that already exists and leaves the count alone. Adopting a borrowed
// pointer would release it once too often; FromNode is for that case.
FileStack FileStack::Adopt(FileStackNode* node) {
    FileStack stack;
    stack.top_ = node;
    return stack;
}

// The reference passes to the caller, who must store it or release it.
FileStackNode* FileStack::Detach() {
    FileStackNode* node = top_;
    top_ = nullptr;
    return node;
}

FileStack::FileStack(const FileStack& other) : top_(other.top_) {
    if (top_ != nullptr) top_->references.fetch_add(1, std::memory_order_relaxed);
}

FileStack::FileStack(FileStack&& other) noexcept : top_(other.top_) {
    other.top_ = nullptr;
}

// Taking the argument by value makes this serve for copy and move, and keeps self-assignment
// harmless: the copy holds its own reference before the old one goes.
FileStack& FileStack::operator=(FileStack other) noexcept {
    FileStackNode* old = top_;
    top_ = other.top_;
    other.top_ = old;  // released with other
    return *this;
}

void FileStack::Release() {
    ReleaseNode(top_);
    top_ = nullptr;
}

// With A above B and B also held elsewhere, releasing the last reference to A frees A, lowers B
// from 2 to 1 and stops. The acquire and release order makes other threads' earlier use of a node
// visible before it is destroyed.
void FileStack::ReleaseNode(FileStackNode* node) {
    // A loop, not recursion: the last release of a top node may free a whole stack.
    while (node != nullptr && node->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Read before the node is destroyed. The freed node's reference to next is the one the
        // following round gives up.
        FileStackNode* next = node->next;
        // The node was built by placement new in a block from Memory, so destruction and freeing
        // are separate steps.
        node->~FileStackNode();
        Memory::Free(node);
        node = next;
    }
}

// The stack.

bool DispatchFileOperation(const FileStack& stack, FileOperation& operation) {
    // A reference of our own, should a provider replace the one the caller passed.
    FileStack position = stack;
    return RunFrom(position.Top(), operation);
}

// Starts strictly below the given node, so a provider cannot receive its own operation again.
// False when nothing below handles it.
bool PassOn(FileStackNode* node, FileOperation& operation) {
    return node != nullptr && RunFrom(node->next, operation);
}

bool PushProvider(FileStack& stack, const FileStackOps* table) {
    if (table == nullptr) return false;
    FileStackNode* node = NewNode(table, stack.Top());
    // The stack still owns its old top at this point, so a failed push leaves it unchanged.
    if (node == nullptr) return false;
    stack.Detach();  // its reference now belongs to the new node
    stack = FileStack::Adopt(node);
    return true;
}

FileStack CopyDefaultStack() {
    std::lock_guard lock(g_defaultLock);
    // Creates the lazy node on first use and after Shutdown. If the allocation fails the copy is
    // empty, operations on it fail, and the next call tries again.
    if (g_default == nullptr) g_default = NewNode(&FileStack_Lazy, nullptr);
    return FileStack::FromNode(g_default);
}

// Setting an empty stack is allowed: the next CopyDefaultStack then makes a fresh lazy node.
void SetDefaultStack(const FileStack& stack) {
    FileStack incoming = stack;
    // Declared before the lock and so destroyed after it: freeing the old stack happens with the
    // mutex unlocked. The other functions that change the default rely on the same order.
    FileStack dropped;
    std::lock_guard lock(g_defaultLock);
    dropped = FileStack::Adopt(g_default);
    g_default = incoming.Detach();
}

bool PushDefaultProvider(const FileStackOps* table) {
    if (table == nullptr) return false;
    FileStack dropped;
    std::lock_guard lock(g_defaultLock);
    // The pair goes in first, so that the new provider sits above real providers and not above a
    // lazy node, which InstallLocked would no longer recognise as the default.
    if (g_default == nullptr || IsLazy(g_default)) {
        if (InstallLocked(dropped) == nullptr) return false;
    }
    FileStackNode* node = NewNode(table, g_default);
    if (node == nullptr) return false;
    g_default = node;  // the default's reference to the old top moved into the node
    return true;
}

// Pops only if the given table is on top, so a provider covered by a later push stays and the call
// returns false. Operations already running on a copy of the old stack still go through the popped
// node.
bool PopDefaultProvider(const FileStackOps* table) {
    FileStack dropped;
    std::lock_guard lock(g_defaultLock);
    if (g_default == nullptr || g_default->table != table) return false;
    dropped = FileStack::Adopt(g_default);
    // The new default takes its own reference to next while dropped keeps the old top alive;
    // releasing that top later gives up only the top's reference.
    g_default = FileStack::FromNode(g_default->next).Detach();
    return true;
}

int32_t LazyInstallCount() {
    return g_installCount.load(std::memory_order_relaxed);
}

// Only the pointer is kept, so the table must stay valid while it is registered. Null means there
// is no streaming layer.
void RegisterStreamingProvider(const FileStackOps* table) {
    g_streamingTable.store(table, std::memory_order_release);
}

FileStack FindStreamingLayer(const FileStack& stack) {
    const FileStackOps* streaming = g_streamingTable.load(std::memory_order_acquire);
    if (streaming == nullptr) return {};
    for (FileStackNode* node = stack.Top(); node != nullptr; node = node->next) {
        // Matches by table address, and the topmost match wins. The result is a stack that begins
        // at that node and includes all below it.
        if (node->table == streaming) return FileStack::FromNode(node);
    }
    return {};
}

FileStack GetStackBelowStreaming() {
    FileStack stack = CopyDefaultStack();
    FileStack streaming = FindStreamingLayer(stack);
    // With no streaming provider, or with nothing beneath it, the whole default stack is returned
    // instead.
    if (streaming && streaming.Top()->next != nullptr) {
        return FileStack::FromNode(streaming.Top()->next);
    }
    return stack;
}

// Public operations.

bool VolumeSupportsSparse(const char* path) {
    FileOperation operation = ForPath(kOpVolumeSupportsSparse, path);
    // Needs both a handled operation and a nonzero answer, so a failed query reads as no support.
    return Run(operation) && operation.result != 0;
}

bool SetWorkingDirectory(const char* path) {
    FileOperation operation = ForPath(kOpSetWorkingDirectory, path);
    return Run(operation);
}

bool Close(StreamRecord* record) {
    FileOperation operation = ForRecord(kOpClose, record);
    return Run(operation);
}

bool GetWorkingDirectory(char* buffer, int32_t capacity) {
    // Leaves an empty string for callers who look at the buffer after a failure.
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
    FileOperation operation = Make(kOpGetWorkingDirectory);
    operation.text = buffer;
    operation.textCapacity = capacity;
    return Run(operation);
}

bool Enumerate(const char* path, void* context, EnumerateCallback callback, uint32_t flag) {
    FileOperation operation = ForPath(kOpEnumerate, path);
    operation.enumerateContext = context;
    operation.enumerateCallback = callback;
    operation.openFlags = flag;
    return Run(operation);
}

// Every failure comes back as kFileMissing, not just a missing file, so callers cannot tell a
// refused query from absence.
FileType GetType(const char* path) {
    if (path == nullptr) return kFileMissing;
    FileOperation operation = ForPath(kOpGetType, path);
    if (!Run(operation)) return kFileMissing;
    return static_cast<FileType>(operation.inlineInfo.type);
}

FileType GetTypeOnStack(const char* path, const FileStack& stack) {
    if (path == nullptr) return kFileMissing;
    FileOperation operation = ForPath(kOpGetType, path);
    if (!RunOn(stack, operation)) return kFileMissing;
    return static_cast<FileType>(operation.inlineInfo.type);
}

bool IsDirectory(const char* path) {
    return GetType(path) == kFileDirectory;
}

bool IsRegularFile(const char* path) {
    return GetType(path) == kFileRegular;
}

bool Flush(StreamRecord* record) {
    FileOperation operation = ForRecord(kOpFlush, record);
    return Run(operation);
}

// A query by path is answered in inlineInfo, while one by stream is answered through the info
// pointer. A null info turns the call into a plain success test; on failure info is left
// untouched.
bool GetInfoByPath(const char* path, FileInfo* info) {
    FileOperation operation = ForPath(kOpGetInfo, path);
    if (!Run(operation)) return false;
    if (info != nullptr) *info = operation.inlineInfo;
    return true;
}

bool GetInfoByStream(StreamRecord* record, FileInfo* info) {
    FileOperation operation = ForRecord(kOpGetInfo, record);
    if (!Run(operation) || operation.info == nullptr) return false;
    if (info != nullptr) *info = *operation.info;
    return true;
}

// Hands out the provider's own pointer without copying, unlike GetInfoByStream.
const FileInfo* GetStreamInfo(StreamRecord* record) {
    FileOperation operation = ForRecord(kOpGetInfo, record);
    if (!Run(operation) || operation.info == nullptr) return &kEmptyInfo;
    return operation.info;
}

uint64_t GetFreeSpace(const char* path) {
    FileOperation operation = ForPath(kOpGetFreeSpace, path);
    if (!Run(operation)) return 0;
    // The answer travels in the offset field. Zero stands for failure as well as for a full
    // volume.
    return static_cast<uint64_t>(operation.offset);
}

uint32_t GetRootLength(const char* path) {
    FileOperation operation = ForPath(kOpGetRootLength, path);
    if (!Run(operation)) return 0;
    return static_cast<uint32_t>(operation.offset);
}

bool IsAbsolutePath(const char* path) {
    FileOperation operation = ForPath(kOpIsAbsolutePath, path);
    return Run(operation);
}

bool MakeAbsolutePath(const char* path, char* buffer, int32_t capacity) {
    FileOperation operation = ForPath(kOpMakeAbsolutePath, path);
    operation.text = buffer;
    operation.textCapacity = capacity;
    return Run(operation);
}

std::string GetAbsolutePath(const char* path) {
    char buffer[kPathBufferSize] = {};
    if (!MakeAbsolutePath(path, buffer, kPathBufferSize)) return {};
    // The length is bounded by the buffer, so text that fills it without a terminator is not read
    // past its end.
    std::string absolute(buffer, strnlen(buffer, kPathBufferSize));
    // The OS takes '/' only; a '\' left in the text would be part of a name.
    for (char& c : absolute) {
        if (c == '\\') c = '/';
    }
    return absolute;
}

bool CreateDirectory(const char* path, bool securityDescriptor) {
    FileOperation operation = ForPath(kOpCreateDirectory, path);
    operation.recursive = 1;
    operation.securityDescriptor = securityDescriptor ? 1 : 0;
    return Run(operation);
}

bool CreateParentDirectory(const char* path) {
    char folder[kPathBufferSize];
    if (!String::SplitPath(path, folder, sizeof folder, nullptr, 0)) {
        // A cut folder part would create some other folder.
        SetFileError(kErrorInvalid, platform::kErrorFilenameExcedRange);
        return false;
    }
    // A bare file name has no folder part, so there is nothing to create.
    if (folder[0] == '\0') return true;
    const size_t length = std::strlen(folder);
    // For "/a/b/c.txt" the folder is "/a/b/" and becomes "/a/b".
    if (length > 1) folder[length - 1] = '\0';  // the separator SplitPath keeps; "/" stays

    // Streaming may report folders that are not on disk yet; ask the layer below it.
    FileStack below = GetStackBelowStreaming();
    // The type check, the creation and the final check all use the same stack below streaming, so
    // they agree on what exists.
    if (GetTypeOnStack(folder, below) == kFileDirectory) return true;
    FileOperation operation = ForPath(kOpCreateDirectory, folder);
    operation.recursive = 1;
    operation.securityDescriptor = 1;
    if (RunOn(below, operation)) return true;
    // Someone else may have created it in the meantime.
    return GetTypeOnStack(folder, below) == kFileDirectory;
}

bool Move(const char* from, const char* to) {
    FileOperation operation = ForPath(kOpMove, from);
    operation.secondPath = to;
    return Run(operation);
}

bool Open(const char* path, uint32_t openFlags, StreamRecord** record) {
    return OpenWith(nullptr, path, openFlags, record);
}

bool OpenOnStack(const char* path, const FileStack& stack, uint32_t openFlags,
                 StreamRecord** record) {
    return OpenWith(&stack, path, openFlags, record);
}

bool Read(int32_t count, StreamRecord* record, void* buffer) {
    FileOperation operation = ForTransfer(kOpRead, record, buffer, count, 0);
    // A short read is a failure: if 100 bytes are asked for and the provider reports 60, the
    // result is false. ReadAtEx is the call that tells how many arrived.
    return Run(operation) && operation.count == count;
}

bool ReadAt(int32_t count, StreamRecord* record, void* buffer, int64_t offset) {
    FileOperation operation = ForTransfer(kOpReadAt, record, buffer, count, offset);
    return Run(operation) && operation.count == count;
}

// The count goes in as the number of bytes wanted and comes out as the number read, so a short
// read can still succeed. It is set to 0 on failure.
bool ReadAtEx(int32_t* count, StreamRecord* record, void* buffer, int64_t offset) {
    if (count == nullptr) {
        SetFileError(kErrorInvalid, platform::kErrorInvalidParameter);
        return false;
    }
    FileOperation operation = ForTransfer(kOpReadAt, record, buffer, *count, offset);
    const bool ok = Run(operation);
    *count = ok ? operation.count : 0;
    return ok;
}

bool RemoveDirectory(const char* path) {
    FileOperation operation = ForPath(kOpRemoveDirectory, path);
    operation.recursive = 0;
    return Run(operation);
}

bool SetSize(StreamRecord* record, int64_t size) {
    FileOperation operation = ForRecord(kOpSetSize, record);
    // The new size travels in the offset field.
    operation.offset = size;
    operation.origin = 0;
    return Run(operation);
}

bool SetModificationTime(StreamRecord* record, Time::Timestamp time) {
    FileOperation operation = ForRecord(kOpSetInfo, record);
    // The mask tells the provider which field of inlineInfo carries a value; the others are not
    // meant to be applied.
    operation.setInfoMask = kSetInfoModificationTime;
    operation.inlineInfo.modificationTime = time;
    return Run(operation);
}

bool ResetAttributes(const char* path) {
    FileOperation operation = ForPath(kOpSetInfo, path);
    operation.setInfoMask = kSetInfoAttributes;
    operation.inlineInfo.attributes = kAttributeNormal;
    return Run(operation);
}

bool SetPosition(StreamRecord* record, int64_t offset, int32_t origin) {
    FileOperation operation = ForRecord(kOpSetPosition, record);
    operation.offset = offset;
    operation.origin = origin;
    return Run(operation);
}

bool SetSparse(StreamRecord* record, bool zeroAll) {
    FileOperation operation = ForRecord(kOpSetSparse, record);
    operation.zeroAll = zeroAll ? 1 : 0;
    return Run(operation);
}

bool Delete(const char* path) {
    FileOperation operation = ForPath(kOpDelete, path);
    return Run(operation);
}

bool Write(StreamRecord* record, const void* buffer, int32_t count) {
    FileOperation operation = ForTransfer(kOpWrite, record, buffer, count, -1);
    // The result is the provider's verdict alone; the count it reports is not compared with the
    // one requested. WriteAt does the same.
    return Run(operation);
}

bool WriteAt(int32_t count, StreamRecord* record, const void* buffer, int64_t offset) {
    FileOperation operation = ForTransfer(kOpWriteAt, record, buffer, count, offset);
    return Run(operation);
}

bool WriteAtEx(int32_t* count, StreamRecord* record, const void* buffer, int64_t offset) {
    if (count == nullptr) {
        SetFileError(kErrorInvalid, platform::kErrorInvalidParameter);
        return false;
    }
    FileOperation operation = ForTransfer(kOpWriteAt, record, buffer, *count, offset);
    // On failure the caller's count keeps the value it came in with.
    if (!Run(operation)) return false;
    *count = operation.count;
    return true;
}

// On success the caller owns the block, which came from Memory::Alloc and must go back through
// Memory::Free. On failure after the argument check, the buffer is null and the size 0.
bool ReadWholeFile(StreamRecord* record, void** buffer, int64_t* size) {
    if (buffer == nullptr || size == nullptr) {
        SetFileError(kErrorInvalid, platform::kErrorInvalidParameter);
        return false;
    }
    *buffer = nullptr;
    *size = 0;
    FileInfo info;
    // An empty file also returns false, without an error being set here.
    if (!GetInfoByStream(record, &info) || info.size <= 0) return false;
    if (info.size > kMaxWholeFileSize) {
        // The read count is 32 bits wide.
        SetFileError(kErrorUnsupported, platform::kErrorFileTooLarge);
        return false;
    }
    void* block = nullptr;
    // One byte more for the terminator: a file of 5 bytes gets a block of 6, with the zero at
    // index 5, and the reported size stays 5.
    if (!Memory::Alloc(static_cast<size_t>(info.size) + 1, 0, &block, "ReadWholeFile")) {
        SetFileError(kErrorInvalid, platform::kErrorNotEnoughMemory);
        return false;
    }
    // ReadAt insists on the full count, so a file that shrank since the size query fails here and
    // the block is freed.
    if (!ReadAt(static_cast<int32_t>(info.size), record, block, 0)) {
        Memory::Free(block);
        return false;
    }
    static_cast<char*>(block)[info.size] = '\0';
    *buffer = block;
    *size = info.size;
    return true;
}

// Works in two locked steps with the shutdown operation between them. The mutex is not recursive,
// so a provider that called the public API during its shutdown would deadlock if the lock were
// still held.
void Shutdown() {
    FileStack current;
    {
        std::lock_guard lock(g_defaultLock);
        current = FileStack::FromNode(g_default);
    }
    // A stack never installed has nothing to report; shutting it down must not install it.
    if (current && !IsLazy(current.Top())) {
        FileOperation operation = Make(kOpShutdown);
        RunOn(current, operation);
    }
    // Declared before the lock, so the nodes are freed after it is released. The default is read
    // anew, because it may have changed while the operation ran.
    FileStack droppedDefault;
    FileStack droppedInstalled;
    std::lock_guard lock(g_defaultLock);
    droppedDefault = FileStack::Adopt(g_default);
    droppedInstalled = FileStack::Adopt(g_installed);
    g_default = nullptr;
    g_installed = nullptr;
}

namespace {
// Shutdown frees nodes through Memory, so that module has to be named here to outlast this one.
Using::ModuleRegistration registration{
    "Quillmar::File",
    {"Quillmar::Inode", "Quillmar::Memory", "Quillmar::ThreadLocalStorage"},
    &Shutdown};
}  // namespace

}  // namespace Quillmar::File
