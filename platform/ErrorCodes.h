#pragma once
#include <cstdint>

// Errors from the operating system, in the Windows numbering that the rest of the program
// reasons about (2 file not found, 5 access denied, 112 disk full, ...). Each platform maps
// its own codes into these in one table.
namespace platform {

enum WindowsError : uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorTooManyOpenFiles = 4,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorNotSameDevice = 17,
    kErrorWriteProtect = 19,
    kErrorSeek = 25,
    kErrorSharingViolation = 32,
    kErrorLockViolation = 33,
    kErrorHandleEof = 38,
    kErrorHandleDiskFull = 39,
    kErrorNotSupported = 50,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorBrokenPipe = 109,
    kErrorDiskFull = 112,
    kErrorInsufficientBuffer = 122,
    kErrorDirNotEmpty = 145,
    kErrorBusy = 170,
    kErrorAlreadyExists = 183,
    kErrorBadExeFormat = 193,
    kErrorFilenameExcedRange = 206,
    kErrorFileTooLarge = 223,
    kErrorPipeBusy = 231,
    kErrorNoData = 232,
    kErrorPipeNotConnected = 233,
    kErrorMoreData = 234,
    kErrorDirectory = 267,
    kErrorInvalidAddress = 487,
    kErrorOperationAborted = 995,
    kErrorIoDevice = 1117,
    kErrorCancelled = 1223,
    kErrorConnectionRefused = 1225,
    kErrorTimeout = 1460,
    kErrorCantResolveFilename = 1921,
};

// An OS code with no counterpart in the table keeps its own number under this flag (the
// bit Windows leaves to applications), so it never reads as a known error.
constexpr uint32_t kUnmappedErrorFlag = 0x20000000u;

// Maps an errno value; 0 maps to kErrorSuccess.
uint32_t ErrorFromErrno(int err);

// The calling thread's last platform error, in the Windows numbering.
uint32_t LastError();
void SetLastError(uint32_t error);
// Maps err, stores it as the thread's last error and returns it.
uint32_t SetLastErrorFromErrno(int err);

}  // namespace platform
