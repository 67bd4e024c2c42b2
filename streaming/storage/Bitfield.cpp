/*
 * Keeps bits in a byte array that several threads may read and change at once, and creates and
 * frees such arrays through a replaceable factory. Test, Set and Clear each reach one byte through
 * an atomic_ref, while the range calls go through FillRange, which writes whole bytes where it
 * can. Create stores in the record the function that frees its block, and Release calls it.
 */
#include "streaming/storage/Bitfield.h"

#include <atomic>
#include <bit>
#include <new>

#include "base/memory/Memory.h"

namespace Quillmar::Storage {

namespace {

std::atomic_ref<uint8_t> ByteOf(uint8_t* bytes, uint32_t bit) {
    return std::atomic_ref<uint8_t>(bytes[bit / 8]);
}

uint8_t MaskOf(uint32_t bit) {
    return static_cast<uint8_t>(1u << (bit % 8));
}

void FreeBlock(void* allocation) {
    Memory::Free(allocation);
}

LocalBitfieldFactory g_localFactory;
std::atomic<IBitfieldFactory*> g_factory{nullptr};

}  // namespace

bool Bitfield::Test(uint32_t bit) const {
    return (ByteOf(bytes, bit).load(std::memory_order_acquire) & MaskOf(bit)) != 0;
}

void Bitfield::Set(uint32_t bit) {
    ByteOf(bytes, bit).fetch_or(MaskOf(bit));
}

void Bitfield::Clear(uint32_t bit) {
    // The complement is computed as int, so the cast brings it back to one byte: bit 11 has mask
    // 0x08 and is ANDed with 0xF7.
    ByteOf(bytes, bit).fetch_and(static_cast<uint8_t>(~MaskOf(bit)));
}

void Bitfield::SetRange(uint32_t first, uint32_t last) {
    FillRange(first, last, true);
}

void Bitfield::ClearRange(uint32_t first, uint32_t last) {
    FillRange(first, last, false);
}

void Bitfield::FillRange(uint32_t first, uint32_t last, bool value) {
    for (uint32_t bit = first; bit <= last && bit < bitCount; ++bit) {
        // A whole byte is stored at once only if all eight of its bits lie in the range and below
        // bitCount, so no neighbour's bit is overwritten. For bits 3 to 17 of 20, bits 3-7 go
        // singly, byte 1 in one store, then bits 16 and 17 singly.
        if (bit % 8 == 0 && bit + 7 <= last && bit + 7 < bitCount) {
            std::atomic_ref<uint8_t>(bytes[bit / 8]).store(value ? 0xFF : 0);
            bit += 7;
        } else if (value) {
            Set(bit);
        } else {
            Clear(bit);
        }
    }
}

bool Bitfield::AllSet() const {
    const uint32_t whole = bitCount / 8;
    for (uint32_t i = 0; i < whole; ++i) {
        if (std::atomic_ref<uint8_t>(bytes[i]).load(std::memory_order_acquire) != 0xFF) {
            return false;
        }
    }
    // The last partial byte is tested bit by bit, since its unused high bits stay 0 and would fail
    // a comparison with 0xFF.
    for (uint32_t bit = whole * 8; bit < bitCount; ++bit) {
        if (!Test(bit)) return false;
    }
    return true;
}

uint32_t Bitfield::CountSet() const {
    uint32_t count = 0;
    const uint32_t whole = bitCount / 8;
    for (uint32_t i = 0; i < whole; ++i) {
        count += std::popcount(std::atomic_ref<uint8_t>(bytes[i]).load(std::memory_order_acquire));
    }
    for (uint32_t bit = whole * 8; bit < bitCount; ++bit) count += Test(bit) ? 1 : 0;
    return count;
}

Bitfield* LocalBitfieldFactory::Attach(const char*, uint32_t, Bitfield* bitfield) {
    return bitfield;
}

Bitfield* LocalBitfieldFactory::Create(uint32_t bitCount) {
    const uint32_t byteCount = BitfieldBytes(bitCount);
    void* block = nullptr;
    // The record and its bytes in one zeroed block; at least one byte so that an empty file's
    // bitfield still has an address.
    if (!Memory::Alloc(sizeof(Bitfield) + byteCount + 1, Memory::kAllocZero, &block, "Bitfield")) {
        return nullptr;
    }
    Bitfield* bitfield = new (block) Bitfield();
    bitfield->bytes = static_cast<uint8_t*>(block) + sizeof(Bitfield);
    bitfield->bitCount = bitCount;
    bitfield->byteCount = byteCount;
    bitfield->allocation = block;
    bitfield->releaser = &FreeBlock;
    return bitfield;
}

void LocalBitfieldFactory::Release(Bitfield* bitfield) {
    if (bitfield == nullptr) return;
    // Both fields are copied out first because the record lies inside the block that the releaser
    // frees.
    void* allocation = bitfield->allocation;
    auto* releaser = bitfield->releaser;
    bitfield->~Bitfield();
    if (releaser != nullptr) releaser(allocation);
}

IBitfieldFactory& GetBitfieldFactory() {
    // The acquire load pairs with the release store in SetBitfieldFactory, so a thread that sees
    // the pointer also sees the factory's construction.
    IBitfieldFactory* factory = g_factory.load(std::memory_order_acquire);
    return factory != nullptr ? *factory : g_localFactory;
}

void SetBitfieldFactory(IBitfieldFactory* factory) {
    g_factory.store(factory, std::memory_order_release);
}

}  // namespace Quillmar::Storage
