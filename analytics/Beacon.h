#pragma once
#include <cstdint>

namespace vlx::analytics {

// The 48-bit linear congruential generator of the rand48 family, seeded as srand48 seeds it:
// the same stream of 31-bit numbers as lrand48.
class Rand48 {
public:
    explicit Rand48(uint32_t seed) : state_((uint64_t{seed} << 16) | 0x330E) {}

    uint32_t operator()() {
        state_ = (state_ * 0x5DEECE66Dull + 11) & ((uint64_t{1} << 48) - 1);
        return static_cast<uint32_t>(state_ >> 17);
    }

private:
    uint64_t state_;
};

// One number over the whole 64-bit range from three successive 31-bit outputs, as a uniform
// distribution over that range assembles it.
inline uint64_t DrawUniform64(Rand48& generator) {
    const uint64_t x0 = generator();
    const uint64_t x1 = generator();
    const uint64_t x2 = generator();
    return x0 + (x1 << 31) + ((x2 >> 29) << 62);
}

}  // namespace vlx::analytics
