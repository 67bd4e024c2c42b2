/*
 * Builds a record's text piece by piece at the end of the caller's string; the stream overload
 * builds the whole text first, then hands it over in one unformatted write.
 */
#include "applog/Sink.h"

#include <charconv>

namespace vemo::log {

void FormatEntry(const Entry& entry, std::string& out) {
    out += LevelLetter(entry.level);
    out += ' ';
    out += entry.time;
    out += " [";
    out += entry.source;
    out += "] {";
    out += entry.thread;
    out += "} ";
    out += entry.message;
    if (!entry.file.empty()) {
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof(digits), entry.line).ptr;
        out += " (";
        out += entry.file;
        out += ':';
        // to_chars writes no terminating null, so the end pointer bounds the digits.
        out.append(digits, end);
        out += ')';
    }
}

void FormatEntry(const Entry& entry, std::ostream& stream) {
    std::string text;
    FormatEntry(entry, text);
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace vemo::log
