#pragma once
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

// The in-memory form of a JSON document: a tree of variant values. All type-dependent work is
// a visit of the holder (no run-time type information). Strings are byte strings; nothing here
// decodes or checks UTF-8.
namespace json {

// The library's error. The reader's own errors derive from it.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// A plain value with conversions to and from it.
template <typename ValueType>
class TrivialType_T {
public:
    TrivialType_T(const ValueType& value = ValueType()) : value_(value) {}
    TrivialType_T(ValueType&& value) : value_(std::move(value)) {}

    operator ValueType&() { return value_; }
    operator const ValueType&() const { return value_; }
    ValueType& Value() { return value_; }
    const ValueType& Value() const { return value_; }

private:
    ValueType value_;
};

using Number = TrivialType_T<double>;
using Boolean = TrivialType_T<bool>;
using String = TrivialType_T<std::string>;

// All nulls are equal.
class Null {};

class Object;
class Array;

template <typename T>
concept NonBooleanArithmetic = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void VisitNull(Null& value) = 0;
    virtual void VisitBoolean(Boolean& value) = 0;
    virtual void VisitString(String& value) = 0;
    virtual void VisitNumber(Number& value) = 0;
    virtual void VisitObject(Object& value) = 0;
    virtual void VisitArray(Array& value) = 0;
};

class ConstVisitor {
public:
    virtual ~ConstVisitor() = default;
    virtual void VisitNull(const Null& value) = 0;
    virtual void VisitBoolean(const Boolean& value) = 0;
    virtual void VisitString(const String& value) = 0;
    virtual void VisitNumber(const Number& value) = 0;
    virtual void VisitObject(const Object& value) = 0;
    virtual void VisitArray(const Array& value) = 0;
};

// One value of any of the six types; a null when default-constructed. Copies are deep: no two
// elements ever share a value.
class UnknownElement {
public:
    UnknownElement();
    UnknownElement(const UnknownElement& other);
    // Leaves other holding null.
    UnknownElement(UnknownElement&& other) noexcept;
    ~UnknownElement();

    UnknownElement(const Object& value);
    UnknownElement(Object&& value);
    UnknownElement(const Array& value);
    UnknownElement(Array&& value);
    UnknownElement(const Number& value);
    UnknownElement(const Boolean& value);
    UnknownElement(const String& value);
    UnknownElement(String&& value);
    UnknownElement(const Null& value);
    UnknownElement(bool value) : UnknownElement(Boolean(value)) {}
    UnknownElement(const std::string& value) : UnknownElement(String(value)) {}
    UnknownElement(std::string&& value) : UnknownElement(String(std::move(value))) {}
    // Without this a string literal would become a boolean.
    UnknownElement(const char* value) : UnknownElement(String(std::string(value))) {}
    // Any other arithmetic value is a number (so 5 is not ambiguous between double and bool).
    template <NonBooleanArithmetic Arithmetic>
    UnknownElement(Arithmetic value) : UnknownElement(Number(static_cast<double>(value))) {}

    // Assigning an element to itself leaves it unchanged.
    UnknownElement& operator=(const UnknownElement& other);
    // Leaves other holding this element's former value.
    UnknownElement& operator=(UnknownElement&& other) noexcept;

    // The held value when it is an ElementType; otherwise throws Exception "Bad cast".
    template <typename ElementType>
    const ElementType& ConstCast() const;

    // The held value when it is an ElementType; otherwise the element first becomes a default
    // ElementType (empty object or array, 0, false, empty string, null), losing its old value.
    template <typename ElementType>
    ElementType& Cast();

    template <typename ElementType>
    bool Is() const;

    void Accept(Visitor& visitor);
    void Accept(ConstVisitor& visitor) const;

    // Same type and equal value: numbers with floating ==, so a NaN equals nothing; objects
    // member by member in order, names byte by byte.
    bool operator==(const UnknownElement& other) const;

private:
    class Imp;
    template <typename ElementType>
    class Imp_T;
    class CastVisitor;
    template <typename ElementType>
    class CastVisitor_T;
    class ConstCastVisitor;
    template <typename ElementType>
    class ConstCastVisitor_T;

    union NullHolder;

    explicit UnknownElement(Imp* imp) : imp_(imp) {}
    static Imp* SharedNull();
    static NullHolder sharedNull_;

    Imp* imp_;  // never null; every null element points at the one shared holder of null
};

// Members in insertion order, with unique names. A list, so iterators and references to members
// stay valid while other members are inserted.
class Object {
public:
    struct Member {
        Member(std::string name = std::string(), UnknownElement element = UnknownElement())
            : name(std::move(name)), element(std::move(element)) {}
        // Fixed once the member exists: the object's uniqueness of names relies on it.
        const std::string name;
        UnknownElement element;
    };

    using Members = std::list<Member>;
    using iterator = Members::iterator;
    using const_iterator = Members::const_iterator;

    Object();
    Object(const Object& other);
    Object(Object&& other) noexcept;
    ~Object();
    Object& operator=(const Object& other);
    Object& operator=(Object&& other) noexcept;

    size_t Size() const { return members_.size(); }
    bool Empty() const { return members_.empty(); }

    iterator Begin() { return members_.begin(); }
    iterator End() { return members_.end(); }
    const_iterator Begin() const { return members_.begin(); }
    const_iterator End() const { return members_.end(); }
    iterator begin() { return members_.begin(); }
    iterator end() { return members_.end(); }
    const_iterator begin() const { return members_.begin(); }
    const_iterator end() const { return members_.end(); }

    // The member whose name equals name byte for byte, or End().
    iterator Find(std::string_view name);
    const_iterator Find(std::string_view name) const;

    // Inserts before where (the end by default) and returns the new member. When the name is
    // taken, throws Exception "Object member already exists: <name>" and the object is
    // unchanged.
    iterator Insert(const Member& member);
    iterator Insert(const Member& member, iterator where);
    iterator Insert(Member&& member);
    iterator Insert(Member&& member, iterator where);

    // The named member's element; a member {name, null} is appended first when there is none.
    UnknownElement& operator[](const std::string& name);

    bool operator==(const Object& other) const;

private:
    using Index = std::unordered_map<std::string_view, iterator>;

    iterator Place(Member&& member, iterator where);
    void BuildIndexIfLarge();

    Members members_;
    // Names to members, made once the object is large enough for a linear walk to cost more
    // than hashing (a hostile reply of many members must not make reading quadratic). The keys
    // view the members' own names, which never change or move.
    std::unique_ptr<Index> index_;
};

// A sequence of elements; appending keeps references to the other elements valid.
class Array {
public:
    using Elements = std::deque<UnknownElement>;
    using iterator = Elements::iterator;
    using const_iterator = Elements::const_iterator;

    size_t Size() const { return elements_.size(); }
    bool Empty() const { return elements_.empty(); }

    iterator Begin() { return elements_.begin(); }
    iterator End() { return elements_.end(); }
    const_iterator Begin() const { return elements_.begin(); }
    const_iterator End() const { return elements_.end(); }
    iterator begin() { return elements_.begin(); }
    iterator end() { return elements_.end(); }
    const_iterator begin() const { return elements_.begin(); }
    const_iterator end() const { return elements_.end(); }

    // Appends at the end and returns the new element.
    iterator PushBack(const UnknownElement& element);
    iterator PushBack(UnknownElement&& element);

    bool operator==(const Array& other) const { return elements_ == other.elements_; }

private:
    Elements elements_;
};

// ---------------------------------------------------------------------------------------------
// Holders and cast visitors. Every holder's Accept calls the visit operation of its own type.

class UnknownElement::Imp {
public:
    virtual ~Imp() = default;
    virtual Imp* Clone() const = 0;
    virtual bool Compare(const Imp& other) const = 0;
    virtual void Accept(Visitor& visitor) = 0;
    virtual void AcceptConst(ConstVisitor& visitor) const = 0;
};

class UnknownElement::CastVisitor : public Visitor {
public:
    void VisitNull(Null&) override {}
    void VisitBoolean(Boolean&) override {}
    void VisitString(String&) override {}
    void VisitNumber(Number&) override {}
    void VisitObject(Object&) override {}
    void VisitArray(Array&) override {}
};

class UnknownElement::ConstCastVisitor : public ConstVisitor {
public:
    void VisitNull(const Null&) override {}
    void VisitBoolean(const Boolean&) override {}
    void VisitString(const String&) override {}
    void VisitNumber(const Number&) override {}
    void VisitObject(const Object&) override {}
    void VisitArray(const Array&) override {}
};

// Holds the address of the visited value when it is an ElementType, else null.
template <typename ElementType>
class UnknownElement::CastVisitor_T : public CastVisitor {
public:
    ElementType* element = nullptr;

    void VisitNull(Null& value) override { Take(value); }
    void VisitBoolean(Boolean& value) override { Take(value); }
    void VisitString(String& value) override { Take(value); }
    void VisitNumber(Number& value) override { Take(value); }
    void VisitObject(Object& value) override { Take(value); }
    void VisitArray(Array& value) override { Take(value); }

private:
    template <typename Visited>
    void Take(Visited& value) {
        if constexpr (std::is_same_v<Visited, ElementType>) element = &value;
    }
};

template <typename ElementType>
class UnknownElement::ConstCastVisitor_T : public ConstCastVisitor {
public:
    const ElementType* element = nullptr;

    void VisitNull(const Null& value) override { Take(value); }
    void VisitBoolean(const Boolean& value) override { Take(value); }
    void VisitString(const String& value) override { Take(value); }
    void VisitNumber(const Number& value) override { Take(value); }
    void VisitObject(const Object& value) override { Take(value); }
    void VisitArray(const Array& value) override { Take(value); }

private:
    template <typename Visited>
    void Take(const Visited& value) {
        if constexpr (std::is_same_v<Visited, ElementType>) element = &value;
    }
};

template <typename ElementType>
class UnknownElement::Imp_T : public Imp {
public:
    Imp_T() = default;
    explicit Imp_T(const ElementType& value) : value_(value) {}
    explicit Imp_T(ElementType&& value) : value_(std::move(value)) {}

    Imp* Clone() const override {
        if constexpr (std::is_same_v<ElementType, Null>) {
            return SharedNull();
        } else {
            return new Imp_T(value_);
        }
    }

    bool Compare(const Imp& other) const override {
        ConstCastVisitor_T<ElementType> visitor;
        other.AcceptConst(visitor);
        if (visitor.element == nullptr) return false;
        if constexpr (std::is_same_v<ElementType, Null>) {
            return true;
        } else if constexpr (std::is_same_v<ElementType, Object> ||
                             std::is_same_v<ElementType, Array>) {
            return value_ == *visitor.element;
        } else {
            return value_.Value() == visitor.element->Value();
        }
    }

    void Accept(Visitor& visitor) override { Visit(visitor, value_); }
    void AcceptConst(ConstVisitor& visitor) const override { Visit(visitor, value_); }

private:
    template <typename AnyVisitor, typename Value>
    static void Visit(AnyVisitor& visitor, Value& value) {
        using Plain = std::remove_const_t<Value>;
        if constexpr (std::is_same_v<Plain, Null>) visitor.VisitNull(value);
        if constexpr (std::is_same_v<Plain, Boolean>) visitor.VisitBoolean(value);
        if constexpr (std::is_same_v<Plain, String>) visitor.VisitString(value);
        if constexpr (std::is_same_v<Plain, Number>) visitor.VisitNumber(value);
        if constexpr (std::is_same_v<Plain, Object>) visitor.VisitObject(value);
        if constexpr (std::is_same_v<Plain, Array>) visitor.VisitArray(value);
    }

    ElementType value_;
};

// Never destroyed, so a null element stays usable until the very end of the process.
union UnknownElement::NullHolder {
    constexpr NullHolder() : imp() {}
    ~NullHolder() {}
    Imp_T<Null> imp;
};

inline constinit UnknownElement::NullHolder UnknownElement::sharedNull_;

inline UnknownElement::Imp* UnknownElement::SharedNull() {
    return &sharedNull_.imp;
}

template <typename ElementType>
const ElementType& UnknownElement::ConstCast() const {
    ConstCastVisitor_T<ElementType> visitor;
    imp_->AcceptConst(visitor);
    if (visitor.element == nullptr) throw Exception("Bad cast");
    return *visitor.element;
}

template <typename ElementType>
ElementType& UnknownElement::Cast() {
    CastVisitor_T<ElementType> visitor;
    imp_->Accept(visitor);
    if (visitor.element == nullptr) {
        if constexpr (std::is_same_v<ElementType, Null>) {
            *this = UnknownElement();
        } else {
            *this = UnknownElement(new Imp_T<ElementType>());
        }
        imp_->Accept(visitor);
    }
    return *visitor.element;
}

template <typename ElementType>
bool UnknownElement::Is() const {
    ConstCastVisitor_T<ElementType> visitor;
    imp_->AcceptConst(visitor);
    return visitor.element != nullptr;
}

}  // namespace json
