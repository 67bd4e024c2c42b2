/*
 * Measures the MD5 throughput of our one-shot function and of OpenSSL's EVP_Digest, both hashing
 * the same 256 MiB buffer in full on each iteration.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "base/hash/Md5.h"

namespace {

constexpr size_t kSize = size_t(256) << 20;

// One buffer for both sides, filled once, so neither pays for page faults in its loop.
const std::vector<uint8_t>& Input() {
    static const std::vector<uint8_t> buffer = [] {
        std::vector<uint8_t> bytes(kSize);
        // Seed of a xorshift generator: fixed, so each run hashes the same bytes, and not zero,
        // since the shifts and xors would then yield zero forever.
        uint32_t x = 2463534242u;
        for (uint8_t& b : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = uint8_t(x);
        }
        return bytes;
    }();
    // The first caller pays for the filling, before its timed loop begins.
    return buffer;
}

void BM_Md5_Ours(benchmark::State& state) {
    const std::vector<uint8_t>& input = Input();
    uint8_t digest[16];
    for (auto _ : state) {
        Quillmar::Hash::ComputeMd5(digest, input.data(), input.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

void BM_Md5_Peer(benchmark::State& state) {
    const std::vector<uint8_t>& input = Input();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    for (auto _ : state) {
        // EVP_Digest returns 1 on success; anything else ends the run with an error instead of a
        // meaningless rate.
        if (EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_md5(), nullptr) !=
            1) {
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

}  // namespace

BENCHMARK(BM_Md5_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5_Peer)->Unit(benchmark::kMillisecond);
