#pragma once
#include <filesystem>
#include <streambuf>

namespace vemo::log {

// An unbuffered output buffer on a log file: every write goes straight to the file, so a
// flushed line is in the file whatever happens to the process afterwards.
class LogFileBuffer final : public std::streambuf {
public:
    LogFileBuffer() = default;
    ~LogFileBuffer() override { Close(); }
    LogFileBuffer(const LogFileBuffer&) = delete;
    LogFileBuffer& operator=(const LogFileBuffer&) = delete;

    // Creates the file, or empties an existing one, for writing. The folder may be writable by
    // others, so the name is never followed when it is a symbolic link, and anything but a
    // regular file with a single link (a FIFO, a hard link to another file) is refused without
    // being changed or waited for. False, with the buffer closed, on any failure.
    bool Open(const std::filesystem::path& path);
    bool IsOpen() const { return fd_ >= 0; }
    void Close();

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int_type overflow(int_type c) override;

private:
    int fd_ = -1;
};

}  // namespace vemo::log
