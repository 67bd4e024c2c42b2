/*
 * Reads /proc/self/maps in chunks into a fixed stack buffer and hands each line that parses to a
 * callback. ForEachMapping cuts the chunks into lines by writing a NUL over each newline, and
 * ParseLine picks the fields out in place, so the path handed over points into that buffer. A line
 * cut off by the end of a chunk is carried over to the next read.
 */
#include "crash/ProcessMaps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace Quillmar::Debug {

namespace {

// Stops at the first character that is no hex digit and returns its place, or null when there was
// no digit at all.
const char* ParseHex(const char* at, uint64_t* value) {
    uint64_t result = 0;
    const char* start = at;
    for (;; ++at) {
        const char c = *at;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        result = (result << 4) | static_cast<uint64_t>(digit);
    }
    *value = result;
    return at == start ? nullptr : at;
}

const char* SkipField(const char* at) {
    while (*at == ' ') ++at;
    while (*at != ' ' && *at != '\0') ++at;
    return at;
}

// "start-end perms offset dev inode [path]", NUL-terminated.
bool ParseLine(const char* line, MapsEntry& entry) {
    const char* at = ParseHex(line, &entry.start);
    if (at == nullptr || *at != '-') return false;
    at = ParseHex(at + 1, &entry.end);
    if (at == nullptr || *at != ' ') return false;
    ++at;
    for (int i = 0; i < 4; ++i) {
        if (at[i] == '\0') return false;
        entry.perms[i] = at[i];
    }
    at += 4;
    while (*at == ' ') ++at;
    at = ParseHex(at, &entry.offset);
    if (at == nullptr) return false;
    // For "08:01 42   /lib/x" the two calls stop right behind 42; skipping the spaces then leads
    // to the path, or to the closing NUL when there is none.
    at = SkipField(SkipField(at));  // device, inode
    while (*at == ' ') ++at;
    entry.path = at;
    return true;
}

}  // namespace

bool ForEachMapping(MapsCallback callback, void* context) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[8192];
    size_t held = 0;
    bool skipping = false;  // inside a line too long for the buffer
    for (;;) {
        const ssize_t got = ::read(fd, buffer + held, sizeof buffer - held);
        if (got <= 0) break;
        held += static_cast<size_t>(got);
        size_t consumed = 0;
        for (;;) {
            auto* newline =
                static_cast<char*>(std::memchr(buffer + consumed, '\n', held - consumed));
            if (newline == nullptr) break;
            *newline = '\0';
            const char* line = buffer + consumed;
            consumed = static_cast<size_t>(newline - buffer) + 1;
            if (skipping) {
                skipping = false;
                continue;
            }
            MapsEntry entry{};
            if (ParseLine(line, entry) && !callback(entry, context)) {
                ::close(fd);
                return true;
            }
        }
        // A full buffer without a newline is dropped. Of a 10000-byte line the first 8192 bytes go
        // here and the other 1808 are passed over once their newline turns up. Emptying the buffer
        // also keeps the next read from asking for 0 bytes, which would look like the end of the
        // file.
        if (consumed == 0 && held == sizeof buffer) {
            skipping = true;
            held = 0;
            continue;
        }
        std::memmove(buffer, buffer + consumed, held - consumed);
        held -= consumed;
    }
    ::close(fd);
    return true;
}

}  // namespace Quillmar::Debug
