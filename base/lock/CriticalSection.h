#pragma once
#include <mutex>

namespace Quillmar::Lock {

// A re-entrant lock: the owning thread may enter it again, and must leave it as often.
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }
    bool TryEnter() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

// Enters the section without waiting; the section when it was entered, null when another
// thread holds it.
CriticalSection* TryEnterCriticalSection(CriticalSection* section);

// Holds a section for the lifetime of the guard.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection* section) : section_(section) { section_->Enter(); }
    explicit CriticalSectionLock(CriticalSection& section) : CriticalSectionLock(&section) {}
    ~CriticalSectionLock() { section_->Leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection* section_;
};

// Counts the holders of a shared counter; Value() is the count just after this guard's
// increment, so 1 means the holder is alone inside (a re-entrance guard).
class ScopedCounter {
public:
    explicit ScopedCounter(int32_t* counter);
    ~ScopedCounter();
    ScopedCounter(const ScopedCounter&) = delete;
    ScopedCounter& operator=(const ScopedCounter&) = delete;
    int32_t Value() const { return value_; }

private:
    int32_t* counter_;
    int32_t value_;
};

}  // namespace Quillmar::Lock
