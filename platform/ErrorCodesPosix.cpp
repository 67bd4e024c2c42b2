#include <cerrno>

#include "platform/ErrorCodes.h"

namespace platform {
namespace {

struct Mapping {
    int err;
    uint32_t windows;
};

// Where errno is coarser than Windows, the entry is what the same failure gives there:
// opening a folder as a file is access denied, a busy executable or a held lock is a
// sharing violation, a missing middle component of a path is "path not found".
constexpr Mapping kTable[] = {
    {EPERM, kErrorAccessDenied},
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EACCES, kErrorAccessDenied},
    {EISDIR, kErrorAccessDenied},
    {EROFS, kErrorWriteProtect},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {EMFILE, kErrorTooManyOpenFiles},
    {ENFILE, kErrorTooManyOpenFiles},
    {EXDEV, kErrorNotSameDevice},
    {ESPIPE, kErrorSeek},
    {EWOULDBLOCK, kErrorSharingViolation},
    {ETXTBSY, kErrorSharingViolation},
    {EDEADLK, kErrorLockViolation},
    {ENOLCK, kErrorLockViolation},
    {EOPNOTSUPP, kErrorNotSupported},
    {ENOSYS, kErrorInvalidFunction},
    {EEXIST, kErrorFileExists},
    {EINVAL, kErrorInvalidParameter},
    {E2BIG, kErrorInvalidParameter},
    {EPIPE, kErrorBrokenPipe},
    {ECONNRESET, kErrorBrokenPipe},
    {ENOSPC, kErrorDiskFull},
    {EDQUOT, kErrorDiskFull},
    {ENOTEMPTY, kErrorDirNotEmpty},
    {EBUSY, kErrorBusy},
    {ENOEXEC, kErrorBadExeFormat},
    {ENAMETOOLONG, kErrorFilenameExcedRange},
    {EFBIG, kErrorFileTooLarge},
    {ENOTCONN, kErrorPipeNotConnected},
    {EMSGSIZE, kErrorMoreData},
    {EFAULT, kErrorInvalidAddress},
    {EINTR, kErrorOperationAborted},
    {ECANCELED, kErrorCancelled},
    {EIO, kErrorIoDevice},
    {ECONNREFUSED, kErrorConnectionRefused},
    {ETIMEDOUT, kErrorTimeout},
    {ELOOP, kErrorCantResolveFilename},
};

thread_local uint32_t t_lastError = kErrorSuccess;

}  // namespace

uint32_t ErrorFromErrno(int err) {
    if (err == 0) return kErrorSuccess;
    for (const Mapping& m : kTable) {
        if (m.err == err) return m.windows;
    }
    return kUnmappedErrorFlag | static_cast<uint32_t>(err);
}

uint32_t LastError() { return t_lastError; }

void SetLastError(uint32_t error) { t_lastError = error; }

uint32_t SetLastErrorFromErrno(int err) {
    t_lastError = ErrorFromErrno(err);
    return t_lastError;
}

}  // namespace platform
