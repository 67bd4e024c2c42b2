/*
 * Pins down how elements and objects behave: which type an element holds after construction,
 * casts, moves and assignments, how values compare, and how an object adds and finds members. Kind
 * passes a KindOf visitor to an element and reads back which operation was called, which also
 * covers null. ConstCast reads and throws on another type, while Cast changes the element to the
 * type asked for, so the tests build nested values with Cast and inspect them with ConstCast. Each
 * test makes its own values, so none depends on another having run.
 */
#include "json/Element.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace {

using namespace json;

// Which visit operation an element's holder calls.
class KindOf : public ConstVisitor {
public:
    // Empty until an operation is called, so an Accept that called none would fail the comparison
    // instead of passing as some type.
    std::string kind;
    void VisitNull(const Null&) override { kind = "null"; }
    void VisitBoolean(const Boolean&) override { kind = "boolean"; }
    void VisitString(const String&) override { kind = "string"; }
    void VisitNumber(const Number&) override { kind = "number"; }
    void VisitObject(const Object&) override { kind = "object"; }
    void VisitArray(const Array&) override { kind = "array"; }
};

std::string Kind(const UnknownElement& element) {
    // A new visitor for each call, so a name left by an earlier element can't be returned.
    KindOf visitor;
    element.Accept(visitor);
    return visitor.kind;
}

// The literal is the delicate row: a pointer converts to bool by a standard conversion, which
// overload resolution prefers to the user-defined one to std::string. Without a better match for
// literals, "text" would become true.
TEST(JsonElement, ConstructorsPickTheirType) {
    struct Case {
        UnknownElement element;
        const char* kind;
    };
    const Case cases[] = {
        {UnknownElement(), "null"},
        {UnknownElement(Null()), "null"},
        {UnknownElement(true), "boolean"},
        {UnknownElement(2.5), "number"},
        {UnknownElement(7), "number"},       // an int is a number, not a boolean
        {UnknownElement("text"), "string"},  // a literal is a string, not a boolean
        {UnknownElement(std::string("text")), "string"},
        {UnknownElement(Object()), "object"},
        {UnknownElement(Array()), "array"},
    };
    // Kind returns a std::string, so this compares characters, not pointers.
    for (const Case& c : cases) EXPECT_EQ(Kind(c.element), c.kind) << c.kind;
    // The right kind doesn't prove that the value got through, so the two rows that are easy to
    // convert wrongly are read back as well.
    EXPECT_EQ(UnknownElement(7).ConstCast<Number>().Value(), 7.0);
    EXPECT_EQ(UnknownElement("text").ConstCast<String>().Value(), "text");
}

TEST(JsonElement, ConstCastAndIsTestTheHeldType) {
    const UnknownElement number(1.5);
    EXPECT_TRUE(number.Is<Number>());
    EXPECT_FALSE(number.Is<String>());
    EXPECT_FALSE(number.Is<Boolean>());
    EXPECT_FALSE(number.Is<Object>());
    EXPECT_FALSE(number.Is<Array>());
    EXPECT_EQ(number.ConstCast<Number>().Value(), 1.5);
    // EXPECT_THROW checks just the exception's type; the message needs a catch. FAIL returns from
    // the test, so a cast that doesn't throw is reported there.
    try {
        number.ConstCast<String>();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Bad cast");
    }
    // A null element is no empty object, and an empty object is no empty array: both count as
    // another type.
    EXPECT_THROW(UnknownElement().ConstCast<Object>(), Exception);
    EXPECT_THROW(UnknownElement(Object()).ConstCast<Array>(), Exception);
}

TEST(JsonElement, CastReplacesAnotherTypeWithItsDefault) {
    UnknownElement element("5");
    // The old value is dropped, not converted: the string "5" becomes the number 0, not 5.
    Number& number = element.Cast<Number>();
    EXPECT_EQ(number.Value(), 0.0);
    EXPECT_FALSE(element.Is<String>());
    // Written through the reference and read back through the element, which shows that Cast
    // returns the stored value and not a copy.
    number = 3.0;
    EXPECT_EQ(element.ConstCast<Number>().Value(), 3.0);
    // Of the held type, the value stays.
    EXPECT_EQ(element.Cast<Number>().Value(), 3.0);

    // One element passes through string, boolean, object, array and null in turn. Each cast starts
    // from that type's default, whatever was held before.
    UnknownElement other(1.0);
    EXPECT_EQ(other.Cast<String>().Value(), "");
    EXPECT_FALSE(other.Cast<Boolean>().Value());
    EXPECT_TRUE(other.Cast<Object>().Empty());
    EXPECT_TRUE(other.Cast<Array>().Empty());
    other.Cast<Null>();
    EXPECT_EQ(Kind(other), "null");
}

TEST(JsonElement, CopiesAreDeep) {
    Object inner;
    inner["list"].Cast<Array>().PushBack(UnknownElement("a"));
    Object root;
    root["inner"] = inner;

    Object copy = root;
    // Cast keeps a value that already has the type, so this chain reaches the copied list and
    // appends to it instead of starting a new one.
    copy["inner"].Cast<Object>()["list"].Cast<Array>().PushBack(UnknownElement(2));
    copy["inner"].Cast<Object>()["added"] = true;

    // The copy's inner object and its list now have two entries each. If either level were shared,
    // one of these sizes would be 2 instead of 1.
    const Object& original = root["inner"].ConstCast<Object>();
    EXPECT_EQ(original.Size(), 1u);
    EXPECT_EQ(original.Find("list")->element.ConstCast<Array>().Size(), 1u);
    // Shows that the changes did reach the copy; the sizes above would also hold if they had been
    // lost.
    EXPECT_FALSE(copy == root);

    // Assignment copies as deeply, and an element assigned to itself keeps its value.
    UnknownElement element(root);
    UnknownElement assigned;
    assigned = element;
    // Turns the assigned object's member into a number; the source's member must still be an
    // object.
    assigned.Cast<Object>()["inner"] = 0;
    EXPECT_TRUE(element.ConstCast<Object>().Find("inner")->element.Is<Object>());
    // An assignment that destroyed the old value before copying would destroy its own source here.
    UnknownElement& alias = element;
    element = alias;
    EXPECT_TRUE(element == UnknownElement(root));
}

TEST(JsonElement, MovedFromElementHoldsNull) {
    UnknownElement source("value");
    UnknownElement target(std::move(source));
    EXPECT_EQ(target.ConstCast<String>().Value(), "value");
    EXPECT_EQ(Kind(source), "null");  // NOLINT(bugprone-use-after-move): stated behaviour
    // Being moved from doesn't retire an element: it takes a new value of another type.
    source = UnknownElement(1);
    EXPECT_TRUE(source.Is<Number>());
}

TEST(JsonElement, Equality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Object ab;
    ab["a"] = 1;
    ab["b"] = 2;
    Object ba;
    ba["b"] = 2;
    ba["a"] = 1;
    // Same names in the same order as ab, so nothing but the type of b, "2" against 2, tells them
    // apart.
    Object abWithString;
    abWithString["a"] = 1;
    abWithString["b"] = "2";

    struct Case {
        UnknownElement left;
        UnknownElement right;
        bool equal;
        const char* what;
    };
    const Case cases[] = {
        {Null(), Null(), true, "nulls"},
        {Null(), false, false, "null and false"},
        {0, false, false, "0 and false"},
        {0.0, -0.0, true, "zeros of both signs"},
        {nan, nan, false, "NaN"},
        {"abc", "abc", true, "strings"},
        {"abc", "ABC", false, "strings differing in case"},
        {"", Null(), false, "empty string and null"},
        {ab, ab, true, "objects"},
        {ab, ba, false, "members in another order"},
        {ab, abWithString, false, "member of another type"},
        {Object(), Array(), false, "empty object and empty array"},
    };
    // Compared in both directions, since an operator that looks at the left side's type alone
    // could give different answers.
    for (const Case& c : cases) {
        EXPECT_EQ(c.left == c.right, c.equal) << c.what;
        EXPECT_EQ(c.right == c.left, c.equal) << c.what;
    }

    // The array [1] is a prefix of [1, 2], so a comparison that stopped at the shorter end would
    // call them equal; [1, 2] and [2, 1] differ in order alone.
    Array one;
    one.PushBack(1);
    Array oneTwo = one;
    oneTwo.PushBack(2);
    Array twoOne;
    twoOne.PushBack(2);
    twoOne.PushBack(1);
    EXPECT_FALSE(UnknownElement(one) == UnknownElement(oneTwo));
    EXPECT_FALSE(UnknownElement(oneTwo) == UnknownElement(twoOne));
}

TEST(JsonObject, IndexingAppendsANullMember) {
    Object object;
    object["first"] = 1;
    UnknownElement& added = object["second"];
    EXPECT_EQ(Kind(added), "null");
    ASSERT_EQ(object.Size(), 2u);
    EXPECT_EQ(std::next(object.Begin())->name, "second");
    // The same address, so a value assigned through the returned reference lands in the object.
    EXPECT_EQ(&object.Find("second")->element, &added);
    // An existing name is not appended again.
    object["first"] = 5;
    EXPECT_EQ(object.Size(), 2u);
    EXPECT_EQ(object.Find("first")->element.ConstCast<Number>().Value(), 5.0);
}

TEST(JsonObject, InsertRefusesATakenName) {
    Object object;
    object.Insert(Object::Member("b", 2));
    // With a position the member goes in before it, without one at the end: b, then a before b,
    // then A last, which gives the "abA" below.
    object.Insert(Object::Member("a", 1), object.Begin());
    object.Insert(Object::Member("A", 3));  // names compare byte by byte
    // A snapshot to show that the refused insert changes nothing, order included, as equality
    // depends on order.
    const Object before = object;
    try {
        object.Insert(Object::Member("a", "other"));
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Object member already exists: a");
    }
    EXPECT_TRUE(object == before);
    std::string names;
    for (const Object::Member& member : object) names += member.name;
    EXPECT_EQ(names, "abA");
    EXPECT_EQ(object.Find("B"), object.End());
}

// Large objects look names up through a side index; it must follow copies, moves and inserts in
// the middle, and never point into another object's members.
TEST(JsonObject, LargeObjectsFindEveryMemberAfterCopyAndMove) {
    auto name = [](int i) { return "member" + std::to_string(i); };
    // An ASSERT in a lambda returns from the lambda alone, so the later stages still run after a
    // failure. Each value equals the number in its name, so a lookup that lands on the wrong
    // member is noticed.
    auto expectAll = [&](const Object& object, int count, const char* what) {
        ASSERT_EQ(object.Size(), static_cast<size_t>(count)) << what;
        for (int i = 0; i < count; ++i) {
            auto it = object.Find(name(i));
            ASSERT_NE(it, object.End()) << what << " " << name(i);
            EXPECT_EQ(it->element.ConstCast<Number>().Value(), i) << what;
        }
        EXPECT_EQ(object.Find("missing"), object.End()) << what;
    };

    auto original = std::make_unique<Object>();
    // The 50 even names come first and the odd ones are slotted between them, which shifts the
    // positions of later members. For 99, looking up member100 gives End, so member99 goes last.
    for (int i = 0; i < 100; i += 2) original->Insert(Object::Member(name(i), i));
    // Odd names go in before their successors, so order and lookup are both exercised.
    for (int i = 1; i < 100; i += 2)
        original->Insert(Object::Member(name(i), i), original->Find(name(i + 1)));
    expectAll(*original, 100, "built");
    int expected = 0;
    // Checks the order by walking the members, which no lookup by name would reveal.
    for (const Object::Member& member : *original) EXPECT_EQ(member.name, name(expected++));
    EXPECT_THROW(original->Insert(Object::Member(name(57), 0)), Exception);

    Object copied(*original);
    Object assigned;
    // An earlier member of the destination; the count of 100 below shows that assignment replaces
    // the contents and doesn't add to them.
    assigned["x"] = 1;
    assigned = *original;
    // The source is destroyed before the copies are searched, so a lookup that still reached into
    // its members would read freed memory.
    original.reset();
    expectAll(copied, 100, "copied");
    expectAll(assigned, 100, "assigned");

    Object moved(std::move(copied));
    expectAll(moved, 100, "moved");
    Object moveAssigned;
    moveAssigned = std::move(moved);
    expectAll(moveAssigned, 100, "move-assigned");
    // An object that received its members by move must still accept a new name and find it among
    // the old ones.
    moveAssigned[name(100)] = 100;
    expectAll(moveAssigned, 101, "grown");
}

// A visitor gets the values themselves, so it can change them in place.
TEST(JsonElement, VisitorChangesValuesInPlace) {
    class Doubler : public Visitor {
    public:
        void VisitNull(Null&) override {}
        void VisitBoolean(Boolean& value) override { value = !value.Value(); }
        void VisitString(String& value) override { value.Value() += value.Value(); }
        void VisitNumber(Number& value) override { value = value.Value() * 2; }
        // Containers pass the same visitor on to their elements, so one Accept at the root reaches
        // every depth.
        void VisitObject(Object& value) override {
            for (Object::Member& member : value) member.element.Accept(*this);
        }
        void VisitArray(Array& value) override {
            for (UnknownElement& element : value) element.Accept(*this);
        }
    };
    Object object;
    object["n"] = 2;
    object["list"].Cast<Array>().PushBack("ab");
    object["list"].Cast<Array>().PushBack(false);
    // The root holds its own copy, so the results are read from it; object still has 2 and "ab".
    UnknownElement root(object);
    Doubler doubler;
    root.Accept(doubler);
    const Object& changed = root.ConstCast<Object>();
    EXPECT_EQ(changed.Find("n")->element.ConstCast<Number>().Value(), 4.0);
    const Array& list = changed.Find("list")->element.ConstCast<Array>();
    EXPECT_EQ(list.Begin()->ConstCast<String>().Value(), "abab");
    EXPECT_TRUE(std::next(list.Begin())->ConstCast<Boolean>().Value());
}

}  // namespace
