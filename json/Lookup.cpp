/*
 * Reads typed values out of an object's members, reporting a miss by result instead of by
 * exception. The public functions go through Member, which turns both an absent name and another
 * type into a null pointer, and they write the destination only after checking it. Numbers are
 * stored as doubles, so the float and int reads bring out-of-range values to a defined result
 * before they cast.
 */
#include "json/Lookup.h"

#include <climits>
#include <cmath>
#include <limits>

namespace json {
namespace {

// Is must come before ConstCast, which throws on another type. The pointer refers into the object
// itself and is good only while that member stays in place.
template <typename ElementType>
const ElementType* Member(const Object& object, std::string_view name) {
    auto it = object.Find(name);
    if (it == object.End() || !it->element.Is<ElementType>()) return nullptr;
    return &it->element.ConstCast<ElementType>();
}

// A double to float is undefined beyond the float range; the infinity is what IEEE gives.
float ToFloat(double number) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    if (number > kLargest) return std::numeric_limits<float>::infinity();
    if (number < -kLargest) return -std::numeric_limits<float>::infinity();
    // A NaN fails both comparisons above and arrives here, where the cast keeps it a NaN.
    return static_cast<float>(number);
}

}  // namespace

bool TryGetString(const Object& object, std::string_view name, std::string& value) {
    const String* member = Member<String>(object, name);
    if (member == nullptr) return false;
    value = member->Value();
    return true;
}

bool TryGetDouble(const Object& object, std::string_view name, double& value) {
    const Number* member = Member<Number>(object, name);
    if (member == nullptr) return false;
    value = member->Value();
    return true;
}

bool TryGetBool(const Object& object, std::string_view name, bool& value) {
    const Boolean* member = Member<Boolean>(object, name);
    if (member == nullptr) return false;
    value = member->Value();
    return true;
}

bool TryGetFloat(const Object& object, std::string_view name, float& value) {
    const Number* member = Member<Number>(object, name);
    if (member == nullptr) return false;
    value = ToFloat(member->Value());
    return true;
}

bool TryGetInt(const Object& object, std::string_view name, int& value) {
    const Number* member = Member<Number>(object, name);
    if (member == nullptr) return false;
    const double number = std::trunc(member->Value());
    // Tested first because a NaN compares false with both bounds and would reach the cast, which
    // is undefined for it.
    if (std::isnan(number)) {
        value = 0;
    } else if (number <= static_cast<double>(INT_MIN)) {
        value = INT_MIN;
    } else if (number >= static_cast<double>(INT_MAX)) {
        value = INT_MAX;
    } else {
        value = static_cast<int>(number);
    }
    return true;
}

bool TryGetFloatArray(const Object& object, std::string_view name, std::vector<float>& values) {
    const Array* member = Member<Array>(object, name);
    if (member == nullptr) return false;
    // Cleared only once the member is known to be an array, so a miss keeps the caller's values.
    values.clear();
    for (const UnknownElement& element : *member) {
        if (element.Is<Number>()) values.push_back(ToFloat(element.ConstCast<Number>().Value()));
    }
    // So [] gives true, ["a"] gives false, and ["a", 1.5] gives true with one value.
    return member->Empty() || !values.empty();
}

}  // namespace json
