// The readers of answer header text over any bytes: lengths and ranges come out whole and
// consistent or not at all, and a head fed any lines keeps its promises.
#include <string>
#include <string_view>

#include "streaming/url/HttpHeaders.h"
#include "tests/support/FuzzSupport.h"

namespace {

using namespace Quillmar::URL::Headers;

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

void CheckValueReaders(std::string_view value) {
    if (const auto length = ParseContentLength(value)) {
        FUZZ_CHECK(*length >= 0);
        // Leading zeros are accepted by the parser but not printed by to_string: "007" is compared
        // as "7", and "000" keeps one digit to match "0".
        std::string_view digits = Trim(value);
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        FUZZ_CHECK(std::to_string(*length) == digits);
    }
    if (const auto range = ParseContentRange(value)) {
        FUZZ_CHECK(range->first >= 0 && range->first <= range->last);
        FUZZ_CHECK(range->total == -1 || range->last < range->total);
    }
    const bool unsafe = value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos;
    FUZZ_CHECK(IsSafeFieldValue(value) == !unsafe);
    if (IsFieldName(value)) FUZZ_CHECK(!value.empty() && value.find_first_of(": \t\r\n") == value.npos);
}

}  // namespace

// Feeds one head line after line and compares its state with a small model, the ended flag.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    ResponseHead head;
    bool ended = false;
    while (input.Left() > 0) {
        std::string line(input.Until('\n'));
        CheckValueReaders(line);
        const size_t colon = line.find(':');
        // A whole line such as "Content-Length: 12" is refused by the number readers, so the part
        // after the first colon is tried as a value too.
        if (colon != std::string::npos) CheckValueReaders(std::string_view(line).substr(colon + 1));
        line += "\r\n";
        const ResponseHead::Line kind = head.Feed(line);
        // A status line clears the head, its end mark included, so the model follows.
        if (kind == ResponseHead::Line::kStatus) ended = false;
        if (kind == ResponseHead::Line::kEnd) {
            // After the end, Feed answers kOther until another status line, so a second kEnd in
            // the same head is an error.
            FUZZ_CHECK(!ended);
            ended = true;
        }
        FUZZ_CHECK(head.Ended() == ended);
        FUZZ_CHECK(head.ContentLength() >= -1);
        FUZZ_CHECK(head.HasContentLength() == (head.ContentLength() >= 0));
        // Holds one way only: a head without any length is valid too.
        if (head.HasContentLength()) FUZZ_CHECK(head.ContentLengthValid());
    }
    return 0;
}
