#include "base/string/Printf.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace Quillmar::String {
namespace {

constexpr unsigned kMaxConversions = 64;
constexpr unsigned kMaxArguments = 64;
// A conversion's text, '%' included, must stay below this many characters.
constexpr size_t kMaxConversionText = 64;

enum class ArgClass : uint8_t { None, Int, Int64, Double, Pointer };

struct Conversion {
    const char* begin;   // the '%'
    uint8_t length;      // whole text, '%' through the conversion character
    uint8_t kept;        // start of the flags, width and precision handed on
    uint8_t keptLength;  // their length, without position or length mark
    uint8_t argument;    // 1-based; 0 for "%%"
    ArgClass argClass;   // None for "%%"
    char conversion;     // as glibc spells it
};

union Argument {
    int i;
    long long ll;
    double d;
    const void* p;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Parses the conversion starting at text[0] == '%'. Fills everything but the argument number,
// which depends on the conversions before; out.argument holds the position, 0 when none.
bool ParseFormatSpec(const char* text, Conversion& out) {
    out.begin = text;
    out.argument = 0;
    if (text[1] == '%') {
        out.length = 2;
        out.kept = out.keptLength = 0;
        out.argClass = ArgClass::None;
        out.conversion = '%';
        return true;
    }
    unsigned number = 0;
    size_t kept = 1;
    for (size_t i = 1; i < kMaxConversionText - 1; ++i) {
        const char c = text[i];
        if (IsDigit(c)) {
            // Only needs to tell 1..64 from the rest, so it stops growing.
            if (number <= kMaxArguments) number = number * 10 + unsigned(c - '0');
            continue;
        }
        if (c == '$') {
            if (number == 0 || number > kMaxArguments || out.argument != 0) return false;
            out.argument = uint8_t(number);
            number = 0;
            kept = i + 1;
            continue;
        }
        number = 0;
        if (c == ' ' || c == '#' || c == '+' || c == '-' || c == '.') continue;

        // The length mark must sit right before the conversion character.
        size_t mark = 0;
        if (c == 'l') {
            if (text[i + 1] != 'l') return false;
            mark = 2;
        } else if (c == 'I') {
            if (text[i + 1] != '6' || text[i + 2] != '4') return false;
            mark = 3;
        }
        const size_t at = i + mark;
        if (at >= kMaxConversionText - 1) return false;
        char conversion = text[at];
        if (conversion == 'D' || conversion == 'O' || conversion == 'U' || conversion == 'P') {
            conversion = char(conversion - 'A' + 'a');
        }
        ArgClass argClass;
        switch (conversion) {
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                argClass = mark ? ArgClass::Int64 : ArgClass::Int;
                break;
            case 'c':
                // glibc takes "llc" for a wide character.
                if (mark) return false;
                argClass = ArgClass::Int;
                break;
            case 'e':
            case 'f':
            case 'g':
            case 'E':
            case 'F':
            case 'G':
                // glibc takes "llf" for a long double.
                if (mark) return false;
                argClass = ArgClass::Double;
                break;
            case 'p':
            case 's':
                if (mark) return false;
                argClass = ArgClass::Pointer;
                break;
            default:
                // 'S' and 'C' are wide on Linux; 'h', 'L', '*', 'n' and the NUL end here.
                return false;
        }
        out.length = uint8_t(at + 1);
        out.kept = uint8_t(kept);
        out.keptLength = uint8_t(i - kept);
        out.argClass = argClass;
        out.conversion = conversion;
        return true;
    }
    return false;
}

// Copies n bytes of text into the space left and advances; returns false once it is full.
inline bool Put(char*& out, char* end, const char* text, size_t n) {
    size_t space = size_t(end - out);
    if (n > space) n = space;
    std::memcpy(out, text, n);
    out += n;
    return out != end;
}

// Formats one conversion into the space left, cut and terminated there, and advances by what
// was written. Returns false when glibc refused the conversion.
bool FormatOneArg(char*& out, char* end, const Conversion& conv, const Argument& arg) {
    // The common bare "%s" and "%d" are copied directly; glibc would give the same bytes.
    if (conv.keptLength == 0) {
        if (conv.conversion == 's') {
            const char* s = arg.p ? static_cast<const char*>(arg.p) : "(null)";
            Put(out, end, s, std::strlen(s));
            return true;
        }
        if (conv.conversion == 'd' || conv.conversion == 'i') {
            char digits[24];
            std::to_chars_result r = conv.argClass == ArgClass::Int64
                                         ? std::to_chars(digits, digits + sizeof digits, arg.ll)
                                         : std::to_chars(digits, digits + sizeof digits, arg.i);
            Put(out, end, digits, size_t(r.ptr - digits));
            return true;
        }
    }

    char text[kMaxConversionText + 1];
    size_t n = 0;
    text[n++] = '%';
    std::memcpy(text + n, conv.begin + conv.kept, conv.keptLength);
    n += conv.keptLength;
    if (conv.argClass == ArgClass::Int64) {
        text[n++] = 'l';
        text[n++] = 'l';
    }
    text[n++] = conv.conversion;
    text[n] = '\0';

    const size_t space = size_t(end - out);
    int written;
    switch (conv.argClass) {
        case ArgClass::Int:
            written = std::snprintf(out, space + 1, text, arg.i);
            break;
        case ArgClass::Int64:
            written = std::snprintf(out, space + 1, text, arg.ll);
            break;
        case ArgClass::Double:
            written = std::snprintf(out, space + 1, text, arg.d);
            break;
        case ArgClass::Pointer:
            written = conv.conversion == 's'
                          ? std::snprintf(out, space + 1, text, static_cast<const char*>(arg.p))
                          : std::snprintf(out, space + 1, text, arg.p);
            break;
        default:
            return false;
    }
    if (written < 0) return false;
    // glibc reports the full length when the text was cut.
    out += size_t(written) < space ? size_t(written) : space;
    return true;
}

size_t Empty(char* dst) {
    dst[0] = '\0';
    return 0;
}

}  // namespace

size_t FormatPositional(size_t size, char* dst, const char* format, va_list args) {
    if (dst == nullptr || size == 0) return 0;
    if (format == nullptr) return Empty(dst);

    Conversion conversions[kMaxConversions];
    ArgClass classes[kMaxArguments + 1] = {};
    unsigned count = 0;
    unsigned next = 1;
    unsigned highest = 0;
    for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p, '%')) {
        if (count == kMaxConversions) return Empty(dst);
        Conversion& conv = conversions[count++];
        if (!ParseFormatSpec(p, conv)) return Empty(dst);
        p += conv.length;
        if (conv.argClass == ArgClass::None) continue;
        const unsigned argument = conv.argument != 0 ? conv.argument : next;
        if (argument > kMaxArguments) return Empty(dst);
        if (classes[argument] != ArgClass::None && classes[argument] != conv.argClass) {
            return Empty(dst);
        }
        classes[argument] = conv.argClass;
        conv.argument = uint8_t(argument);
        next = argument + 1;
        if (argument > highest) highest = argument;
    }

    Argument values[kMaxArguments + 1];
    for (unsigned a = 1; a <= highest; ++a) {
        if (classes[a] == ArgClass::None) return Empty(dst);
    }
    // va_arg must walk the list in order, each argument by the type it was passed as.
    for (unsigned a = 1; a <= highest; ++a) {
        switch (classes[a]) {
            case ArgClass::Int:
                values[a].i = va_arg(args, int);
                break;
            case ArgClass::Int64:
                values[a].ll = va_arg(args, long long);
                break;
            case ArgClass::Double:
                values[a].d = va_arg(args, double);
                break;
            case ArgClass::Pointer:
                values[a].p = va_arg(args, const void*);
                break;
            case ArgClass::None:
                break;
        }
    }

    char* out = dst;
    char* const end = dst + size - 1;
    const char* literal = format;
    bool room = out != end;
    for (unsigned c = 0; c < count && room; ++c) {
        const Conversion& conv = conversions[c];
        room = Put(out, end, literal, size_t(conv.begin - literal));
        literal = conv.begin + conv.length;
        if (!room) break;
        if (conv.argClass == ArgClass::None) {
            room = Put(out, end, "%", 1);
        } else {
            if (!FormatOneArg(out, end, conv, values[conv.argument])) return Empty(dst);
            room = out != end;
        }
    }
    if (room) Put(out, end, literal, std::strlen(literal));
    *out = '\0';
    return size_t(out - dst);
}

size_t VPrintf(char* dst, size_t size, const char* format, va_list args) {
    if (dst == nullptr || size == 0) return 0;
    const size_t written = FormatPositional(size, dst, format, args);
    dst[size - 1] = '\0';
    return written;
}

size_t Printf(char* dst, size_t size, const char* format, ...) {
    if (dst == nullptr || size == 0) return 0;
    va_list args;
    va_start(args, format);
    const size_t written = VPrintf(dst, size, format, args);
    va_end(args);
    return written;
}

char* FormatBuffer(char (&buffer)[kFormatBufferSize], const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrintf(buffer, kFormatBufferSize, format, args);
    va_end(args);
    return buffer;
}

}  // namespace Quillmar::String
