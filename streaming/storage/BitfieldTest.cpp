/*
 * Checks the bitfield's range edges, its atomic writes from several threads and the swapping of
 * the process factory. Bitfields are made through whichever factory is current, and Owned releases
 * them at scope end. Results are compared as hex text of the raw bytes, so a stray bit outside the
 * range shows up as well.
 */
#include "streaming/storage/Bitfield.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace Quillmar::Storage {
namespace {

struct Owned {
    explicit Owned(uint32_t bits) : bitfield(GetBitfieldFactory().Create(bits)) {}
    ~Owned() { GetBitfieldFactory().Release(bitfield); }
    Bitfield* bitfield;
};

// Bytes print in memory order, high digit first, so bit 0 shows in the second character: bits 0 to
// 2 give "07", and bit 19 of 20 gives "000008".
std::string Hex(const Bitfield& bitfield) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint32_t i = 0; i < bitfield.byteCount; ++i) {
        text += digits[bitfield.bytes[i] >> 4];
        text += digits[bitfield.bytes[i] & 15];
    }
    return text;
}

// The rows cover a range inside one byte, one crossing bytes, whole bytes, and one whose end, 40,
// lies past the 20 bits and is cut off there.
TEST(Bitfield, RangesTouchOnlyTheirOwnBits) {
    struct Case {
        uint32_t bits;
        uint32_t first, last;
        const char* set;      // after SetRange on an empty bitfield
        const char* cleared;  // after ClearRange on a full one
    };
    for (const Case& c : {Case{3, 0, 2, "07", "00"},
                          {3, 1, 1, "02", "05"},
                          {20, 3, 17, "f8ff03", "07000c"},
                          {16, 0, 15, "ffff", "0000"},
                          {16, 8, 15, "00ff", "ff00"},
                          {20, 19, 40, "000008", "ffff07"}}) {
        Owned empty(c.bits), full(c.bits);
        ASSERT_NE(empty.bitfield, nullptr);
        EXPECT_EQ(empty.bitfield->byteCount, (c.bits + 7) / 8);
        empty.bitfield->SetRange(c.first, c.last);
        EXPECT_EQ(Hex(*empty.bitfield), c.set) << c.bits << " " << c.first << "-" << c.last;
        full.bitfield->SetRange(0, c.bits - 1);
        EXPECT_TRUE(full.bitfield->AllSet());
        EXPECT_EQ(full.bitfield->CountSet(), c.bits);
        full.bitfield->ClearRange(c.first, c.last);
        EXPECT_EQ(Hex(*full.bitfield), c.cleared) << c.bits << " " << c.first << "-" << c.last;
        EXPECT_EQ(full.bitfield->AllSet(), c.first >= c.bits);
    }
    // Zero bits are checked apart from the table, where bits - 1 would wrap around.
    Owned none(0);
    ASSERT_NE(none.bitfield, nullptr);
    EXPECT_TRUE(none.bitfield->AllSet());
    EXPECT_EQ(none.bitfield->CountSet(), 0u);
}

// Neighbouring bits share a byte; setting them from several threads loses none.
TEST(Bitfield, ConcurrentWritersOfOneByteLoseNoBit) {
    Owned owned(8 * 64);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; ++t) {
        threads.emplace_back([&owned, t] {
            // Thread t sets bit t of each byte, so all eight threads meet on the same 64 bytes. A
            // plain read-modify-write could drop a neighbour's bit and leave AllSet false.
            for (uint32_t byte = 0; byte < 64; ++byte) owned.bitfield->Set(byte * 8 + t);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(owned.bitfield->AllSet());
}

// Records Attach calls and passes them on; Create and Release are the local factory's own.
class CountingFactory : public LocalBitfieldFactory {
public:
    Bitfield* Attach(const char* owner, uint32_t bits, Bitfield* bitfield) override {
        ++attached;
        lastOwner = owner;
        return LocalBitfieldFactory::Attach(owner, bits, bitfield);
    }
    int attached = 0;
    std::string lastOwner;
};

TEST(BitfieldFactory, TheProcessFactoryCanBeReplacedAndPutBack) {
    CountingFactory counting;
    SetBitfieldFactory(&counting);
    EXPECT_EQ(&GetBitfieldFactory(), &counting);
    Bitfield* bitfield = GetBitfieldFactory().Create(9);
    EXPECT_EQ(GetBitfieldFactory().Attach("owner", 9, bitfield), bitfield);
    EXPECT_EQ(counting.attached, 1);
    GetBitfieldFactory().Release(bitfield);
    // The factory lives on this test's stack, so it must be uninstalled before the test returns.
    SetBitfieldFactory(nullptr);
    EXPECT_NE(&GetBitfieldFactory(), &counting);
}

}  // namespace
}  // namespace Quillmar::Storage
