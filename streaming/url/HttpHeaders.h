#pragma once
// The reading of response header text and the checks of request header text, kept apart from
// the transfer so that tests and the fuzzer reach them directly. Internal to the URL layer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quillmar::URL::Headers {

// A Content-Length value: decimal digits, optionally surrounded by spaces or tabs, that fit in
// int64. A sign, an empty value, other characters or an overflow are refused.
std::optional<int64_t> ParseContentLength(std::string_view value);

// A 206 answer's Content-Range, "bytes first-last/total" or "bytes first-last/*" (total -1).
// Refused unless first <= last and, with a total, last < total.
struct ContentRange {
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = -1;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

// A header field name as the wire allows it: one or more token characters.
bool IsFieldName(std::string_view name);
// A value that cannot break the header block: no CR, LF or NUL.
bool IsSafeFieldValue(std::string_view value);
// A request method: one or more token characters.
inline bool IsMethod(std::string_view verb) { return IsFieldName(verb); }

// The head of one answer, fed the lines libcurl hands over one at a time (status line, fields,
// the empty line). A second status line starts a new head (an interim or redirect answer).
class ResponseHead {
public:
    enum class Line { kStatus, kField, kEnd, kOther };

    Line Feed(std::string_view line);
    void Clear() { *this = ResponseHead(); }

    // Absent, or unusable (a bad value or two different values), or a length. A chunked answer
    // has no usable length whatever it says.
    bool HasContentLength() const { return contentLength_ && !contentLengthBad_ && !chunked_; }
    bool ContentLengthValid() const { return !contentLengthBad_ || chunked_; }
    int64_t ContentLength() const { return HasContentLength() ? *contentLength_ : -1; }
    const std::optional<std::string>& ContentRange() const { return contentRange_; }
    const std::optional<std::string>& LastModified() const { return lastModified_; }
    bool HasLocation() const { return location_; }
    bool Ended() const { return ended_; }

private:
    std::optional<int64_t> contentLength_;
    bool contentLengthBad_ = false;
    bool chunked_ = false;
    bool location_ = false;
    bool ended_ = false;
    std::optional<std::string> contentRange_;
    std::optional<std::string> lastModified_;
};

}  // namespace Quillmar::URL::Headers
