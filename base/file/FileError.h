#pragma once
#include <cstddef>
#include <cstdint>

// The calling thread's file error state: the last error code, the last OS error (in the
// Windows numbering of platform/ErrorCodes.h) and a chain of at most 16 messages, newest
// first. The base library reports failures here instead of throwing; the archive library,
// storage and streaming push their own messages with their own sources.
namespace Quillmar::File {

enum FileError : int32_t {
    kErrorNone = 0,
    kErrorCopySource = 2,  // opening the copy source failed
    kErrorLockFile = 3,    // storage lock files
    kErrorOpen = 4,
    kErrorRead = 5,
    kErrorWrite = 6,
    kErrorEndOfFile = 7,  // a positioned read ran past the end; a fast-preallocation step failed
    kErrorInvalid = 8,    // invalid handle or argument, other OS failure
    kErrorUnsupported = 9,
    kErrorRange = 10,
    kErrorDiskFull = 11,
    kErrorOutOfArchiveHandles = 2201,
};

// Who pushed a message; callers look for messages of a given source.
enum ErrorSource : int32_t {
    kSourceFile = 1,
    kSourceStorageLock = 2,
    kSourceArchive = 4,
    kSourceStreaming = 20,
    kSourceHttpRange = 21,
    kSourcePartialFile = 22,
};

// The chain keeps this many newest messages.
inline constexpr int32_t kMaxErrorChainNodes = 16;
// A node's formatted text, NUL included, is cut to this many bytes.
inline constexpr size_t kMaxFormattedErrorBytes = 4096;
// PushFileErrorF formats into a buffer of this many bytes, NUL included.
inline constexpr size_t kErrorMessageBufferSize = 1024;

struct ErrorChainNode {
    ErrorChainNode* next;  // older
    int32_t depth;         // 0 for a thread's first message; keeps counting past 16
    char* formatted;       // "[depth] err=code text=raw\n" followed by the older formatted text
    char* raw;
    int32_t code;
    int32_t source;
};

struct FileErrorState {
    int32_t lastError;     // FileError
    uint32_t lastOsError;  // Windows numbering
    ErrorChainNode* head;  // newest
};

// The calling thread's state, created on first use with every field 0 and freed with its
// chain when the thread ends. In threads the thread layer did not start this rests on its exit
// callbacks, of which it holds 16 at once: beyond that a state outlives its thread. Null only
// when it cannot be allocated.
FileErrorState* GetFileErrorState();

// Sets the last error code and OS error of the calling thread.
void SetFileError(int32_t code, uint32_t osError);
// Sets the last error code and the OS error mapped from err (platform::ErrorFromErrno).
void SetFileErrorFromErrno(int32_t code, int err);

// Pushes a message; a null text counts as empty. Leaves the last error code alone: callers set
// it themselves, as a rule just before pushing. The chain keeps the 16 newest messages and
// the head keeps its address. The raw text is copied whole; the formatted text ("[depth]
// err=code text=raw\n" and the older head's formatted text) is cut at 4096 bytes. When memory
// cannot be had the message is dropped and the chain stays as it was.
void PushFileError(int32_t code, const char* text, int32_t source);
// PushFileError of a positional-printf message (String/Printf.h), cut at 1023 bytes. The
// format must not come from outside input.
void PushFileErrorF(int32_t code, int32_t source, const char* format, ...);

// True when a message of the calling thread's chain carries the source. Creates no state.
bool ChainHasSource(int32_t source);

// Empties the calling thread's chain and zeroes its codes.
void ClearFileErrors();

// Diagnostics and tests: the number of thread error states not yet freed, in all threads.
size_t LiveFileErrorStateCount();

}  // namespace Quillmar::File
