/*
 * Reads answer header text strictly and checks text meant for request headers. Small helpers trim
 * blanks, compare names without regard to case and take digits; the length and range parsers build
 * on them and return nothing unless the whole value fits. ResponseHead::Feed sorts lines one at a
 * time and keeps the few fields the transfer asks about, starting afresh at each status line.
 */
#include "streaming/url/HttpHeaders.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace Quillmar::URL::Headers {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool IsTokenChar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Leading decimal digits of text into *value; the count of digits taken, 0 on none or overflow.
size_t TakeNumber(std::string_view text, int64_t* value) {
    int64_t number = 0;
    size_t used = 0;
    for (; used < text.size() && text[used] >= '0' && text[used] <= '9'; ++used) {
        const int digit = text[used] - '0';
        // Tested before multiplying, as signed overflow is undefined. At 922337203685477580 a
        // further 7 gives exactly the int64 maximum and passes; for an 8 the bound drops to
        // 922337203685477579 and the number is refused.
        if (number > (std::numeric_limits<int64_t>::max() - digit) / 10) return 0;
        number = number * 10 + digit;
    }
    *value = number;
    return used;
}

}  // namespace

std::optional<int64_t> ParseContentLength(std::string_view value) {
    value = Trimmed(value);
    int64_t length = 0;
    const size_t used = TakeNumber(value, &length);
    if (used == 0 || used != value.size()) return std::nullopt;
    return length;
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
    value = Trimmed(value);
    constexpr std::string_view kUnit = "bytes";
    // The size test comes first because it keeps value[kUnit.size()] inside the text; "bytes"
    // alone is refused.
    if (value.size() <= kUnit.size() || !SameName(value.substr(0, kUnit.size()), kUnit) ||
        !IsBlank(value[kUnit.size()])) {
        return std::nullopt;
    }
    value = Trimmed(value.substr(kUnit.size()));
    ContentRange range;
    // For "bytes 0-99/200" this takes 0, the next steps take 99 and 200. Blanks around '-' or '/'
    // are refused, since each separator must directly follow its digits.
    size_t used = TakeNumber(value, &range.first);
    if (used == 0 || used >= value.size() || value[used] != '-') return std::nullopt;
    value.remove_prefix(used + 1);
    used = TakeNumber(value, &range.last);
    if (used == 0 || used >= value.size() || value[used] != '/') return std::nullopt;
    value.remove_prefix(used + 1);
    if (value == "*") {
        range.total = -1;
    } else {
        used = TakeNumber(value, &range.total);
        if (used == 0 || used != value.size() || range.last >= range.total) return std::nullopt;
    }
    // Needed for both forms: the check against the total says nothing about first.
    if (range.first > range.last) return std::nullopt;
    return range;
}

bool IsFieldName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

bool IsSafeFieldValue(std::string_view value) {
    // The explicit 3 keeps the NUL in the set; a view made from the bare literal would end before
    // it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

ResponseHead::Line ResponseHead::Feed(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Must precede the ended_ test, or the head after a redirect or interim answer would be taken
    // for trailers.
    if (line.substr(0, 5) == "HTTP/") {
        Clear();
        return Line::kStatus;
    }
    if (ended_) return Line::kOther;  // trailers after a chunked body
    if (line.empty()) {
        ended_ = true;
        return Line::kEnd;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsFieldName(line.substr(0, colon))) {
        return Line::kOther;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (SameName(name, "Content-Length")) {
        const std::optional<int64_t> length = ParseContentLength(value);
        // Repeats of one length are harmless: 5 and 5 leave 5, while 5 and 7 set the flag, which
        // lasts until the head is cleared.
        if (!length || (contentLength_ && *contentLength_ != *length)) contentLengthBad_ = true;
        if (length && !contentLength_) contentLength_ = length;
    } else if (SameName(name, "Content-Range")) {
        // Two different ranges leave none that can be trusted.
        if (contentRange_ && *contentRange_ != value) {
            // Empty rather than absent, so that a third line cannot bring a range back.
            contentRange_ = std::string();
        } else {
            contentRange_ = std::string(value);
        }
    } else if (SameName(name, "Last-Modified")) {
        lastModified_ = std::string(value);
    } else if (SameName(name, "Location")) {
        location_ = true;
    } else if (SameName(name, "Transfer-Encoding")) {
        // Lowered first, so "gzip, Chunked" counts as well.
        std::string lower(value);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("chunked") != std::string::npos) chunked_ = true;
    }
    return Line::kField;
}

}  // namespace Quillmar::URL::Headers
