#include "base/file/TrustedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Descriptor.h"

namespace Quillmar::File {

namespace {

using platform::Descriptor;

// Opens without following a planted pipe and without waiting on it.
int OpenForCheck(const std::string& path) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// kRead when the opened file is one the program may trust.
OptionsFileResult CheckTrusted(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return OptionsFileResult::kNotRegular;
    if (info.st_uid != geteuid() && info.st_uid != 0) return OptionsFileResult::kForeignOwner;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return OptionsFileResult::kWritableByOthers;
    return OptionsFileResult::kRead;
}

}  // namespace

bool IsTrustedFile(const std::string& path) {
    const Descriptor file(OpenForCheck(path));
    if (file.Get() < 0) return false;
    struct stat info {};
    return fstat(file.Get(), &info) == 0 && CheckTrusted(info) == OptionsFileResult::kRead;
}

OptionsFileResult ReadTrustedOptionsFile(const std::string& path, std::string* text) {
    text->clear();
    // O_NONBLOCK: a pipe planted under the name must not hold the start up.
    const int fd = OpenForCheck(path);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? OptionsFileResult::kMissing
                                                   : OptionsFileResult::kUnreadable;
    }
    const Descriptor file(fd);
    struct stat info {};
    if (fstat(file.Get(), &info) != 0) return OptionsFileResult::kUnreadable;
    if (const OptionsFileResult trust = CheckTrusted(info); trust != OptionsFileResult::kRead) {
        return trust;
    }
    if (info.st_size > kMaxOptionsFileSize) return OptionsFileResult::kTooLarge;

    // Read to the end, not to the size seen, in case the file grows meanwhile.
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(file.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return OptionsFileResult::kUnreadable;
        if (got == 0) break;
        if (content.size() + static_cast<size_t>(got) > static_cast<size_t>(kMaxOptionsFileSize)) {
            return OptionsFileResult::kTooLarge;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    *text = std::move(content);
    return OptionsFileResult::kRead;
}

}  // namespace Quillmar::File
