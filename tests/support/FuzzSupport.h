#pragma once
// What the fuzz targets share: a check that stops the run where a promise breaks, and a
// reader that deals the input out in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

// Stops the run with the broken promise named, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                             \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            std::fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__,       \
                         #condition);                                                     \
            __builtin_trap();                                                             \
        }                                                                                 \
    } while (false)

namespace fuzz {

// Takes the input front to back; reads past the end give zeros and empty text, so a short
// input still makes a whole call.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

    size_t Left() const { return size_ - position_; }

    uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
    uint16_t Word() { return uint16_t(Byte() | Byte() << 8); }
    uint32_t Dword() { return uint32_t(Word()) | uint32_t(Word()) << 16; }

    // Up to the next separator byte (which is skipped), or everything left.
    std::string_view Until(uint8_t separator) {
        if (Left() == 0) return {};
        const auto* begin = reinterpret_cast<const char*>(data_ + position_);
        const void* found = std::memchr(begin, separator, Left());
        const size_t length =
            found != nullptr ? size_t(static_cast<const char*>(found) - begin) : Left();
        position_ += length + (found != nullptr ? 1 : 0);
        return {begin, length};
    }
    std::string_view Rest() { return Take(Left()); }
    std::string_view Take(size_t count) {
        if (count > Left()) count = Left();
        if (count == 0) return {};
        const auto* begin = reinterpret_cast<const char*>(data_ + position_);
        position_ += count;
        return {begin, count};
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

}  // namespace fuzz
