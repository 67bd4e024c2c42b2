#include "json/Reader.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace json {
namespace {

using Location = Reader::Location;
using ScanException = Reader::ScanException;
using ParseException = Reader::ParseException;

// The punctuation kinds come first, in the order of kPunctuation.
enum class TokenKind : uint8_t {
    kObjectBegin,
    kObjectEnd,
    kArrayBegin,
    kArrayEnd,
    kNextElement,
    kMemberAssign,
    kString,
    kNumber,
    kBoolean,
    kNull,
};

// A token is its kind and its bytes in the text; its value is taken from there when the parser
// needs it, and a location is worked out only for an error. That keeps a token at 12 bytes,
// where a copy of its text and two locations would take several times the document's size.
struct Token {
    TokenKind kind;
    bool escaped;  // a string holding at least one escape
    uint32_t begin;
    uint32_t end;
};

// The location of a byte is a function of its offset: the line feeds before it, and the bytes
// since the last of them.
Location LocationAt(std::string_view text, size_t offset) {
    std::string_view before = text.substr(0, offset);
    size_t lastFeed = before.rfind('\n');
    Location location;
    location.line = static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    location.column =
        static_cast<int>(lastFeed == std::string_view::npos ? offset : offset - lastFeed - 1);
    location.offset = static_cast<int>(offset);
    return location;
}

// White space as the C library's isspace sees it in the "C" locale, whatever the process locale.
constexpr bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool IsNumberByte(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
}

// The one-byte tokens, at the index of their kind.
constexpr std::string_view kPunctuation = "{}[],:";

// Escape letters and the bytes they stand for.
constexpr std::string_view kEscapeLetters = "\"/\\bfnrt";
constexpr std::string_view kEscapedBytes = "\"/\\\b\f\n\r\t";

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::vector<Token> Tokenize() {
        std::vector<Token> tokens;
        const size_t size = text_.size();
        size_t at = 0;
        while (true) {
            while (at < size && IsSpace(Byte(at))) ++at;
            if (at == size) break;
            const char c = text_[at];
            Token token{TokenKind::kNull, false, static_cast<uint32_t>(at), 0};
            if (size_t punctuation = kPunctuation.find(c); punctuation != kPunctuation.npos) {
                token.kind = static_cast<TokenKind>(punctuation);
                ++at;
            } else if (c == '"') {
                token.kind = TokenKind::kString;
                at = ScanString(at, token.escaped);
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                token.kind = TokenKind::kNumber;
                while (at < size && IsNumberByte(Byte(at))) ++at;
            } else if (c == 't' || c == 'f') {
                token.kind = TokenKind::kBoolean;
                at = MatchWord(at, c == 't' ? "true" : "false");
            } else if (c == 'n') {
                token.kind = TokenKind::kNull;
                at = MatchWord(at, "null");
            } else {
                throw ScanException(std::string("Unexpected character in stream: ") + c,
                                    LocationAt(text_, at));
            }
            token.end = static_cast<uint32_t>(at);
            tokens.push_back(token);
        }
        return tokens;
    }

private:
    unsigned char Byte(size_t at) const { return static_cast<unsigned char>(text_[at]); }

    // From the opening quote; returns the offset after the closing one.
    size_t ScanString(size_t at, bool& escaped) const {
        const size_t size = text_.size();
        ++at;
        while (at < size) {
            // Runs without quote or backslash are the common case.
            const char* from = text_.data() + at;
            const void* quote = std::memchr(from, '"', size - at);
            size_t run = quote == nullptr ? size - at : static_cast<const char*>(quote) - from;
            const void* backslash = std::memchr(from, '\\', run);
            if (backslash == nullptr) {
                at += run;
                break;
            }
            at += static_cast<const char*>(backslash) - from + 1;
            if (at == size) break;  // a backslash that ends the text stands for itself
            if (kEscapeLetters.find(text_[at]) == kEscapeLetters.npos) {
                throw ScanException(
                    std::string("Unrecognized escape sequence found in string: \\") + text_[at],
                    LocationAt(text_, at + 1));
            }
            escaped = true;
            ++at;
        }
        if (at >= size) throw ScanException("Expected string: \"", LocationAt(text_, size));
        return at + 1;
    }

    // Each byte is read, then compared; so a mismatch is reported after the byte that differs.
    size_t MatchWord(size_t at, std::string_view word) const {
        for (char expected : word) {
            if (at == text_.size()) {
                throw ScanException("Expected string: " + std::string(word), LocationAt(text_, at));
            }
            if (text_[at++] != expected) {
                throw ScanException("Expected string: " + std::string(word), LocationAt(text_, at));
            }
        }
        return at;
    }

    std::string_view text_;
};

class Parser {
public:
    Parser(std::string_view text, const std::vector<Token>& tokens)
        : text_(text), tokens_(tokens) {}

    void ParseDocument(Object& object) {
        ParseObject(object);
        if (!AtEnd()) Fail("Expected End of token stream; found " + Text(Current()), Current());
    }

private:
    bool AtEnd() const { return next_ == tokens_.size(); }
    const Token& Current() const { return tokens_[next_]; }

    [[noreturn]] void Fail(const std::string& message, const Token& token) const {
        throw ParseException(message, LocationAt(text_, token.begin), LocationAt(text_, token.end));
    }

    std::string_view Raw(const Token& token) const {
        return text_.substr(token.begin, token.end - token.begin);
    }

    // A token's text as messages quote it: a string's value, otherwise its bytes.
    std::string Text(const Token& token) const {
        return token.kind == TokenKind::kString ? StringValue(token) : std::string(Raw(token));
    }

    // The scanner has checked every escape.
    std::string StringValue(const Token& token) const {
        std::string_view body = text_.substr(token.begin + 1, token.end - token.begin - 2);
        if (!token.escaped) return std::string(body);
        std::string value;
        value.reserve(body.size());
        for (size_t at = 0; at < body.size(); ++at) {
            if (body[at] == '\\' && at + 1 < body.size()) {
                value.push_back(kEscapedBytes[kEscapeLetters.find(body[++at])]);
            } else {
                value.push_back(body[at]);
            }
        }
        return value;
    }

    const Token& Expect(TokenKind kind) {
        if (AtEnd()) throw ParseException("Unexpected End of token stream", {}, {});
        const Token& token = Current();
        if (token.kind != kind) Fail("Unexpected token: " + Text(token), token);
        ++next_;
        return token;
    }

    void Enter(const Token& opening) {
        if (++depth_ > Reader::kMaxDepth) Fail("Maximum nesting depth exceeded", opening);
    }

    void ParseObject(Object& object) {
        Enter(Expect(TokenKind::kObjectBegin));
        if (!AtEnd() && Current().kind != TokenKind::kObjectEnd) {
            while (true) {
                const Token& nameToken = Expect(TokenKind::kString);
                Expect(TokenKind::kMemberAssign);
                Object::Member member(StringValue(nameToken));
                ParseElement(member.element);
                try {
                    object.Insert(std::move(member));
                } catch (const Exception&) {
                    Fail("Duplicate object member token: " + member.name, nameToken);
                }
                if (AtEnd() || Current().kind != TokenKind::kNextElement) break;
                ++next_;
            }
        }
        Expect(TokenKind::kObjectEnd);
        --depth_;
    }

    void ParseArray(Array& array) {
        Enter(Expect(TokenKind::kArrayBegin));
        if (!AtEnd() && Current().kind != TokenKind::kArrayEnd) {
            while (true) {
                ParseElement(*array.PushBack(UnknownElement()));
                if (AtEnd() || Current().kind != TokenKind::kNextElement) break;
                ++next_;
            }
        }
        Expect(TokenKind::kArrayEnd);
        --depth_;
    }

    void ParseElement(UnknownElement& element) {
        if (AtEnd()) throw ParseException("Unexpected end of token stream", {}, {});
        const Token& token = Current();
        switch (token.kind) {
            case TokenKind::kObjectBegin:
                ParseObject(element.Cast<Object>());
                return;
            case TokenKind::kArrayBegin:
                ParseArray(element.Cast<Array>());
                return;
            case TokenKind::kString:
                element = String(StringValue(token));
                break;
            case TokenKind::kNumber:
                element = Number(ParseNumber(token));
                break;
            case TokenKind::kBoolean:
                element = Boolean(Raw(token) == "true");
                break;
            case TokenKind::kNull:
                element = Null();
                break;
            default:
                Fail("Unexpected token: " + Text(token), token);
        }
        ++next_;
    }

    double ParseNumber(const Token& token) const {
        std::string_view raw = Raw(token);
        const char* first = raw.data();
        const char* last = first + raw.size();
        double value = 0;
        std::from_chars_result result = std::from_chars(first, last, value);
        if (result.ptr != last || result.ec == std::errc::invalid_argument) {
            Fail("Unexpected character in NUMBER token: " + std::string(raw), token);
        }
        if (result.ec == std::errc::result_out_of_range) value = OutOfRange(raw);
        return value;
    }

    // A well-formed number beyond the double range: infinity when its magnitude is at least 1
    // (it overflowed), else zero (it underflowed), with its sign; as strtod gives them.
    static double OutOfRange(std::string_view number) {
        const bool negative = number.front() == '-';
        if (negative) number.remove_prefix(1);
        // The magnitude is 0.d1d2... times ten to this power, d1 being the first non-zero digit:
        // the integer digits from d1 on count up, the fraction's zeros before d1 count down.
        int64_t power = 0;
        bool point = false;
        bool nonZero = false;
        size_t at = 0;
        for (; at < number.size() && number[at] != 'e' && number[at] != 'E'; ++at) {
            char c = number[at];
            if (c == '.') {
                point = true;
            } else if (!point) {
                if (nonZero || c != '0') {
                    nonZero = true;
                    ++power;
                }
            } else if (!nonZero) {
                if (c == '0') {
                    --power;
                } else {
                    nonZero = true;
                }
            }
        }
        if (at < number.size()) {
            std::string_view exponent = number.substr(at + 1);
            const bool negativeExponent = exponent.front() == '-';
            if (exponent.front() == '-' || exponent.front() == '+') exponent.remove_prefix(1);
            // Saturated: far beyond the double range only the sign matters.
            constexpr int64_t kSaturated = 1'000'000'000'000'000;
            int64_t magnitude = 0;
            for (char c : exponent) magnitude = std::min(magnitude * 10 + (c - '0'), kSaturated);
            power += negativeExponent ? -magnitude : magnitude;
        }
        double result = power > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -result : result;
    }

    std::string_view text_;
    const std::vector<Token>& tokens_;
    size_t next_ = 0;
    int depth_ = 0;
};

}  // namespace

void Reader::Read(Object& object, std::string_view text) {
    // Locations are ints; no document comes near this size.
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        throw ScanException("Text too long to read", Location{});
    }
    std::vector<Token> tokens = Scanner(text).Tokenize();
    Parser(text, tokens).ParseDocument(object);
}

}  // namespace json
