/*
 * Checks the typed lookups from three sides: which member types each accepts, how numbers convert
 * at and beyond the range of the destination, and which array elements are kept. The first two
 * tests read the object built by Sample, while the array test builds its own. Destinations are
 * filled with a known value before each lookup, so that an untouched one can be told from one that
 * was written.
 */
#include "json/Lookup.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/Element.h"

namespace {

using namespace json;

Object Sample() {
    Object object;
    object["string"] = "text";
    // Digits in a string: the number lookups must refuse it and not convert it.
    object["five"] = "5";
    object["number"] = 2.9;
    object["negative"] = -2.9;
    object["flag"] = true;
    object["nothing"] = Null();
    // This and the next fit a double but lie far outside both float and int, one on each side.
    object["huge"] = 1e300;
    object["tiny"] = -1e300;
    object["infinite"] = std::numeric_limits<double>::infinity();
    object["nan"] = std::numeric_limits<double>::quiet_NaN();
    object["list"] = Array();
    return object;
}

// A lookup that misses must leave the destination as the caller set it.
TEST(JsonLookup, ScalarsOnlyOfTheirOwnType) {
    const Object object = Sample();
    struct Case {
        const char* name;
        bool isString, isNumber, isBool;
    };
    // The first row spells out Case so that the list's type can be deduced; the other rows take it
    // over.
    for (const Case& c : {Case{"string", true, false, false},
                          {"five", true, false, false},
                          {"number", false, true, false},
                          {"flag", false, false, true},
                          {"nothing", false, false, false},
                          {"list", false, false, false},
                          {"missing", false, false, false},
                          {"STRING", false, false, false}}) {
        std::string text = "default";
        double number = -1;
        float single = -1;
        int integer = -1;
        bool flag = false;
        // All five lookups run on each name, so a row that is a hit for one type is also a miss
        // for the others.
        EXPECT_EQ(TryGetString(object, c.name, text), c.isString) << c.name;
        EXPECT_EQ(TryGetDouble(object, c.name, number), c.isNumber) << c.name;
        EXPECT_EQ(TryGetFloat(object, c.name, single), c.isNumber) << c.name;
        EXPECT_EQ(TryGetInt(object, c.name, integer), c.isNumber) << c.name;
        EXPECT_EQ(TryGetBool(object, c.name, flag), c.isBool) << c.name;
        // A hit overwrites the default, so it is checked for misses alone.
        if (!c.isString) {
            EXPECT_EQ(text, "default") << c.name;
        }
        if (!c.isNumber) {
            EXPECT_EQ(number, -1) << c.name;
            EXPECT_EQ(single, -1) << c.name;
            EXPECT_EQ(integer, -1) << c.name;
        }
        if (!c.isBool) {
            EXPECT_FALSE(flag) << c.name;
        }
    }
    std::string text;
    // The table checks the results of hits but not what they stored; that is done here.
    ASSERT_TRUE(TryGetString(object, "five", text));
    EXPECT_EQ(text, "5");
    bool flag = false;
    ASSERT_TRUE(TryGetBool(object, "flag", flag));
    EXPECT_TRUE(flag);
}

TEST(JsonLookup, NumberConversions) {
    const Object object = Sample();
    struct Case {
        const char* name;
        int integer;
        float single;
    };
    const float infinity = std::numeric_limits<float>::infinity();
    // 2.9 and -2.9 give 2 and -2, so the fraction is cut off and not rounded, which would give 3
    // and -3.
    for (const Case& c : {Case{"number", 2, 2.9f},
                          {"negative", -2, -2.9f},
                          {"huge", INT_MAX, infinity},
                          {"tiny", INT_MIN, -infinity},
                          {"infinite", INT_MAX, infinity}}) {
        int integer = 0;
        float single = 0;
        ASSERT_TRUE(TryGetInt(object, c.name, integer)) << c.name;
        ASSERT_TRUE(TryGetFloat(object, c.name, single)) << c.name;
        EXPECT_EQ(integer, c.integer) << c.name;
        EXPECT_EQ(single, c.single) << c.name;
    }
    // NaN stays out of the table because it equals nothing, itself included; the float needs
    // isnan. Starting from 7 shows that the 0 was really written.
    int integer = 7;
    ASSERT_TRUE(TryGetInt(object, "nan", integer));
    EXPECT_EQ(integer, 0);
    float single = 0;
    ASSERT_TRUE(TryGetFloat(object, "nan", single));
    EXPECT_TRUE(std::isnan(single));
    double number = 0;
    ASSERT_TRUE(TryGetDouble(object, "number", number));
    // Exact equality is right here, as the double is handed over without conversion.
    EXPECT_EQ(number, 2.9);
}

TEST(JsonLookup, FloatArrayKeepsTheNumbers) {
    auto array = [](std::initializer_list<UnknownElement> elements) {
        Array result;
        for (const UnknownElement& e : elements) result.PushBack(e);
        return result;
    };
    Object object;
    // Keeps 1.5 and 2 in their order; true is not counted as a 1.
    object["mixed"] = array({"x", 1.5, Null(), 2, true});
    object["strings"] = array({"a", "b"});
    object["empty"] = Array();
    object["number"] = 1;

    struct Case {
        const char* name;
        bool found;
        std::vector<float> values;
    };
    // None of the arrays holds a 9, so one left in the result means the vector was not cleared.
    // The "strings" row must lose it even though its lookup returns false.
    const std::vector<float> untouched = {9};
    for (const Case& c : {Case{"mixed", true, {1.5f, 2.f}},
                          {"strings", false, {}},
                          {"empty", true, {}},
                          {"number", false, untouched},
                          {"missing", false, untouched}}) {
        // A new copy for each row, so one lookup's output can't pass for the next one's.
        std::vector<float> values = untouched;
        EXPECT_EQ(TryGetFloatArray(object, c.name, values), c.found) << c.name;
        EXPECT_EQ(values, c.values) << c.name;
    }
}

}  // namespace
