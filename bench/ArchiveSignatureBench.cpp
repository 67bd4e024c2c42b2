// VerifyArchiveSignature on a signed 256 MiB archive against `openssl dgst -sha512` of the same
// file: the SHA-512 of the whole archive is the cost of both, so ours should come close to the
// command line's own digest of the file. The archive is written by tools/kvt_reference.py and
// signed with a key of openssl genpkey when the benchmarks start; the page cache is warm.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "applog/TestSupport.h"
#include "archive/ArchiveApi.h"
#include "archive/Signature.h"

#ifndef VASTMOOR_KVT_REFERENCE
#error "VASTMOOR_KVT_REFERENCE must name tools/kvt_reference.py"
#endif

namespace {

using namespace Quillmar::Kelvat;

constexpr uint64_t kPayloadSize = uint64_t{256} << 20;

bool Run(const std::vector<std::string>& args) {
    return vemo::log::test::RunProgram(args).has_value();
}

class SignedArchive {
public:
    SignedArchive() {
        if (folder_.Path().empty()) return;
        path_ = folder_.Path() / "signed.kvt";
        const std::filesystem::path key = folder_.Path() / "key.pem";
        const std::filesystem::path publicKey = folder_.Path() / "key.pub.pem";
        const std::string layout =
            R"({"version": 3, "md5_piece": 65536, "attributes": true, "signature": true,)"
            R"( "files": [{"name": "payload.bin", "pattern": "any bytes will do ", "size": )" +
            std::to_string(kPayloadSize) + "}]}";
        if (!Run({"/usr/bin/python3", "-B", VASTMOOR_KVT_REFERENCE, "write", "--out",
                  path_.string(), "--layout", layout}) ||
            !Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}) ||
            !Run({"openssl", "pkey", "-in", key.string(), "-pubout", "-out", publicKey.string()}) ||
            !SignArchiveFile(path_.c_str(), key.c_str()) ||
            !ReadSignaturePublicKey(publicKey.c_str(), publicKey_.data()) ||
            !ZFileOpenArchive(&handle_, path_.c_str(), 1, kArchiveReadTablesAtOpen)) {
            return;
        }
        ok_ = VerifyArchiveSignature(handle_, publicKey_.data());
    }
    ~SignedArchive() {
        if (handle_ != 0) ZFileCloseArchive(handle_);
    }

    bool ok() const { return ok_; }
    ZFileArchiveHandle Handle() const { return handle_; }
    const uint8_t* PublicKey() const { return publicKey_.data(); }
    const std::filesystem::path& Path() const { return path_; }
    uint64_t Size() const { return std::filesystem::file_size(path_); }

private:
    vemo::log::test::TempFolder folder_;
    std::filesystem::path path_;
    std::array<uint8_t, 32> publicKey_{};
    ZFileArchiveHandle handle_ = 0;
    bool ok_ = false;
};

const SignedArchive& Shared() {
    static SignedArchive archive;
    return archive;
}

void BM_ArchiveSignatureVerify_Ours(benchmark::State& state) {
    if (!Shared().ok()) return state.SkipWithError("the signed archive could not be made");
    for (auto _ : state) {
        if (!VerifyArchiveSignature(Shared().Handle(), Shared().PublicKey())) {
            return state.SkipWithError("the signature does not verify");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Shared().Size()));
}

// The digest alone, in a process of its own, as a shell script would check a download.
void BM_ArchiveSignatureVerify_Peer(benchmark::State& state) {
    if (!Shared().ok()) return state.SkipWithError("the signed archive could not be made");
    for (auto _ : state) {
        if (!Run({"openssl", "dgst", "-sha512", Shared().Path().string()})) {
            return state.SkipWithError("openssl dgst failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Shared().Size()));
}

// Timed by the clock: the peer spends its time in another process.
BENCHMARK(BM_ArchiveSignatureVerify_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArchiveSignatureVerify_Peer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
