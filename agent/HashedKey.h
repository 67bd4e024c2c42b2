#pragma once
#include <compare>
#include <cstdint>
#include <string>

namespace Agent {

// The key of the client's ordered maps (policies by name, game resources by uid). It is the
// text's case-folded FNV-1a 64 hash and nothing else: keys are ordered and compared by the
// hash as a signed 64-bit number, and the text is kept only for display. Two texts that differ
// in letter case are therefore the same key, and so are two texts whose hashes collide.
class HashedKey {
public:
    HashedKey() : HashedKey(std::string()) {}
    explicit HashedKey(std::string text);

    uint64_t Hash() const { return hash_; }
    const std::string& Text() const { return text_; }
    // Always 0; kept so the key has its full record.
    int32_t Extra() const { return extra_; }

    friend bool operator==(const HashedKey& a, const HashedKey& b) { return a.hash_ == b.hash_; }
    friend std::strong_ordering operator<=>(const HashedKey& a, const HashedKey& b) {
        return static_cast<int64_t>(a.hash_) <=> static_cast<int64_t>(b.hash_);
    }

private:
    uint64_t hash_;
    std::string text_;
    int32_t extra_ = 0;
};

}  // namespace Agent
