#pragma once
#include <string>
#include <string_view>

#include "json/Element.h"

namespace json {

// Reads JSON text into an Object. The text is scanned whole before parsing starts, so a bad
// character anywhere is reported before a bad token order.
//
// Where this differs from RFC 8259, on purpose: the top level must be an object; there are no
// \u escapes; a name may occur once per object; raw control bytes are taken into strings;
// vertical tab and form feed are white space; a number is any run of "0123456789.eE-+",
// begun by a digit or a minus, that converts whole (so 01, 1. and -.5 are read); UTF-8 is not
// checked and a byte-order mark is an unexpected character. Numbers never depend on the
// process locale.
class Reader {
public:
    // A byte position, all counting from 0; lines end at line feeds only.
    struct Location {
        int line = 0;
        int column = 0;
        int offset = 0;
        bool operator==(const Location&) const = default;
    };

    // A bad byte: where scanning stopped.
    class ScanException : public Exception {
    public:
        ScanException(const std::string& message, const Location& location)
            : Exception(message), location(location) {}
        Location location;
    };

    // A bad token order: the offending token's first byte and the position after its last; both
    // all zero when the text ended early.
    class ParseException : public Exception {
    public:
        ParseException(const std::string& message, const Location& begin, const Location& end)
            : Exception(message), begin(begin), end(end) {}
        Location begin;
        Location end;
    };

    // Objects and arrays nest at most this deep, the document's own object counting as one.
    static constexpr int kMaxDepth = 1000;

    // Fills object, which callers pass empty, from text holding exactly one object. Throws
    // ScanException or ParseException with the library's own message; the object may then
    // hold part of the document and is to be discarded. Numbers out of the double range become
    // infinity or zero without an error. Nesting deeper than kMaxDepth is a ParseException
    // "Maximum nesting depth exceeded" at the opening token; a text of 2 GiB or more, whose
    // locations would not fit, is a ScanException "Text too long to read".
    static void Read(Object& object, std::string_view text);
};

}  // namespace json
