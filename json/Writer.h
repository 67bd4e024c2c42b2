#pragma once
#include <string>
#include <string_view>

#include "json/Element.h"

namespace json {

// Prints a tree as indented JSON, appending to the caller's string: one member or element per
// line, a tab per level of nesting, line feeds, "name" : value, and no line break after the
// root's closing brace. Empty objects and arrays print as {} and [].
//
// Numbers print as C's "%f" prints them in the "C" locale (six decimals, so 1 gives 1.000000
// and 1e-7 gives 0.000000), whatever the process locale, at any magnitude; infinities and NaN,
// which JSON cannot carry, print as null. Names and strings are escaped alike: \" \\ \b \f \n
// \r \t, any other byte below 0x20 as \u00xx; every other byte, UTF-8 or not, is copied as it
// is. The library's own reader does not read \u back, so a string with such bytes does not
// survive a round trip through it.
class Writer : public ConstVisitor {
public:
    explicit Writer(std::string& output) : output_(&output) {}

    void WriteObject(const Object& object);
    void WriteArray(const Array& array);
    void WriteString(std::string_view text);

    void VisitNull(const Null& value) override;
    void VisitBoolean(const Boolean& value) override;
    void VisitString(const String& value) override;
    void VisitNumber(const Number& value) override;
    void VisitObject(const Object& value) override;
    void VisitArray(const Array& value) override;

private:
    void Indent();

    std::string* output_;
    int depth_ = 0;
};

}  // namespace json
