#pragma once
#include <cstdint>

// One bit per block of a partial file: bit i is in byte i / 8 at bit position i % 8. Bits are
// set and cleared with atomic byte operations, so readers may test bits while a writer changes
// others.
namespace Quillmar::Storage {

struct Bitfield {
    uint8_t* bytes = nullptr;
    uint32_t bitCount = 0;
    uint32_t byteCount = 0;  // (bitCount + 7) / 8
    void* allocation = nullptr;
    void (*releaser)(void* allocation) = nullptr;

    bool Test(uint32_t bit) const;
    void Set(uint32_t bit);
    void Clear(uint32_t bit);
    // Bits first..last, both included; both must be below bitCount.
    void SetRange(uint32_t first, uint32_t last);
    void ClearRange(uint32_t first, uint32_t last);
    // Every bit set (true for no bits).
    bool AllSet() const;
    uint32_t CountSet() const;

private:
    void FillRange(uint32_t first, uint32_t last, bool value);
};

// The bytes of a bitfield of that many bits.
inline uint32_t BitfieldBytes(uint32_t bitCount) {
    return static_cast<uint32_t>((uint64_t{bitCount} + 7) / 8);
}

// Where partial files get their bitfields.
class IBitfieldFactory {
public:
    virtual ~IBitfieldFactory() = default;
    // The bitfield the owner is to use for bits it was given (may return another, or none).
    virtual Bitfield* Attach(const char* ownerName, uint32_t bitCount, Bitfield* bitfield) = 0;
    // A new zeroed bitfield; none when memory cannot be had.
    virtual Bitfield* Create(uint32_t bitCount) = 0;
    // Frees the bitfield; nothing for none.
    virtual void Release(Bitfield* bitfield) = 0;
};

// Bitfields in this process's memory.
class LocalBitfieldFactory : public IBitfieldFactory {
public:
    Bitfield* Attach(const char* ownerName, uint32_t bitCount, Bitfield* bitfield) override;
    Bitfield* Create(uint32_t bitCount) override;
    void Release(Bitfield* bitfield) override;
};

// The process-wide factory: a LocalBitfieldFactory unless another was set.
IBitfieldFactory& GetBitfieldFactory();
// Null puts the local factory back. Not while partial files are open.
void SetBitfieldFactory(IBitfieldFactory* factory);

}  // namespace Quillmar::Storage
