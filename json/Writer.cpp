/*
 * Prints a tree by walking it as a visitor. WriteObject and WriteArray hand each child to Accept,
 * which calls back the Visit method for its type; VisitObject and VisitArray lead into the same
 * two methods again, so the recursion is as deep as the tree. They share depth_, raised around the
 * children and read by Indent. Text goes straight into the caller's string, so an exception leaves
 * the part already written there.
 */
#include "json/Writer.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace json {
namespace {

// The longest "%f" text of a double: a sign, every integer digit of the largest value, the
// point and six decimals.
constexpr size_t kLongestFixed = 1 + std::numeric_limits<double>::max_exponent10 + 1 + 1 + 6;

// The escape of a byte, or null when it is copied as it is.
const char* ShortEscape(unsigned char c) {
    switch (c) {
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        default:
            return nullptr;
    }
}

// The parameter is unsigned because a signed char from 0x80 up would be negative and pass as below
// 0x20.
constexpr bool NeedsEscape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

}  // namespace

void Writer::WriteObject(const Object& object) {
    if (object.Empty()) {
        output_->append("{}");
        return;
    }
    output_->append("{\n");
    ++depth_;
    for (auto it = object.Begin(); it != object.End();) {
        Indent();
        WriteString(it->name);
        output_->append(" : ");
        it->element.Accept(*this);
        // Steps on and asks for a successor at once, so no comma follows the last member.
        if (++it != object.End()) output_->push_back(',');
        output_->push_back('\n');
    }
    // Lowered before Indent, so the brace lines up with the line that opened the object.
    --depth_;
    Indent();
    output_->push_back('}');
}

void Writer::WriteArray(const Array& array) {
    if (array.Empty()) {
        output_->append("[]");
        return;
    }
    output_->append("[\n");
    ++depth_;
    for (auto it = array.Begin(); it != array.End();) {
        Indent();
        it->Accept(*this);
        if (++it != array.End()) output_->push_back(',');
        output_->push_back('\n');
    }
    --depth_;
    Indent();
    output_->push_back(']');
}

void Writer::WriteString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    output_->push_back('"');
    // The start of the run not yet written. Plain bytes are appended in runs: for a, line feed, b,
    // the a goes out at the escape, and b after the loop.
    size_t copied = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (!NeedsEscape(c)) continue;
        output_->append(text.data() + copied, at - copied);
        copied = at + 1;
        if (const char* escape = ShortEscape(c)) {
            output_->append(escape);
        } else {
            const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            output_->append(code, sizeof code);
        }
    }
    output_->append(text.data() + copied, text.size() - copied);
    output_->push_back('"');
}

void Writer::VisitNull(const Null&) {
    output_->append("null");
}

void Writer::VisitBoolean(const Boolean& value) {
    output_->append(value.Value() ? "true" : "false");
}

void Writer::VisitString(const String& value) {
    WriteString(value.Value());
}

void Writer::VisitNumber(const Number& value) {
    const double number = value.Value();
    // Checked first, since to_chars would print these as inf or nan.
    if (!std::isfinite(number)) {
        output_->append("null");
        return;
    }
    char text[kLongestFixed];
    std::to_chars_result result =
        std::to_chars(text, text + sizeof text, number, std::chars_format::fixed, 6);
    // Cannot happen with the buffer sized as above; never print a cut number.
    if (result.ec != std::errc()) throw Exception("Number too long to write");
    // to_chars writes no terminating NUL; result.ptr marks the end.
    output_->append(text, result.ptr);
}

void Writer::VisitObject(const Object& value) {
    WriteObject(value);
}

void Writer::VisitArray(const Array& value) {
    WriteArray(value);
}

void Writer::Indent() {
    output_->append(static_cast<size_t>(depth_), '\t');
}

}  // namespace json
