#pragma once
#include <cstdint>
#include <string>

#include "base/file/FileError.h"
#include "base/file/FileOperation.h"
#include "base/file/StreamRecord.h"
#include "base/time/Time.h"

// The file API. Every operation is handed down a stack of providers; the first provider from
// the top that implements it runs it. The default stack is built on first use: the POSIX
// provider over a null provider at the bottom. Streaming pushes its own provider on top while
// it runs, so files still being downloaded are served transparently.
//
// Paths are UTF-8; both '/' and '\' are separators. Results are bool unless said otherwise;
// a failure leaves its reason in the calling thread's file error state (FileError.h).
namespace Quillmar::File {

// Fixed text buffers of the API (working directory, absolute paths) hold this many bytes.
inline constexpr int32_t kPathBufferSize = 260;

// A counted reference to a position on a provider stack. Copies add a reference; the last
// reference to a node releases the node and, through it, the nodes below.
class FileStack {
public:
    FileStack() = default;
    // A new reference to node (which may be null).
    static FileStack FromNode(FileStackNode* node);
    FileStack(const FileStack& other);
    FileStack(FileStack&& other) noexcept;
    FileStack& operator=(FileStack other) noexcept;
    ~FileStack() { Release(); }

    void Assign(const FileStack& other) { *this = other; }
    FileStack Copy() const { return *this; }
    void Release();
    FileStackNode* Top() const { return top_; }
    explicit operator bool() const { return top_ != nullptr; }

    // Takes over a reference the caller owns, without adding one.
    static FileStack Adopt(FileStackNode* node);
    // Gives the reference up without releasing it; the caller then owns it. Leaves this empty.
    FileStackNode* Detach();

    // Drops one reference of a node; the last frees it after releasing its next node.
    static void ReleaseNode(FileStackNode* node);

private:
    FileStackNode* top_ = nullptr;
};

// Runs the operation from the given position down: the first provider from there that has an
// entry for the code runs it, and its result is returned. False, with the error state left
// alone, when no provider implements the operation or the code is not one of FileOpcode's.
bool DispatchFileOperation(const FileStack& stack, FileOperation& operation);
// The form providers use to pass an operation on: dispatches from node->next. The caller
// (an entry running with its node) keeps the node alive.
bool PassOn(FileStackNode* node, FileOperation& operation);

// A new node for the provider (count 1) on top of the stack reference, which then points at
// it. False, with the stack unchanged, when the node cannot be allocated or table is null.
bool PushProvider(FileStack& stack, const FileStackOps* table);

// A new reference to the current default stack, created on first use holding one
// FileStack_Lazy node. Safe against concurrent changes of the default stack; the reference
// keeps what it points at alive whatever happens to the default stack afterwards.
FileStack CopyDefaultStack();
// Replaces the default stack. After an empty one, the next use starts over with a lazy node
// (which reuses the providers already installed, see LazyInstallCount).
void SetDefaultStack(const FileStack& stack);
// Pushes a provider on top of the default stack, installing the real providers first when the
// default stack is still lazy (so the provider never sits above the lazy node). False when the
// node cannot be allocated.
bool PushDefaultProvider(const FileStackOps* table);
// Takes the provider's node off the top of the default stack. False, changing nothing, when
// the top node is not that provider's.
bool PopDefaultProvider(const FileStackOps* table);
// How often the real providers have been built for the default stack in this process: once,
// and once more after each Shutdown that followed an installation. For diagnostics and tests.
int32_t LazyInstallCount();

// The streaming provider's table, registered by streaming so that the base library can find
// it without depending on it. Null until registered.
void RegisterStreamingProvider(const FileStackOps* table);
// The streaming provider's node on the stack, or an empty reference.
FileStack FindStreamingLayer(const FileStack& stack);
// The stack below the streaming provider when it is on the default stack with a node below
// it, else the whole default stack.
FileStack GetStackBelowStreaming();

// The provider tables of the base library.
// Every entry installs FileStack_Posix over FileStack_Null in place of a lazy default stack
// (built once, even when several threads arrive together) and then runs the operation on that
// pair, not on providers pushed above the lazy node meanwhile.
extern const FileStackOps FileStack_Lazy;
extern const FileStackOps FileStack_Null;   // every entry fails, but Shutdown succeeds
extern const FileStackOps FileStack_Posix;  // the operating system's files
// Other parts of the system know the provider by its Windows name.
inline const FileStackOps& FileStack_Win32 = FileStack_Posix;

// Public operations. Each runs on a reference of its own to the default stack (the *OnStack
// forms on the stack given), so providers removed meanwhile live until it ends.
// True when the volume of the path could be asked and supports sparse files.
bool VolumeSupportsSparse(const char* path);
bool SetWorkingDirectory(const char* path);
bool Close(StreamRecord* record);
bool GetWorkingDirectory(char* buffer, int32_t capacity = kPathBufferSize);
bool Enumerate(const char* path, void* context, EnumerateCallback callback, uint32_t flag = 0);
FileType GetType(const char* path);
// kFileMissing for a null path.
FileType GetTypeOnStack(const char* path, const FileStack& stack);
bool IsDirectory(const char* path);
bool IsRegularFile(const char* path);
bool Flush(StreamRecord* record);
bool GetInfoByPath(const char* path, FileInfo* info);
bool GetInfoByStream(StreamRecord* record, FileInfo* info);
// The record's cached info; a static empty info when the operation fails.
const FileInfo* GetStreamInfo(StreamRecord* record);
// Free bytes available to the caller; 0 on failure.
uint64_t GetFreeSpace(const char* path);
// 0 on failure.
uint32_t GetRootLength(const char* path);
bool IsAbsolutePath(const char* path);
bool MakeAbsolutePath(const char* path, char* buffer, int32_t capacity = kPathBufferSize);
// MakeAbsolutePath with every separator turned into the platform's ('/' here), ready for the
// OS; empty on failure. The result is a text of at most kPathBufferSize - 1 bytes.
std::string GetAbsolutePath(const char* path);
// Always recursive. With securityDescriptor the new folders are writable by their owner only
// (mode 0755 under the umask); without it they get the default mode (0777 under the umask).
bool CreateDirectory(const char* path, bool securityDescriptor);
// Creates the folder part of the path (recursive, with the security descriptor) when it is not
// a directory on the stack below streaming. True for a path without a folder part, without
// touching anything. False when the creation failed and the folder is still missing, and,
// with error 8, when the folder part does not fit kPathBufferSize bytes: it is never cut.
bool CreateParentDirectory(const char* path);
bool Move(const char* from, const char* to);
// *record receives the open record, or null on failure.
bool Open(const char* path, uint32_t openFlags, StreamRecord** record);
bool OpenOnStack(const char* path, const FileStack& stack, uint32_t openFlags,
                 StreamRecord** record);
// True only when the provider succeeded and the whole count was read.
bool Read(int32_t count, StreamRecord* record, void* buffer);
bool ReadAt(int32_t count, StreamRecord* record, void* buffer, int64_t offset);
// The provider's result: a read cut short by the end of the file is true. *count becomes the
// bytes read (0 on failure).
bool ReadAtEx(int32_t* count, StreamRecord* record, void* buffer, int64_t offset);
bool RemoveDirectory(const char* path);
bool SetSize(StreamRecord* record, int64_t size);
bool SetModificationTime(StreamRecord* record, Time::Timestamp time);
// Sets the attributes to those of a normal file (clears read-only).
bool ResetAttributes(const char* path);
bool SetPosition(StreamRecord* record, int64_t offset, int32_t origin);
bool SetSparse(StreamRecord* record, bool zeroAll);
bool Delete(const char* path);
// The provider's result only, whatever count it reports.
bool Write(StreamRecord* record, const void* buffer, int32_t count);
bool WriteAt(int32_t count, StreamRecord* record, const void* buffer, int64_t offset);
// The provider's result; on success *count becomes the bytes written.
bool WriteAtEx(int32_t* count, StreamRecord* record, const void* buffer, int64_t offset);

// Reads the whole file from offset 0 into a new block from the memory chain, size + 1 bytes
// with a NUL after the content (free it with Quillmar::Memory::Free). On failure *buffer is
// null and *size 0: for an empty file or a size that cannot be read, with error 9 for a file
// larger than kMaxWholeFileSize, and when the read does not deliver every byte.
inline constexpr int64_t kMaxWholeFileSize = INT32_MAX - 1;
bool ReadWholeFile(StreamRecord* record, void** buffer, int64_t* size);

// Removes a folder with everything in it; symbolic links are removed, never followed.
bool RemoveTree(const char* path);
// Removes everything in a folder but the folder itself.
bool RemoveTreeContents(const char* path);

// Module shutdown: the providers' Shutdown (the leak report) when the default stack has been
// installed, then the default stack is dropped. Operations that still hold a reference finish
// on the old stack; a later operation starts over with a lazy node.
void Shutdown();

}  // namespace Quillmar::File
