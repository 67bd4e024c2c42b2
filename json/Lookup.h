#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "json/Element.h"

// Reads of optional members. Each finds the member by its exact name and, only when it exists
// and holds the expected type, stores its value and returns true; otherwise the destination is
// left untouched and the result is false, so callers set their defaults first. None throws,
// short of memory running out.
namespace json {

bool TryGetString(const Object& object, std::string_view name, std::string& value);
bool TryGetDouble(const Object& object, std::string_view name, double& value);
bool TryGetBool(const Object& object, std::string_view name, bool& value);

// The number as a float; beyond the float range it becomes an infinity of its sign.
bool TryGetFloat(const Object& object, std::string_view name, float& value);

// The number truncated toward zero; beyond the int range it is clamped to INT_MIN or INT_MAX,
// and a NaN gives 0.
bool TryGetInt(const Object& object, std::string_view name, int& value);

// For an array member: clears values and appends every element that is a number, as a float,
// in order, skipping the others. False when the array had elements but none was a number
// (values is then empty); an empty array gives true. A missing or non-array member leaves
// values untouched and gives false.
bool TryGetFloatArray(const Object& object, std::string_view name, std::vector<float>& values);

}  // namespace json
