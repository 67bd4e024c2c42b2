/*
 * Checks the exact text that Writer produces for a JSON tree, and that Reader turns such text back
 * into an equal tree. Two helpers each give a fresh Writer an empty string and return what it
 * appended, one for a whole object and one for a single value. Tests compare that text byte for
 * byte with literals or with snprintf, so a change in spacing, rounding or escaping fails here.
 * The last test sends a tree through both directions.
 */
#include "json/Writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "json/Reader.h"

namespace {

using namespace json;

std::string Write(const Object& object) {
    std::string text;
    Writer(text).WriteObject(object);
    return text;
}

// Accept hands the value to the writer as a visitor, so a bare number or string can be checked
// without an object's braces and name around it.
std::string WriteValue(const UnknownElement& value) {
    std::string text;
    Writer writer(text);
    value.Accept(writer);
    return text;
}

TEST(JsonWriter, Layout) {
    Object installDir;
    installDir["install_dir"] = "C:\\Games";
    EXPECT_EQ(Write(installDir), "{\n\t\"install_dir\" : \"C:\\\\Games\"\n}");
    EXPECT_EQ(Write(Object()), "{}");

    Object nested;
    // Members are expected in the order they were added: "empty object" comes before "empty
    // array", which sorting by name would reverse.
    nested["empty object"] = Object();
    nested["empty array"] = Array();
    Object inner;
    inner["b"] = true;
    // Cast<Array> on a member just created makes it an array, and the second call reaches the same
    // array, so both elements end up in "c".
    inner["c"].Cast<Array>().PushBack(Null());
    inner["c"].Cast<Array>().PushBack("x");
    nested["inner"] = inner;
    nested["last"] = 1;
    EXPECT_EQ(Write(nested),
              "{\n"
              "\t\"empty object\" : {},\n"
              "\t\"empty array\" : [],\n"
              "\t\"inner\" : {\n"
              "\t\t\"b\" : true,\n"
              "\t\t\"c\" : [\n"
              "\t\t\tnull,\n"
              "\t\t\t\"x\"\n"
              "\t\t]\n"
              "\t},\n"
              "\t\"last\" : 1.000000\n"
              "}");

    // The writer appends; what the string held stays.
    std::string text = "body=";
    Writer(text).WriteObject(installDir);
    EXPECT_EQ(text.substr(0, 7), "body={\n");
}

TEST(JsonWriter, NumbersAsPercentF) {
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double number;
        const char* text;
    };
    // Six decimals round 1e-7 away to zero, yet a negative input keeps its sign. 2.0000005 goes up
    // because its double lies just above the half, and 1e24 shows the double's exact digits rather
    // than zeros. JSON has no infinity or NaN, so these become null.
    for (const Case& c : {Case{1, "1.000000"},
                          {-2.5, "-2.500000"},
                          {1e-7, "0.000000"},
                          {-1e-7, "-0.000000"},
                          {-0.0, "-0.000000"},
                          {0.1234565, "0.123456"},  // the double lies just below the half
                          {2.0000005, "2.000001"},
                          {123456789.125, "123456789.125000"},
                          {1e24, "999999999999999983222784.000000"},
                          {infinity, "null"},
                          {-infinity, "null"},
                          {std::numeric_limits<double>::quiet_NaN(), "null"}}) {
        EXPECT_EQ(WriteValue(c.number), c.text) << c.number;
    }
    // The longest text there is, printed whole.
    const std::string largest = WriteValue(-DBL_MAX);
    // One minus sign, 309 integer digits, the point and six decimals: 1 + 309 + 1 + 6 = 317.
    EXPECT_EQ(largest.size(), 317u);
    EXPECT_EQ(largest.substr(0, 8), "-1797693");
    EXPECT_EQ(largest.substr(largest.size() - 7), ".000000");
}

// Byte for byte what snprintf's "%f" gives in the "C" locale, over doubles of every magnitude.
TEST(JsonWriter, NumbersMatchPrintf) {
    // The fixed seed repeats the same numbers on each run, so a failure can be reproduced.
    std::mt19937_64 random(20240601);
    std::uniform_int_distribution<int> exponent(-30, 40);
    char expected[400];
    for (int i = 0; i < 100000; ++i) {
        double number;
        if (i % 2 == 0) {
            uint64_t bits = random();
            std::memcpy(&number, &bits, sizeof number);
            // snprintf spells infinity and NaN as words where the writer gives null, so these bit
            // patterns cannot be compared.
            if (!std::isfinite(number)) continue;
        } else {
            // Near decimal values, where rounding at the sixth decimal is decided.
            number = std::ldexp(static_cast<double>(random() >> 11), exponent(random) - 53);
            // Seven decimals leave one digit past the last one printed. A tiny number such as 1e-9
            // rounds to 0 here and, with the shift, becomes the double nearest 5e-7, right at the
            // rounding boundary.
            number = std::round(number * 1e7) / 1e7 + (i % 4 == 1 ? 5e-7 : 0);
        }
        std::snprintf(expected, sizeof expected, "%f", number);
        // Hexfloat shows the failing double exactly, which a short decimal might not.
        ASSERT_EQ(WriteValue(number), expected) << std::hexfloat << number;
    }
}

TEST(JsonWriter, EscapesStringsAndNames) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"plain/text", "\"plain/text\""},
        {"\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"a\x0b"
         "b\x7f",
         "\"a\\u000bb\x7f\""},
        {"\xc3\xa9\xff", "\"\xc3\xa9\xff\""},  // bytes above 0x7F are copied, valid or not
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WriteValue(c.text), c.json) << c.text;
        Object named;
        named[c.text] = 0;
        EXPECT_EQ(Write(named), "{\n\t" + c.json + " : 0.000000\n}") << c.text;
    }
}

// A tree read back from its own text is the tree: names needing escapes included.
TEST(JsonWriter, ReaderReadsItBack) {
    Object inner;
    inner["quote\"name"] = "line\nbreak\ttab \\ slash/";
    inner["list"].Cast<Array>().PushBack(0.5);
    inner["list"].Cast<Array>().PushBack(-1234567.25);
    inner["list"].Cast<Array>().PushBack(Array());
    inner["list"].Cast<Array>().PushBack(Object());
    inner["list"].Cast<Array>().PushBack(false);
    inner["list"].Cast<Array>().PushBack(Null());
    Object root;
    root["inner"] = inner;
    root["\xe6\x97\xa5\xe6\x9c\xac"] = "\xe8\xaa\x9e";
    // The numbers in this tree survive six decimals without loss, which equality depends on; 1e-7,
    // for example, would come back as 0.
    root[""] = 1e20;

    const std::string text = Write(root);
    Object read;
    Reader::Read(read, text);
    EXPECT_TRUE(read == root) << text;
}

}  // namespace
