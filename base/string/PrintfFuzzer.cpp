// The positional printf over any format. The target reads the format as the header describes
// it, to learn which argument classes a well-formed call passes (an argument of another class
// would be the caller's fault, not the parser's), makes that call through libffi, and checks
// the result: empty for a format the header refuses, else what glibc makes of each conversion,
// cut at the size and as long as the count returned.
#include <ffi.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/string/Printf.h"
#include "tests/support/FuzzSupport.h"

namespace {

enum class Class { kNone, kInt, kInt64, kDouble, kPointer };

struct Conversion {
    size_t begin = 0;   // the '%'
    size_t length = 0;  // through the conversion character
    unsigned argument = 0;
    Class argClass = Class::kNone;
    std::string glibcText;  // what glibc is given for it, with its class's length mark
};

struct Format {
    bool refused = false;
    std::vector<Conversion> conversions;
    std::vector<Class> classes;  // by argument number, from 1
};

constexpr unsigned kMaxArguments = 64;
constexpr unsigned kMaxConversions = 64;
constexpr size_t kMaxConversionText = 64;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// One conversion at text[at] == '%', as the header's grammar reads it; false when refused.
bool ReadConversion(std::string_view text, size_t at, Conversion& out) {
    out = Conversion{};
    out.begin = at;
    if (at + 1 < text.size() && text[at + 1] == '%') {
        out.length = 2;
        return true;
    }
    unsigned number = 0;
    bool numberTooLarge = false;
    size_t kept = at + 1;
    for (size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (IsDigit(c)) {
            number = number * 10 + unsigned(c - '0');
            numberTooLarge |= number > kMaxArguments;
            if (numberTooLarge) number = kMaxArguments + 1;
            continue;
        }
        if (c == '$') {
            if (number == 0 || numberTooLarge || out.argument != 0) return false;
            out.argument = number;
            number = 0;
            kept = i + 1;
            continue;
        }
        number = 0;
        numberTooLarge = false;
        if (c == ' ' || c == '#' || c == '+' || c == '-' || c == '.') continue;
        size_t mark = 0;
        if (text.substr(i, 2) == "ll") mark = 2;
        if (text.substr(i, 3) == "I64") mark = 3;
        const size_t end = i + mark;  // the conversion character
        if (end >= text.size() || end - at + 1 >= kMaxConversionText) return false;
        char conversion = text[end];
        if (conversion == 'D' || conversion == 'O' || conversion == 'U' || conversion == 'P') {
            conversion = char(conversion - 'A' + 'a');
        }
        if (std::string_view("diouxX").find(conversion) != std::string_view::npos) {
            out.argClass = mark != 0 ? Class::kInt64 : Class::kInt;
        } else if (mark != 0) {
            return false;
        } else if (conversion == 'c') {
            out.argClass = Class::kInt;
        } else if (std::string_view("efgEFG").find(conversion) != std::string_view::npos) {
            out.argClass = Class::kDouble;
        } else if (conversion == 's' || conversion == 'p') {
            out.argClass = Class::kPointer;
        } else {
            return false;
        }
        out.length = end - at + 1;
        out.glibcText = "%" + std::string(text.substr(kept, i - kept)) +
                        (out.argClass == Class::kInt64 ? "ll" : "") + conversion;
        return true;
    }
    return false;
}

Format ReadFormat(std::string_view text) {
    Format format;
    format.classes.assign(kMaxArguments + 1, Class::kNone);
    unsigned next = 1;
    unsigned highest = 0;
    for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at)) {
        Conversion conversion;
        if (format.conversions.size() == kMaxConversions || !ReadConversion(text, at, conversion)) {
            format.refused = true;
            return format;
        }
        at += conversion.length;
        if (conversion.argClass != Class::kNone) {
            if (conversion.argument == 0) conversion.argument = next;
            const unsigned argument = conversion.argument;
            if (argument > kMaxArguments || (format.classes[argument] != Class::kNone &&
                                             format.classes[argument] != conversion.argClass)) {
                format.refused = true;
                return format;
            }
            format.classes[argument] = conversion.argClass;
            next = argument + 1;
            if (argument > highest) highest = argument;
        }
        format.conversions.push_back(conversion);
    }
    format.classes.resize(highest + 1);
    for (unsigned a = 1; a <= highest; ++a) {
        if (format.classes[a] == Class::kNone) format.refused = true;
    }
    return format;
}

union Value {
    int i;
    long long ll;
    double d;
    const char* p;
};

const char* const kStrings[] = {"", "text", "a longer string of text for width and precision",
                                "\xC3\xA9t\xC3\xA9", nullptr};

int Glibc(char* dst, size_t size, const Conversion& conversion, const Value& value) {
    const char* text = conversion.glibcText.c_str();
    switch (conversion.argClass) {
        case Class::kInt:
            return std::snprintf(dst, size, text, value.i);
        case Class::kInt64:
            return std::snprintf(dst, size, text, value.ll);
        case Class::kDouble:
            return std::snprintf(dst, size, text, value.d);
        case Class::kPointer:
            return conversion.glibcText.back() == 's'
                       ? std::snprintf(dst, size, text, value.p)
                       : std::snprintf(dst, size, text, static_cast<const void*>(value.p));
        case Class::kNone:
            break;
    }
    return -1;
}

// The text of an accepted format: literals and conversions in turn until size - 1 bytes are
// there; a conversion that glibc refuses before then empties it.
std::string Expected(std::string_view text, const Format& format, const std::vector<Value>& values,
                     size_t size) {
    const size_t limit = size - 1;
    std::string out;
    size_t literal = 0;
    for (const Conversion& conversion : format.conversions) {
        out.append(text.substr(literal, conversion.begin - literal));
        literal = conversion.begin + conversion.length;
        if (out.size() >= limit) break;
        if (conversion.argClass == Class::kNone) {
            out += '%';
            continue;
        }
        const int length = Glibc(nullptr, 0, conversion, values[conversion.argument]);
        if (length < 0) return {};
        std::vector<char> piece(size_t(length) + 1);
        Glibc(piece.data(), piece.size(), conversion, values[conversion.argument]);
        out.append(piece.data(), size_t(length));
        if (out.size() >= limit) break;
    }
    if (out.size() < limit) out.append(text.substr(literal));
    return out.substr(0, limit);
}

size_t Call(char* dst, size_t size, const char* format, const Format& shape,
            std::vector<Value>& values) {
    std::vector<ffi_type*> types = {&ffi_type_pointer, &ffi_type_ulong, &ffi_type_pointer};
    std::vector<void*> arguments = {&dst, &size, &format};
    if (!shape.refused) {
        for (size_t a = 1; a < shape.classes.size(); ++a) {
            switch (shape.classes[a]) {
                case Class::kInt:
                    types.push_back(&ffi_type_sint);
                    break;
                case Class::kInt64:
                    types.push_back(&ffi_type_sint64);
                    break;
                case Class::kDouble:
                    types.push_back(&ffi_type_double);
                    break;
                case Class::kPointer:
                case Class::kNone:
                    types.push_back(&ffi_type_pointer);
                    break;
            }
            arguments.push_back(&values[a]);
        }
    }
    ffi_cif cif;
    FUZZ_CHECK(ffi_prep_cif_var(&cif, FFI_DEFAULT_ABI, 3, unsigned(types.size()), &ffi_type_ulong,
                                types.data()) == FFI_OK);
    ffi_arg result = 0;
    ffi_call(&cif, FFI_FN(&Quillmar::String::Printf), &result, arguments.data());
    return size_t(result);
}

// glibc pads a conversion through a work buffer as large as its width or precision, so a
// width in the millions costs seconds and a gigabyte without reaching any new code here.
bool HasLargeNumber(std::string_view text) {
    unsigned value = 0;
    for (const char c : text) {
        value = IsDigit(c) ? value * 10 + unsigned(c - '0') : 0;
        if (value > 4096) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    // Sizes around the format buffer's as well as small ones.
    const size_t dstSize = input.Word() % (Quillmar::String::kFormatBufferSize + 64);
    const std::string format(input.Until('\0'));
    if (HasLargeNumber(format)) return 0;
    const Format shape = ReadFormat(format);

    std::vector<Value> values(shape.classes.size());
    for (size_t a = 1; a < values.size(); ++a) {
        switch (shape.classes[a]) {
            case Class::kInt:
                values[a].i = int(input.Dword());
                break;
            case Class::kInt64:
                values[a].ll = (long long)(uint64_t(input.Dword()) << 32 | input.Dword());
                break;
            case Class::kDouble: {
                const uint64_t bits = uint64_t(input.Dword()) << 32 | input.Dword();
                std::memcpy(&values[a].d, &bits, sizeof bits);
                break;
            }
            case Class::kPointer:
            case Class::kNone:
                values[a].p = kStrings[input.Byte() % std::size(kStrings)];
                break;
        }
    }

    // A heap block of exactly the size, so a write past it is seen.
    auto dst = std::make_unique<char[]>(dstSize + 1);
    std::memset(dst.get(), '*', dstSize + 1);
    const size_t written = Call(dstSize == 0 ? nullptr : dst.get(), dstSize, format.c_str(), shape,
                                values);
    if (dstSize == 0) {
        FUZZ_CHECK(written == 0 && dst[0] == '*');
        return 0;
    }
    FUZZ_CHECK(dst[dstSize] == '*');
    // The count covers every byte written; a %c of 0 puts a NUL inside the text.
    FUZZ_CHECK(written < dstSize && dst[written] == '\0');
    const std::string result(dst.get(), written);
    if (shape.refused) {
        FUZZ_CHECK(result.empty());
    } else {
        FUZZ_CHECK(result == Expected(format, shape, values, dstSize));
    }
    return 0;
}
