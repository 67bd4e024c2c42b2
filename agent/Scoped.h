#pragma once
#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/lock/RefCounted.h"

namespace Agent {

// An owning holder of an intrusively counted object. An object starts with no references, so
// the first holder gives it its first one and the last holder to let go deletes it. A null
// holder is legal everywhere and means "no object".
//
// Copies take their reference before the old object is released, so assigning a holder to
// itself, or to a holder whose object is kept alive only by this one, never frees the object
// in between. Holders may be copied on any thread; the object itself is not made thread-safe.
template <typename T>
class Scoped {
public:
    Scoped() = default;
    Scoped(std::nullptr_t) {}
    // Adds a reference: Scoped<T>(new T) is the usual way to create an object.
    Scoped(T* object) : object_(object) { AddRef(object_); }
    Scoped(const Scoped& other) : object_(other.object_) { AddRef(object_); }
    Scoped(Scoped&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    template <typename U>
        requires std::is_convertible_v<U*, T*>
    Scoped(const Scoped<U>& other) : object_(other.Get()) {
        AddRef(object_);
    }

    ~Scoped() { Release(object_); }

    Scoped& operator=(const Scoped& other) {
        Reset(other.object_);
        return *this;
    }
    Scoped& operator=(Scoped&& other) noexcept {
        if (this != &other) {
            T* old = std::exchange(object_, std::exchange(other.object_, nullptr));
            Release(old);
        }
        return *this;
    }
    Scoped& operator=(T* object) {
        Reset(object);
        return *this;
    }
    Scoped& operator=(std::nullptr_t) {
        Reset();
        return *this;
    }

    // Holds object (may be null) in place of the current one.
    void Reset(T* object = nullptr) {
        AddRef(object);
        T* old = std::exchange(object_, object);
        Release(old);
    }

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

    friend bool operator==(const Scoped& a, const Scoped& b) { return a.object_ == b.object_; }
    // Without this a raw pointer would be compared through a temporary holder, which deletes an
    // object that nobody held yet.
    friend bool operator==(const Scoped& a, const T* b) { return a.object_ == b; }
    friend bool operator==(const Scoped& a, std::nullptr_t) { return a.object_ == nullptr; }

private:
    static void AddRef(T* object) {
        static_assert(std::is_base_of_v<Quillmar::Lock::RefCounted, T>,
                      "Scoped holds only reference-counted objects");
        if (object != nullptr) object->AddRef();
    }
    static void Release(T* object) {
        if (object != nullptr) object->Release();
    }

    T* object_ = nullptr;
};

}  // namespace Agent
