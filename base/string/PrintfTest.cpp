/*
 * Checks Printf and FormatBuffer in two ways: against fixed tables of formats and expected texts,
 * and against glibc's snprintf on random formats. The fixed tests mostly go through Format, which
 * supplies a large buffer and checks the terminator; those about small buffers and refusals call
 * Printf directly. For the random part, Generator builds two spellings of one format side by side,
 * AddConversion finds the type of the argument, and CompareWithGlibc formats both and compares the
 * text whole and then cut. One seeded generator makes the random choices, so adding or removing a
 * call to it shifts the cases that come after.
 */
#include "base/string/Printf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Quillmar::String {
namespace {

// Needs more than 32 bits, so a conversion that took only the low half would print 456789ab in
// hexadecimal and fail.
constexpr long long kWide = 0x123456789ab;

// Formats into a buffer filled with 'x', so that a missing terminator or a wrong length shows.
template <class... A>
std::string Format(const char* format, A... args) {
    char buffer[512];
    std::memset(buffer, 'x', sizeof buffer);
    const size_t n = Printf(buffer, sizeof buffer, format, args...);
    EXPECT_EQ(buffer[n], '\0') << format;
    // Built from the returned length, not up to the first NUL, so a count that is too large brings
    // the NUL or the filler into the comparison.
    return std::string(buffer, n);
}

TEST(Printf, Positions) {
    EXPECT_EQ(Format("%2$s %1$s", "a", "b"), "b a");
    EXPECT_EQ(Format("%1$s%1$s", "ab"), "abab");
    EXPECT_EQ(Format("%lld|%I64d|%I64x|%llX", kWide, kWide, kWide, kWide),
              "1250999896491|1250999896491|123456789ab|123456789AB");
    // The format names the 64-bit argument first although it is passed second, so each value must
    // be fetched in argument order with the type its own conversion gives.
    EXPECT_EQ(Format("%2$lld %1$d", -1, -kWide), "-1250999896491 -1");
    // With plain int-sized arguments the capital letters print as d, o, u and p do: 8 is 10 in
    // octal, and a null pointer gives the text glibc uses.
    EXPECT_EQ(Format("%D %O %U %P", -5, 8, 7u, nullptr), "-5 10 7 (nil)");
    EXPECT_EQ(Format("%c%c", 'o', 'k'), "ok");
    // A null string prints as six characters, so the width of 5 adds no padding.
    EXPECT_EQ(Format("%s|%.1s|%5s", nullptr, "ab", nullptr), "(null)|a|(null)");
    EXPECT_EQ(Format("100%% of %1$d%%", 5), "100% of 5%");
    // Neither value has a positive counterpart in its type, so a conversion that simply negated
    // the signed number would overflow.
    EXPECT_EQ(Format("%d %lld", -2147483647 - 1, -9223372036854775807LL - 1),
              "-2147483648 -9223372036854775808");
}

// Plain conversions continue after the last argument taken, positional or not.
TEST(Printf, MixesPlainAndPositional) {
    struct Case {
        const char* format;
        const char* expected;
    };
    // In the first case the plain conversion takes argument 1, the position takes 1 again, and the
    // next plain one goes on with 2, giving "a a b". In the fourth, position 2 is followed by a
    // plain conversion for 3. The last case shows that %% takes no argument and does not move the
    // count.
    for (const Case& c : {Case{"%s %1$s %s", "a a b"},
                          {"%3$s %1$s %s", "c a b"},
                          {"%s %s %1$s", "a b a"},
                          {"%2$s %s %1$s", "b c a"},
                          {"%2$s %1$s %s", "b a b"},
                          {"%%%3$s%% %1$s %s %s", "%c% a b c"}}) {
        EXPECT_EQ(Format(c.format, "a", "b", "c"), c.expected) << c.format;
    }
    // The same rule with mixed types: after position 1 the plain %.1f takes argument 2, the
    // double, although argument 3 was named earlier.
    EXPECT_EQ(Format("%3$s %1$d %.1f %4$d", 7, 2.5, "s", 9), "s 7 2.5 9");
}

// What comes before the position is dropped, flags included; what follows it is kept.
TEST(Printf, DropsFlagsBeforePosition) {
    // The minus comes before the position and is lost while the 5 after it stays, so 42 is aligned
    // to the right. In the next check the minus follows the position and aligns to the left.
    EXPECT_EQ(Format("[%-1$5d]", 42), "[   42]");
    EXPECT_EQ(Format("[%1$-5d]", 42), "[42   ]");
    EXPECT_EQ(Format("[%+08.1$d]", 5), "[5]");
    // Both conversions print 255, but only the second has its # after the position and so gets the
    // 0x prefix.
    EXPECT_EQ(Format("[%#1$x %1$#x]", 255), "[ff 0xff]");
}

// Every refusal writes an empty text and reads no argument (the arguments given would be
// read wrongly, or not exist).
TEST(Printf, RefusesBadFormats) {
    const std::string tooLong = "%" + std::string(61, '0') + "5d";  // 64 characters
    // One character shorter, 63 in all, is still accepted: the repeated zeros act as one flag, and
    // width 5 pads 7 to 00007.
    const std::string justFits = "%" + std::string(60, '0') + "5d";
    EXPECT_EQ(Format(justFits.c_str(), 7), "00007");

    std::string hundredPercents;
    // Gives 65 conversions, one above the limit, since %% counts as a conversion even though it
    // takes no argument.
    for (int i = 0; i < 65; ++i) hundredPercents += "%%";

    // The first entries use one argument as two types, or name a position while a lower one stays
    // unnamed. A variable argument list can't be walked past an argument of unknown type, so such
    // a gap refuses the format. "%lld %1$d" conflicts as well, because argument 1 would be both 64
    // and 32 bits wide. The other entries cover lengths, conversions and orders that are not
    // accepted, and formats that end too early.
    for (const char* format : {"%1$d %1$s",
                               "%2$s",
                               "%1$d %3$d",
                               "%ld",
                               "%lu",
                               "%lf",
                               "%hd",
                               "%hhd",
                               "%Lf",
                               "%zu",
                               "%jd",
                               "%qd",
                               "%*d",
                               "%.*d",
                               "%n",
                               "%S",
                               "%C",
                               "%lc",
                               "%ls",
                               "%$d",
                               "%0$d",
                               "%1$2$d",
                               "%65$d",
                               "%64$d",
                               "%s %64$s",
                               "%lld %1$d",
                               "%I32d",
                               "%I6d",
                               "%Id",
                               "%lllf",
                               "%llc",
                               "%lls",
                               "%I64f",
                               "%llp",
                               "%ll5d",
                               "%5",
                               "%",
                               "%1$",
                               "%k",
                               "%a",
                               "%'d",
                               "%5%",
                               "%1$%",
                               "ok %s then %y",
                               tooLong.c_str(),
                               hundredPercents.c_str()}) {
        char buffer[64];
        // With the filler in place, a NUL at index 0 can only have been written by Printf.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(Printf(buffer, sizeof buffer, format, 1, "s", 2.0), 0u) << format;
        EXPECT_EQ(buffer[0], '\0') << format;
    }
}

// Pins both limits at their edge: 64 conversions and 64 arguments work, and one more conversion
// gives an empty text.
TEST(Printf, SixtyFourConversionsAndArguments) {
    std::string same, percents;
    for (int i = 0; i < 64; ++i) same += "%1$d", percents += "%%";
    EXPECT_EQ(Format(same.c_str(), 1), std::string(64, '1'));
    EXPECT_EQ(Format(percents.c_str()), std::string(64, '%'));
    // The 65th conversion only names argument 1 again, so this refusal comes from the number of
    // conversions, not of arguments.
    EXPECT_EQ(Format((same + "%1$d").c_str(), 1), "");

    // Every argument named once, in reverse order.
    std::string reversed, expected;
    // The first conversion names argument 64, so the types of all the arguments before it must be
    // known from the rest of the format before a value can be printed.
    for (int a = 64; a >= 1; --a) {
        reversed += "%" + std::to_string(a) + "$d,";
        expected += std::to_string(a) + ",";
    }
// Spell out the arguments 1 to 64, since a variable argument list can't be filled by a loop;
// ARGS8(8), for example, gives 9 to 16.
#define ARGS8(b) b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8
#define ARGS64 ARGS8(0), ARGS8(8), ARGS8(16), ARGS8(24), ARGS8(32), ARGS8(40), ARGS8(48), ARGS8(56)
    EXPECT_EQ(Format(reversed.c_str(), ARGS64), expected);
    std::string plain;
    for (int i = 0; i < 64; ++i) plain += "%d";
    // The numbers 1 to 9 take one character each and 10 to 64 take two: 9 + 110 = 119.
    EXPECT_EQ(Format(plain.c_str(), ARGS64).size(), 9u + 55u * 2u);
    EXPECT_EQ(Format((plain + "%d").c_str(), ARGS64), "");
#undef ARGS64
#undef ARGS8
}

TEST(Printf, CutsAtSizeMinusOne) {
    struct Case {
        size_t size;
        const char* format;
        const char* expected;
    };
    // Each case gets the same two arguments, "12345" and -123. "%.0s" uses up the string without
    // printing it, so the cut falls inside the number: "%5d!" makes " -123!" and size 4 keeps "
    // -1". In hexadecimal -123 begins with a run of f, hence "fff". Size 1 has room for the
    // terminator alone.
    for (const Case& c : {Case{4, "%s", "123"},
                          {4, "abcdef", "abc"},
                          {4, "a%sb", "a12"},
                          {4, "%.0s%d", "-12"},
                          {4, "%.0s%x", "fff"},
                          {4, "%.0s%5d!", " -1"},
                          {4, "ab%%%%", "ab%"},
                          {2, "%s", "1"},
                          {1, "%s", ""}}) {
        char buffer[8];
        std::memset(buffer, 'x', sizeof buffer);
        // The result is the length of the text kept, not the length the full text would have had,
        // as snprintf reports it.
        const size_t n = Printf(buffer, c.size, c.format, "12345", -123);
        EXPECT_EQ(std::string(buffer, n), c.expected) << c.format;
        EXPECT_EQ(buffer[n], '\0') << c.format;
        // The byte just past the given size must keep its filler. The largest size is 4, so the
        // index stays inside the array of 8.
        EXPECT_EQ(buffer[c.size], 'x') << c.format;
    }
}

TEST(Printf, NullArgumentsAndFormatBuffer) {
    char buffer[8] = "keep";
    EXPECT_EQ(Printf(nullptr, 8, "abc"), 0u);
    // With size 0 there is no room even for a terminator, so the old text must survive; a null
    // format with room available empties the buffer instead.
    EXPECT_EQ(Printf(buffer, 0, "abc"), 0u);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(Printf(buffer, sizeof buffer, nullptr), 0u);
    EXPECT_STREQ(buffer, "");

    char big[kFormatBufferSize];
    // The longest text that fits, one byte being left for the terminator.
    const std::string fits(kFormatBufferSize - 1, 'f');
    EXPECT_EQ(FormatBuffer(big, "%s", fits.c_str()), big);
    EXPECT_EQ(std::string(big), fits);
    const std::string longer(2000, 'y');
    // The "z" takes one of the kFormatBufferSize - 1 characters, which leaves kFormatBufferSize -
    // 2 for the second string. The 2000 must stay above that number, or nothing is cut here.
    EXPECT_EQ(std::string(FormatBuffer(big, "%s%s", "z", longer.c_str())),
              "z" + longer.substr(0, kFormatBufferSize - 2));
}

// Differential test against glibc, which handles formats that are all positional or all plain.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    // Both ends are included, and lo must not be above hi.
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // Int gives 0 to 99, so 20 is met by the 20 values 0 to 19, 0 never and 100 always.
    bool Chance(int percent) { return Int(0, 99) < percent; }
    // items must not be empty, as the range would then run from 0 to -1. The result refers into
    // items, so a caller that passes a temporary has to copy the element within the same
    // statement.
    template <class T>
    const T& Pick(const std::vector<T>& items) {
        return items[size_t(Int(0, int(items.size()) - 1))];
    }

    // One conversion for an argument of type T, as we spell it and as glibc does.
    template <class T>
    void Conversion(int position, std::string& ours, std::string& theirs) {
        // Position 0 stands for a plain conversion.
        std::string head = position > 0 ? "%" + std::to_string(position) + "$" : "%";
        std::string options;
        if (Chance(60)) {
            // Up to three flags, repeats allowed. The width below starts at 1, because a leading 0
            // would be read as a flag.
            for (int n = Int(0, 3); n > 0; --n) options += " #+-0"[Int(0, 4)];
            if (Chance(50)) options += std::to_string(Int(1, 20));
        }
        char conversion;
        std::string mark, theirMark;
        // The type of the argument limits the letters to those that read it correctly. Any type
        // not listed falls to the last branch and is printed as a pointer, so a new argument type
        // needs a branch of its own.
        if constexpr (std::is_same_v<T, int>) {
            conversion = "diouxXc"[Int(0, 6)];
        } else if constexpr (std::is_same_v<T, long long>) {
            const char* all = "diouxXDOU";
            conversion = all[Int(0, 8)];
            // Ours accepts both spellings of the 64-bit length. glibc does not read I64 as a
            // length, so its format has ll in either case.
            mark = Chance(50) ? "ll" : "I64";
            theirMark = "ll";
        } else if constexpr (std::is_same_v<T, double>) {
            conversion = "efgEFG"[Int(0, 5)];
        } else if constexpr (std::is_same_v<T, const char*>) {
            conversion = 's';
        } else {
            conversion = Chance(50) ? 'p' : 'P';
        }
        // C leaves a precision on c and p undefined, so glibc's output would be no reference
        // there.
        if (conversion != 'c' && conversion != 'p' && conversion != 'P' && Chance(40)) {
            options += "." + std::to_string(Int(0, 12));
        }
        // D, O, U and P go to glibc as their small letters. X, E, F and G have a meaning of their
        // own in C and pass unchanged.
        const char theirConversion = conversion == 'D'   ? 'd'
                                     : conversion == 'O' ? 'o'
                                     : conversion == 'U' ? 'u'
                                     : conversion == 'P' ? 'p'
                                                         : conversion;
        ours += head + options + mark + conversion;
        theirs += head + options + theirMark + theirConversion;
    }

    void Literal(std::string& ours, std::string& theirs) {
        // Two of the seven pieces are empty, so conversions often touch. "%%" counts towards the
        // limit of 64, which stays far off: nine arguments and three repeats make 12 conversions
        // with 13 pieces around them, 25 at most.
        static const std::vector<std::string> pieces = {"", "", " ", "ab", "-", "%%", "[x]"};
        const std::string& piece = Pick(pieces);
        ours += piece;
        theirs += piece;
    }

    // Returned by reference so that outside draws advance the same sequence; a copy would hand out
    // the same numbers again.
    std::mt19937& Rng() { return rng_; }

private:
    std::mt19937 rng_;
};

// Turns a run-time argument number into a compile-time type: the fold goes through the indices,
// and only the one equal to argument - 1 calls Conversion. With the types int and const char*,
// argument 2 matches I = 1 and selects const char*.
template <class Tuple, size_t... I>
void AddConversion(Generator& gen, int argument, bool positional, std::string& ours,
                   std::string& theirs, std::index_sequence<I...>) {
    // Dispatches on the type of the argument at index argument - 1.
    ((I + 1 == size_t(argument)
          ? gen.Conversion<std::tuple_element_t<I, Tuple>>(positional ? argument : 0, ours, theirs)
          : void()),
     ...);
}

template <class... A>
void CompareWithGlibc(Generator& gen, int cases, A... args) {
    using Tuple = std::tuple<A...>;
    constexpr int count = int(sizeof...(A));
    for (int i = 0; i < cases; ++i) {
        const bool positional = gen.Chance(75);
        // Arguments above highest are passed but not named, which C allows for arguments left over
        // at the end.
        const int highest = gen.Int(1, count);
        std::vector<int> order;
        // Each argument up to highest appears at least once, so no position is skipped. Without
        // positions the order must stay ascending, because the n-th plain conversion reads the
        // n-th argument; repeats and shuffling are therefore for positional formats only.
        for (int a = 1; a <= highest; ++a) order.push_back(a);
        if (positional) {
            for (int extra = gen.Int(0, 3); extra > 0; --extra)
                order.push_back(gen.Int(1, highest));
            std::shuffle(order.begin(), order.end(), gen.Rng());
        }
        std::string ours, theirs;
        for (int argument : order) {
            gen.Literal(ours, theirs);
            AddConversion<Tuple>(gen, argument, positional, ours, theirs,
                                 std::index_sequence_for<A...>{});
        }
        gen.Literal(ours, theirs);

        char expected[1024];
        const int length = std::snprintf(expected, sizeof expected, theirs.c_str(), args...);
        // A failed ASSERT leaves only this function, so the test goes on with its next call.
        ASSERT_GE(length, 0) << theirs;
        // Makes sure the expected text is whole, since snprintf reports the full length even when
        // it cuts.
        ASSERT_LT(length, int(sizeof expected)) << theirs;

        char buffer[1024];
        size_t n = Printf(buffer, sizeof buffer, ours.c_str(), args...);
        ASSERT_EQ(std::string(buffer, n), std::string(expected, size_t(length))) << ours;
        ASSERT_EQ(buffer[n], '\0') << ours;

        // Runs from room for the terminator alone to an exact fit, so the kept length is size - 1
        // in each case. With a length of 10 and size 4, three characters remain.
        const size_t size = size_t(gen.Int(1, length + 1));
        // Clears what the first run left, so that its text can't pass for the result of the
        // second.
        std::memset(buffer, 'x', sizeof buffer);
        n = Printf(buffer, size, ours.c_str(), args...);
        ASSERT_EQ(n, size - 1) << ours << " into " << size;
        ASSERT_EQ(std::string(buffer, n), std::string(expected, n)) << ours << " into " << size;
        ASSERT_EQ(buffer[n], '\0') << ours << " into " << size;
    }
}

TEST(PrintfDifferential, MatchesGlibc) {
    Generator gen(20261218);
    int local = 0;
    const void* pointer = &local;
    const char* nothing = nullptr;
    const std::vector<double> special = {0.0, -0.0, 1e300, -2e-300, HUGE_VAL, -HUGE_VAL, NAN};
    for (int round = 0; round < 100; ++round) {
        // The largest product is 100000 * 20000 = 2000000000, which still fits an int.
        const int i = gen.Int(-100000, 100000) * (gen.Chance(20) ? 20000 : 1);
        // Shifting 32 random bits by 0 to 32 places gives values of many widths, and is done
        // unsigned so that no sign bit is involved. XOR with a negative number flips the upper
        // bits and so changes the sign.
        const long long ll =
            (long long)((unsigned long long)gen.Rng()() << gen.Int(0, 32)) ^ gen.Int(-9, 9);
        // Scales an integer by a power of two, which a double holds exactly, from tiny fractions
        // to large numbers; one draw in ten takes a zero, an extreme value, an infinity or NaN.
        const double d = gen.Chance(10) ? gen.Pick(special)
                                        : std::ldexp(gen.Int(-99999, 99999), gen.Int(-40, 40));
        // The vector ends with this statement, but the pointer is copied out and the literals live
        // on.
        const char* s = gen.Pick(std::vector<const char*>{"", "a", "text", "hello, world"});
        // The cast matters: a bare 'q' would be deduced as char, and Conversion would treat it as
        // a pointer. The null string tries the replacement text under random widths and
        // precisions. The second call has fewer arguments in another order, so the types sit at
        // other positions.
        CompareWithGlibc(gen, 50, i, s, d, ll, pointer, int('q'), -d, nothing, -ll);
        CompareWithGlibc(gen, 50, pointer, ll, s, i, d);
    }
}

}  // namespace
}  // namespace Quillmar::String
