#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "applog/LogFileBuffer.h"

namespace vemo::log {

bool LogFileBuffer::Open(const std::filesystem::path& path) {
    Close();
    // Non-blocking, so that a FIFO planted at the name cannot hold the open; not truncating,
    // so that nothing is changed before the file is known to be ours to write.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat info;
    const bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
                        ::ftruncate(fd, 0) == 0 &&
                        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    if (!usable) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void LogFileBuffer::Close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

std::streamsize LogFileBuffer::xsputn(const char* data, std::streamsize count) {
    if (fd_ < 0) return 0;
    std::streamsize written = 0;
    while (written < count) {
        const ssize_t n = ::write(fd_, data + written, static_cast<size_t>(count - written));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        written += n;
    }
    return written;
}

LogFileBuffer::int_type LogFileBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

}  // namespace vemo::log
