/*
 * Feeds JSON texts to Reader::Read and holds what comes out, a tree or a refusal, against
 * expectations set up here. Every test reads through ReadText, which turns the reader's two
 * exceptions into plain Outcome values, so messages and locations compare like data; ValueOf
 * builds on it where a single value matters. Expected trees are put together from the element
 * classes and numbers are checked against strtod, so no expectation is produced by the reader
 * itself. Long and deep texts are generated, and their expected offsets follow from the repeating
 * parts.
 */
#include "json/Reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace json {

// Found by argument-dependent lookup, so failures print locations readably.
std::ostream& operator<<(std::ostream& out, const Reader::Location& l) {
    return out << "{line " << l.line << ", column " << l.column << ", offset " << l.offset << "}";
}

}  // namespace json

namespace {

using namespace json;
using Location = Reader::Location;

// Fields that do not apply stay empty or zero: end for a scan error, the message and both
// locations for a successful read. Table rows can then leave them as {}.
struct Outcome {
    std::string kind;  // "read", "scan" or "parse"
    std::string message;
    Location begin;  // the scan error's location
    Location end;
};

// Catches just the reader's two exceptions; another one escapes and fails the running test.
Outcome ReadText(const std::string& text, Object* result = nullptr) {
    Object object;
    try {
        Reader::Read(object, text);
    } catch (const Reader::ScanException& e) {
        return {"scan", e.what(), e.location, {}};
    } catch (const Reader::ParseException& e) {
        return {"parse", e.what(), e.begin, e.end};
    }
    // Reached only when Read has returned, so after a refusal the caller's object is as it was and
    // the partly filled one is dropped.
    if (result != nullptr) *result = std::move(object);
    return {"read", "", {}, {}};
}

// The document {"v": value}, read; fails the test when it is refused.
UnknownElement ValueOf(const std::string& value) {
    Object object;
    Outcome outcome = ReadText("{\"v\":" + value + "}", &object);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that has a result.
    EXPECT_EQ(outcome.kind, "read") << value << ": " << outcome.message;
    auto it = object.Find("v");
    // After a refusal object is still empty, so Find gives End and the caller gets a null element
    // instead of a dereferenced end iterator.
    return it == object.End() ? UnknownElement() : it->element;
}

// A position in the first line, where column and offset are the same number: At(7) is {0, 7, 7}.
// Rows whose error lies on a later line spell out all three.
constexpr Location At(int offset) {
    return {0, offset, offset};
}

TEST(JsonReader, RefusesWithMessageAndLocation) {
    // The text carries its own length, so a row can include a NUL byte, at which a plain C string
    // would end.
    struct Case {
        std::string text;
        const char* kind;
        std::string message;
        Location begin;
        Location end;
    };
    // Parse rows give the token's raw span, while the message shows its decoded text: the second
    // "a\"b" fills bytes 10 to 15, so it ends at 16, yet is reported as a"b. On a later line the
    // column restarts but the offset runs on: in the two-line duplicate the line feed is byte 7,
    // so the name at offset 9 has column 1. Scan rows give one position: a bad single byte's own,
    // the one after both bytes of an unknown escape (bytes 6 and 7 give 8), or the text's length
    // when a string is left open.
    const Case cases[] = {
        {"", "parse", "Unexpected End of token stream", {}, {}},
        {" \t\r\n\v\f", "parse", "Unexpected End of token stream", {}, {}},
        {"[1]", "parse", "Unexpected token: [", At(0), At(1)},
        {"1", "parse", "Unexpected token: 1", At(0), At(1)},
        {R"({"a":1,})", "parse", "Unexpected token: }", At(7), At(8)},
        {R"({"a":[1,]})", "parse", "Unexpected token: ]", At(8), At(9)},
        {"{\"a\":1,\n \"a\":2}",
         "parse",
         "Duplicate object member token: a",
         {1, 1, 9},
         {1, 4, 12}},
        {R"({"a\"b":1,"a\"b":2})", "parse", "Duplicate object member token: a\"b", At(10), At(16)},
        // The value is parsed before the name is checked.
        {R"({"a":1,"a":[})", "parse", "Unexpected token: }", At(12), At(13)},
        {"{}{", "parse", "Expected End of token stream; found {", At(2), At(3)},
        {R"({} "x")", "parse", "Expected End of token stream; found x", At(3), At(6)},
        {R"({"a" 1})", "parse", "Unexpected token: 1", At(5), At(6)},
        {R"({"a":})", "parse", "Unexpected token: }", At(5), At(6)},
        {R"({"a"::1})", "parse", "Unexpected token: :", At(5), At(6)},
        {R"({"a":1 "x\ty"})", "parse", "Unexpected token: x\ty", At(7), At(13)},
        {R"({1:2})", "parse", "Unexpected token: 1", At(1), At(2)},
        {R"({"a")", "parse", "Unexpected End of token stream", {}, {}},
        {R"({"a":)", "parse", "Unexpected end of token stream", {}, {}},
        {R"({"a":1)", "parse", "Unexpected End of token stream", {}, {}},
        {R"({"a":[1)", "parse", "Unexpected End of token stream", {}, {}},
        {R"({"a":1.2.3})", "parse", "Unexpected character in NUMBER token: 1.2.3", At(5), At(10)},
        {R"({"a":1e})", "parse", "Unexpected character in NUMBER token: 1e", At(5), At(7)},
        {R"({"a":-})", "parse", "Unexpected character in NUMBER token: -", At(5), At(6)},
        {R"({"a":1-2})", "parse", "Unexpected character in NUMBER token: 1-2", At(5), At(8)},
        // A word is read byte by byte; the error comes after the byte that differs.
        {R"({"a":tru})", "scan", "Expected string: true", At(9), {}},
        {R"({"a":tru)", "scan", "Expected string: true", At(8), {}},
        {R"({"a":[nulL]})", "scan", "Expected string: null", At(10), {}},
        {R"({"a":fals)", "scan", "Expected string: false", At(9), {}},
        {R"({"a":+1})", "scan", "Unexpected character in stream: +", At(5), {}},
        {R"({"a":.5})", "scan", "Unexpected character in stream: .", At(5), {}},
        {"\xEF\xBB\xBF{}", "scan", "Unexpected character in stream: \xEF", At(0), {}},
        // what() is a C string: the message ends before the NUL byte it names.
        {std::string("{}\0", 3), "scan", "Unexpected character in stream: ", At(2), {}},
        {R"({"a":"\u0041"})",
         "scan",
         "Unrecognized escape sequence found in string: \\u",
         At(8),
         {}},
        {R"({"a":"\x"})", "scan", "Unrecognized escape sequence found in string: \\x", At(8), {}},
        {R"({"a":"abc)", "scan", "Expected string: \"", At(9), {}},
        {R"({"a":"abc\)", "scan", "Expected string: \"", At(10), {}},
        {R"({"a":"abc\")", "scan", "Expected string: \"", At(11), {}},
        // Every byte is scanned before any token is parsed.
        {R"(]{"a":1}@)", "scan", "Unexpected character in stream: @", At(8), {}},
        // A raw line feed in a string is part of it, and counts as a line.
        {"{\"s\":\"a\nb\", @}", "scan", "Unexpected character in stream: @", {1, 4, 12}, {}},
        {"{\r\n\"a\":\r\n\t1,\r\n}", "parse", "Unexpected token: }", {3, 0, 14}, {3, 1, 15}},
    };
    // The checks are not fatal, so one run shows every row that differs.
    for (const Case& c : cases) {
        Outcome outcome = ReadText(c.text);
        EXPECT_EQ(outcome.kind, c.kind) << c.text;
        EXPECT_EQ(outcome.message, c.message) << c.text;
        EXPECT_EQ(outcome.begin, c.begin) << c.text;
        EXPECT_EQ(outcome.end, c.end) << c.text;
    }
}

TEST(JsonReader, ReadsTheDocument) {
    Object object;
    // The text uses all six white-space bytes the reader skips, an empty name, and a name that
    // begins with another one.
    const std::string text =
        "\v{\f\"name\" : \"Vastmoor\",\n\t\"size\":12.5, \"list\":[true, false, null, [], {}],"
        "\"inner\":{\"a\":{\"b\":[-1]}}, \"\":\"\", \"name2\":\"\"}\r\n";
    ASSERT_EQ(ReadText(text, &object).kind, "read");

    Object inner;
    inner["a"].Cast<Object>()["b"].Cast<Array>().PushBack(-1);
    Array list;
    // A default-constructed UnknownElement is the null of the list.
    for (UnknownElement e : {UnknownElement(true), UnknownElement(false), UnknownElement(),
                             UnknownElement(Array()), UnknownElement(Object())}) {
        list.PushBack(e);
    }
    Object expected;
    expected["name"] = "Vastmoor";
    expected["size"] = 12.5;
    expected["list"] = list;
    expected["inner"] = inner;
    expected[""] = "";
    expected["name2"] = "";
    EXPECT_TRUE(object == expected);
}

TEST(JsonReader, StringsKeepTheirBytes) {
    struct Case {
        std::string json;
        std::string value;
    };
    const Case cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("a\\u")", "a\\u"},
        {"\"\x01\x1f\t\n\x7f\"", "\x01\x1f\t\n\x7f"},  // raw control bytes are taken
        {"\"\xff\xc0\xaf\xed\xa0\x80\"", "\xff\xc0\xaf\xed\xa0\x80"},  // UTF-8 is not checked
        {std::string("\"a\0b\"", 5), std::string("a\0b", 3)},
        {"\"\xe6\x97\xa5\xd1\x88\"", "\xe6\x97\xa5\xd1\x88"},
    };
    for (const Case& c : cases) {
        UnknownElement value = ValueOf(c.json);
        // A refused row arrives here as ValueOf's null element, so the type check has to stop the
        // test before the cast.
        ASSERT_TRUE(value.Is<String>()) << c.json;
        EXPECT_EQ(value.ConstCast<String>().Value(), c.value) << c.json;
    }
    // Names are decoded like values.
    Object object;
    // The raw literal holds a backslash and an n; the lookup below uses a real line feed, so it
    // succeeds only if the name was decoded.
    ASSERT_EQ(ReadText(R"({"a\nb":1})", &object).kind, "read");
    EXPECT_NE(object.Find("a\nb"), object.End());
}

// strtod in the "C" locale is the reference; out of range gives infinity or zero, signed.
TEST(JsonReader, NumbersAsStrtodReadsThem) {
    // More digits than a double's range has, so digits and exponent must be weighed together: 1
    // with 400 zeros and e-720 is 1e-320, a subnormal, and 0. with 400 zeros, then 1e330, is
    // 1e-71. Clamping either part on its own would give infinity or zero.
    const std::string zeros(400, '0');
    // Some neighbours straddle a rounding limit: 2.4703282292062328e-324 lies just above half the
    // smallest subnormal and rounds up to it, while the same digits ending in 7 round to zero.
    const std::vector<std::string> numbers = {
        "0",
        "-0",
        "01",
        "-01",
        "1.",
        "-2.",
        "-.5",
        "2.e3",
        "0.e1",
        "2.e-3",
        "1E+2",
        "12.5e-1",
        "0.1",
        "123456789012345678901234567890",
        "1.7976931348623157e308",
        "4.9e-324",
        "2.4703282292062328e-324",
        "1e999",
        "-1e999",
        "1e-999",
        "-1e-999",
        "2.4703282292062327e-324",
        "1.7976931348623159e308",
        "123123e100000",
        "123e-10000000",
        "0.4e00669999999999999999999999999999999999999999999999999999999999999969999999006",
        "1" + zeros,
        "-1" + zeros + "e-50",
        "0." + zeros + "1e-5",
        "0." + zeros + "1e300",
        "0." + zeros + "1e330",
        "1" + zeros + "e-720",
        "0e99999999999999999999"};
    for (const std::string& text : numbers) {
        UnknownElement value = ValueOf(text);
        ASSERT_TRUE(value.Is<Number>()) << text;
        const double read = value.ConstCast<Number>().Value();
        // A program starts in the "C" locale and nothing here changes it, so strtod takes the
        // point as the decimal sign.
        const double expected = std::strtod(text.c_str(), nullptr);
        // Compares bits, because == holds 0 and -0 equal and would miss a lost sign in "-0" or
        // "-1e-999".
        EXPECT_EQ(std::memcmp(&read, &expected, sizeof read), 0)
            << text << ": " << read << " expected " << expected;
    }
}

// Nesting counts the document's own object as the first level.
TEST(JsonReader, NestingStopsAtTheLimit) {
    // The arrays sit inside the document's object, so arrays(n) is n + 1 levels deep.
    auto arrays = [](int levels) {
        return "{\"v\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    // Here the outermost object is one of the count, so objects(n) is n levels deep. Each opening
    // takes five bytes, which puts the object with index i at offset 5 * i.
    auto objects = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += "{\"v\":";
        return text + "1" + std::string(levels, '}');
    };
    const int limit = Reader::kMaxDepth;
    ASSERT_EQ(limit, 1000);
    // Both texts are exactly 1000 levels deep, the deepest that is accepted.
    EXPECT_EQ(ReadText(arrays(limit - 1)).kind, "read");
    EXPECT_EQ(ReadText(objects(limit)).kind, "read");

    // One level too many: the brackets start at byte 5, so the 1000th, which opens level 1001, is
    // byte 1004.
    const Outcome deepArrays = ReadText(arrays(limit));
    EXPECT_EQ(deepArrays.kind, "parse");
    EXPECT_EQ(deepArrays.message, "Maximum nesting depth exceeded");
    EXPECT_EQ(deepArrays.begin, At(5 + limit - 1));
    EXPECT_EQ(deepArrays.end, At(5 + limit));

    // The object that opens level 1001 has index 1000 and starts at byte 5000.
    const Outcome deepObjects = ReadText(objects(limit + 1));
    EXPECT_EQ(deepObjects.message, "Maximum nesting depth exceeded");
    EXPECT_EQ(deepObjects.begin, At(5 * limit));

    // Far deeper than any stack would take, and never closed.
    const Outcome hostile = ReadText("{\"v\":" + std::string(100000, '['));
    // The same bracket as with the closed arrays is named: parsing stops at the first one over the
    // limit, before the missing ends could matter.
    EXPECT_EQ(hostile.message, "Maximum nesting depth exceeded");
    EXPECT_EQ(hostile.begin, At(5 + limit - 1));
}

// A reply of many members stays in order and still finds a repeated name at the end.
TEST(JsonReader, ManyMembers) {
    const int count = 50000;
    std::string text = "{";
    for (int i = 0; i < count; ++i)
        text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The last comma becomes the closing brace; further down it is turned back into a comma so
    // that one more member can follow.
    text.back() = '}';
    Object object;
    ASSERT_EQ(ReadText(text, &object).kind, "read");
    ASSERT_EQ(object.Size(), static_cast<size_t>(count));
    int expected = 0;
    for (const Object::Member& member : object) {
        // Fatal, so a wrong order stops at the first member instead of failing thousands of times.
        ASSERT_EQ(member.name, "m" + std::to_string(expected));
        ASSERT_EQ(member.element.ConstCast<Number>().Value(), expected);
        ++expected;
    }

    text.back() = ',';
    // The size before appending is the offset of the next byte, the opening quote of the repeated
    // name.
    const int nameAt = static_cast<int>(text.size());
    text += "\"m123\":0}";
    const Outcome duplicate = ReadText(text);
    EXPECT_EQ(duplicate.message, "Duplicate object member token: m123");
    EXPECT_EQ(duplicate.begin, At(nameAt));
}

}  // namespace
