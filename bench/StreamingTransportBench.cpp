// The transport's digest check: VerifyMd5Pieces over 64 MiB stored with a digest after every
// 16 KiB piece (check and strip) against OpenSSL's MD5 of each piece of the same data.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "base/hash/Md5.h"
#include "base/string/Hex.h"
#include "streaming/Transport.h"

namespace {

constexpr size_t kDataSize = size_t(64) << 20;
constexpr int32_t kPiece = 16384;

const std::string& Data() {
    static const std::string data = [] {
        std::string bytes(kDataSize, '\0');
        // The xorshift state must not start at zero, because zero maps to itself and every byte
        // would be the same. The fixed seed gives the same data in each run.
        uint32_t x = 2463534242u;
        for (char& b : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<char>(x);
        }
        return bytes;
    }();
    return data;
}

const std::string& Stored() {
    static const std::string stored = [] {
        const std::string& data = Data();
        std::string out;
        // Room for 32 hex digits per piece, plus 32 for a shorter last piece. Here 67108864 /
        // 16384 = 4096 pieces add 131072 bytes, and the spare 32 stay unused because the division
        // is exact.
        out.reserve(data.size() + data.size() / kPiece * 32 + 32);
        for (size_t at = 0; at < data.size(); at += kPiece) {
            const size_t piece = std::min<size_t>(kPiece, data.size() - at);
            uint8_t digest[16];
            Quillmar::Hash::ComputeMd5(digest, data.data() + at, piece);
            char hex[33];
            Quillmar::String::DigestToHex(hex, digest);
            // Exactly 32 characters are appended, so no terminator gets between a digest and the
            // next piece.
            out.append(data, at, piece).append(hex, 32);
        }
        return out;
    }();
    return stored;
}

void BM_VerifyMd5Pieces_Ours(benchmark::State& state) {
    // Building the data and its digests happens in this call, before the loop, and so stays out of
    // the measured time.
    const std::string& stored = Stored();
    std::string text;
    text.reserve(stored.size());
    for (auto _ : state) {
        state.PauseTiming();
        text.assign(stored);  // the check strips the digests in place
        state.ResumeTiming();
        if (!Quillmar::Streaming::Transport::VerifyMd5Pieces(text, kPiece)) {
            state.SkipWithError("the stored text did not verify");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDataSize));
}

void BM_VerifyMd5Pieces_Peer(benchmark::State& state) {
    const std::string& data = Data();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += kPiece) {
            // The full piece length is right for the last piece too, because kDataSize is a
            // multiple of kPiece; another size would need the clamp that Stored uses.
            if (EVP_Digest(data.data() + at, kPiece, digest, &digestLength, EVP_md5(), nullptr) !=
                1) {
                state.SkipWithError("EVP_Digest failed");
                return;
            }
            benchmark::DoNotOptimize(digest);
        }
    }
    // Both sides count only the data and not the digests stored between the pieces, which keeps
    // their byte rates comparable.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDataSize));
}

}  // namespace

BENCHMARK(BM_VerifyMd5Pieces_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyMd5Pieces_Peer)->Unit(benchmark::kMillisecond);
