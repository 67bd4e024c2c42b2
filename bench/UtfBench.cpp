// UTF-8 <-> UTF-16 conversion against glibc iconv, on about 1 MiB of text.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/string/Utf.h"

namespace {

using namespace Quillmar::String;

constexpr size_t kTextBytes = 1 << 20;

// Mostly ASCII words, with one 2-, 3- or 4-byte character in about every tenth word.
const std::string& MixedText() {
    static const std::string text = [] {
        const char* const others[] = {"\xC3\xA9", "\xC3\x9F", "\xE2\x82\xAC", "\xE4\xB8\xAD",
                                      "\xF0\x9F\x98\x80"};
        // The seed is fixed, so each run builds the same text and results can be compared between
        // runs.
        std::mt19937 rng(7);
        std::string t;
        // The size is tested only before a word is added, so the text can end a few bytes over:
        // from 1048575 bytes, a last word of 9 letters, a 4-byte character and a space give
        // 1048589.
        while (t.size() < kTextBytes) {
            t.append(1 + rng() % 9, char('a' + rng() % 26));
            if (rng() % 10 == 0) t += others[rng() % 5];
            t += ' ';
        }
        return t;
    }();
    return text;
}

const std::string& AsciiText() {
    static const std::string text = [] {
        std::mt19937 rng(7);
        std::string t;
        while (t.size() < kTextBytes) t += char(rng() % 10 == 0 ? ' ' : 'a' + rng() % 26);
        return t;
    }();
    return text;
}

const std::u16string& MixedWide() {
    static const std::u16string wide = [] {
        const std::string& utf8 = MixedText();
        // UTF-16 never needs more units than UTF-8 needs bytes: 1, 2 or 3 bytes become one unit,
        // and 4 bytes become two. One more unit leaves room for the terminator.
        std::u16string w(utf8.size() + 1, u'\0');
        Utf8ToUtf16(w.size(), utf8.c_str(), w.data());
        // The buffer was sized for the worst case. The text holds no zero character, so the first
        // one marks the end and the unused tail is cut off.
        w.resize(std::char_traits<char16_t>::length(w.c_str()));
        return w;
    }();
    return wide;
}

void Utf8ToUtf16Ours(benchmark::State& state, const std::string& text) {
    std::vector<char16_t> dst(text.size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Utf8ToUtf16(dst.size(), text.c_str(), dst.data()));
        // Makes the compiler assume that memory is read here, so the writes to dst cannot be
        // dropped as unused.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// Leaves the byte count to the callers, because size is in UTF-16 bytes on the way back while both
// directions report UTF-8 bytes.
void IconvPeer(benchmark::State& state, const char* to, const char* from, const void* data,
               size_t size, size_t outSize) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    std::vector<char> dst(outSize);
    for (auto _ : state) {
        // Puts the descriptor back in its initial state, since one descriptor serves all rounds.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv moves both pointers and lowers both counts as it converts, so all four are set
        // afresh each round.
        char* in = const_cast<char*>(static_cast<const char*>(data));
        size_t inLeft = size;
        char* out = dst.data();
        size_t outLeft = dst.size();
        benchmark::DoNotOptimize(iconv(cd, &in, &inLeft, &out, &outLeft));
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
}

void BM_Utf8ToUtf16_Ours(benchmark::State& state) {
    Utf8ToUtf16Ours(state, MixedText());
}
void BM_Utf8ToUtf16_Peer(benchmark::State& state) {
    const std::string& text = MixedText();
    // Naming the byte order keeps iconv from writing a byte order mark, which plain UTF-16 would
    // add.
    IconvPeer(state, "UTF-16LE", "UTF-8", text.data(), text.size(), text.size() * 2 + 2);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_Utf8ToUtf16Ascii_Ours(benchmark::State& state) {
    Utf8ToUtf16Ours(state, AsciiText());
}
void BM_Utf8ToUtf16Ascii_Peer(benchmark::State& state) {
    const std::string& text = AsciiText();
    IconvPeer(state, "UTF-16LE", "UTF-8", text.data(), text.size(), text.size() * 2 + 2);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The way back, measured in UTF-8 bytes produced so both directions read alike.
void BM_Utf16ToUtf8_Ours(benchmark::State& state) {
    const std::u16string& wide = MixedWide();
    std::vector<char> dst(MixedText().size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Utf16ToUtf8(-1, dst.data(), dst.size(), wide.c_str(), nullptr));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MixedText().size()));
}
void BM_Utf16ToUtf8_Peer(benchmark::State& state) {
    const std::u16string& wide = MixedWide();
    IconvPeer(state, "UTF-8", "UTF-16LE", wide.data(), wide.size() * 2, MixedText().size() + 1);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MixedText().size()));
}

BENCHMARK(BM_Utf8ToUtf16_Ours);
BENCHMARK(BM_Utf8ToUtf16_Peer);
BENCHMARK(BM_Utf8ToUtf16Ascii_Ours);
BENCHMARK(BM_Utf8ToUtf16Ascii_Peer);
BENCHMARK(BM_Utf16ToUtf8_Ours);
BENCHMARK(BM_Utf16ToUtf8_Peer);

}  // namespace
