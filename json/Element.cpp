/*
 * Builds, copies, compares and releases the values of a JSON tree, and keeps object members in
 * order and findable by name. An element owns a heap-allocated holder, except that nulls share one
 * static holder, so a holder is compared with SharedNull() before it is deleted. Copying a
 * container clones the holder of each element in it, down to the leaves. New object members go
 * through Place, which keeps the list and the name index in step; Find uses the index if there is
 * one and walks the list otherwise.
 */
#include "json/Element.h"

namespace json {

UnknownElement::UnknownElement() : imp_(SharedNull()) {}

UnknownElement::UnknownElement(const UnknownElement& other) : imp_(other.imp_->Clone()) {}

UnknownElement::UnknownElement(UnknownElement&& other) noexcept : imp_(other.imp_) {
    // Otherwise both elements would own the same holder and delete it twice.
    other.imp_ = SharedNull();
}

UnknownElement::~UnknownElement() {
    if (imp_ != SharedNull()) delete imp_;
}

UnknownElement::UnknownElement(const Object& value) : imp_(new Imp_T<Object>(value)) {}
UnknownElement::UnknownElement(Object&& value) : imp_(new Imp_T<Object>(std::move(value))) {}
UnknownElement::UnknownElement(const Array& value) : imp_(new Imp_T<Array>(value)) {}
UnknownElement::UnknownElement(Array&& value) : imp_(new Imp_T<Array>(std::move(value))) {}
UnknownElement::UnknownElement(const Number& value) : imp_(new Imp_T<Number>(value)) {}
UnknownElement::UnknownElement(const Boolean& value) : imp_(new Imp_T<Boolean>(value)) {}
UnknownElement::UnknownElement(const String& value) : imp_(new Imp_T<String>(value)) {}
UnknownElement::UnknownElement(String&& value) : imp_(new Imp_T<String>(std::move(value))) {}
UnknownElement::UnknownElement(const Null&) : imp_(SharedNull()) {}

UnknownElement& UnknownElement::operator=(const UnknownElement& other) {
    if (this != &other) {
        // Clone first: when it throws, this element keeps its value.
        Imp* copy = other.imp_->Clone();
        // The other element may sit inside the tree deleted here; its value has already been
        // cloned.
        if (imp_ != SharedNull()) delete imp_;
        imp_ = copy;
    }
    return *this;
}

UnknownElement& UnknownElement::operator=(UnknownElement&& other) noexcept {
    std::swap(imp_, other.imp_);
    return *this;
}

void UnknownElement::Accept(Visitor& visitor) {
    imp_->Accept(visitor);
}

void UnknownElement::Accept(ConstVisitor& visitor) const {
    imp_->AcceptConst(visitor);
}

bool UnknownElement::operator==(const UnknownElement& other) const {
    return imp_->Compare(*other.imp_);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Below this many members a walk of the list is as quick as hashing the name.
constexpr size_t kIndexedSize = 16;

}  // namespace

Object::Object() = default;

Object::Object(const Object& other) : members_(other.members_) {
    // The other index holds iterators into the other list, so it cannot be copied; a new one is
    // built over the copied nodes.
    BuildIndexIfLarge();
}

// Moving a list keeps its nodes, so the index's views and iterators stay valid.
Object::Object(Object&& other) noexcept = default;

Object::~Object() = default;

Object& Object::operator=(const Object& other) {
    if (this != &other) {
        // Copying may throw, and does so before this object changes. The move assignment then
        // swaps, and the old members die with copy.
        Object copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Object& Object::operator=(Object&& other) noexcept {
    members_.swap(other.members_);
    index_.swap(other.index_);
    return *this;
}

Object::iterator Object::Find(std::string_view name) {
    if (index_ != nullptr) {
        auto found = index_->find(name);
        // A miss in the index has to become the list's end, which is what callers compare with.
        return found == index_->end() ? members_.end() : found->second;
    }
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->name == name) return it;
    }
    return members_.end();
}

Object::const_iterator Object::Find(std::string_view name) const {
    return const_cast<Object*>(this)->Find(name);
}

Object::iterator Object::Insert(const Member& member) {
    return Insert(Member(member), End());
}

Object::iterator Object::Insert(const Member& member, iterator where) {
    return Insert(Member(member), where);
}

Object::iterator Object::Insert(Member&& member) {
    return Insert(std::move(member), End());
}

Object::iterator Object::Insert(Member&& member, iterator where) {
    if (Find(member.name) != members_.end()) {
        throw Exception("Object member already exists: " + member.name);
    }
    return Place(std::move(member), where);
}

UnknownElement& Object::operator[](const std::string& name) {
    iterator it = Find(name);
    // Find has just shown that the name is free, so Place is called directly, without the second
    // lookup Insert would make.
    if (it == members_.end()) it = Place(Member(name), members_.end());
    return it->element;
}

bool Object::operator==(const Object& other) const {
    if (members_.size() != other.members_.size()) return false;
    // Order counts: {"a":1,"b":2} differs from {"b":2,"a":1}. The sizes are equal, so b needs no
    // end test of its own.
    for (auto a = members_.begin(), b = other.members_.begin(); a != members_.end(); ++a, ++b) {
        if (a->name != b->name || !(a->element == b->element)) return false;
    }
    return true;
}

// The name is known to be free.
Object::iterator Object::Place(Member&& member, iterator where) {
    // The name is const, so it is copied; the element, which may be a whole tree, is moved.
    iterator placed = members_.emplace(where, member.name, std::move(member.element));
    try {
        if (index_ != nullptr) {
            // The key views the name in the list node, not the one in member, which may die with
            // the caller's temporary.
            index_->emplace(placed->name, placed);
        } else {
            BuildIndexIfLarge();
        }
    } catch (...) {
        // A member missing from the index would be listed but not found, and its name could then
        // be inserted twice.
        members_.erase(placed);
        throw;
    }
    return placed;
}

void Object::BuildIndexIfLarge() {
    // 16 members still have no index; adding the 17th builds one that covers them all.
    if (members_.size() <= kIndexedSize) return;
    // Built aside, so if this throws index_ stays null. 17 members ask for at least 34 buckets,
    // which leaves room to grow before a rehash.
    auto index = std::make_unique<Index>(members_.size() * 2);
    for (auto it = members_.begin(); it != members_.end(); ++it) index->emplace(it->name, it);
    index_ = std::move(index);
}

// ---------------------------------------------------------------------------------------------

Array::iterator Array::PushBack(const UnknownElement& element) {
    elements_.push_back(element);
    // A later append invalidates deque iterators but not references, so hold on to a reference,
    // not this iterator.
    return std::prev(elements_.end());
}

Array::iterator Array::PushBack(UnknownElement&& element) {
    elements_.push_back(std::move(element));
    return std::prev(elements_.end());
}

}  // namespace json
