// ZComp's Decompress per codec and sector size against the same payloads handed to zlib,
// libbz2 and liblzma directly (the dispatch and the arena should cost next to nothing), and
// the implode decoder against libdynamite on one payload.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libdynamite.h>
}

#include "archive/compression/Implode.h"
#include "archive/compression/Sparse.h"
#include "archive/compression/ZComp.h"

// Times decoders over generated data, each next to the library that reads the same format. Corpus
// makes repeatable input; Sectors cuts it up, compresses it through ZComp and caches the result,
// and RunSectors drives either decoder over those sectors, so both sides see identical bytes. The
// implode pair shares one payload made by an external encoder process, and the sparse pair
// measures ZComp alone. Preparation happens before the timed loops, and a decode that fails or
// gives the wrong length skips the benchmark instead of reporting a speed.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// Text, records, zero runs and some noise, as archived program files look.
Bytes Corpus(size_t size) {
    static const char* const kWords[] = {"archive", "sector", "the", "of", "table", "block",
                                         "stream", "and", "read", "file", "offset", "length",
                                         "codec", "window", "name", "hash", "with", "a"};
    std::mt19937 random(1234);
    Bytes out;
    while (out.size() < size) {
        // Five equally likely outcomes, two of which are text: each pass adds 20 to 219 words, 10
        // to 69 records of eight bytes, up to 699 zeros or up to 199 random bytes.
        switch (random() % 5) {
            case 0:
            case 1:
                for (int i = 0, n = 20 + int(random() % 200); i < n; ++i) {
                    const char* word = kWords[random() % std::size(kWords)];
                    out.insert(out.end(), word, word + std::strlen(word));
                    out.push_back(random() % 10 == 0 ? '\n' : ' ');
                }
                break;
            case 2:
                for (int i = 0, n = 10 + int(random() % 60); i < n; ++i) {
                    // Below 5000, so two bytes hold it: 4999 is 0x1387 and is stored as 0x87,
                    // 0x13. The fixed bytes around it give the codecs short repeats at a regular
                    // distance.
                    const uint32_t value = random() % 5000;
                    out.insert(out.end(), {uint8_t(value), uint8_t(value >> 8), 0, 0, 0x48, 0x8B,
                                           uint8_t(i), 0x24});
                }
                break;
            case 3:
                out.insert(out.end(), random() % 700, 0);
                break;
            default:
                for (int i = 0, n = int(random() % 200); i < n; ++i) out.push_back(uint8_t(random()));
        }
    }
    // The last chunk usually runs past the requested size, so the excess is cut off.
    out.resize(size);
    return out;
}

// A multiple of each sector size used here, so no sector reads past the end: 2 MiB gives 512
// sectors of 4 KiB or 32 of 64 KiB.
constexpr size_t kCorpusSize = size_t(2) << 20;

struct Sector {
    Bytes block;  // type byte first
    // The size after decoding, not the size of block.
    uint32_t length;
};

// The corpus cut into sectors and compressed with one codec; sectors kept as they are
// (nothing won) are left out, since neither side decodes them.
const std::vector<Sector>& Sectors(uint8_t type, size_t sectorSize) {
    // Google Benchmark may call a benchmark function several times while it settles on an
    // iteration count; the cache keeps the compression from being repeated. Map nodes do not move,
    // so references returned earlier survive later insertions.
    static std::map<std::pair<uint8_t, size_t>, std::vector<Sector>> cache;
    auto [it, added] = cache.try_emplace({type, sectorSize});
    if (!added) return it->second;
    static const Bytes corpus = Corpus(kCorpusSize);
    const uint16_t list = type;
    for (size_t offset = 0; offset < corpus.size(); offset += sectorSize) {
        // The block starts as large as the plain data and length goes in as that capacity;
        // Compress replaces length with the size it used, to which the block is then trimmed.
        Sector sector{Bytes(sectorSize), uint32_t(sectorSize)};
        uint32_t length = uint32_t(sectorSize), needs = 0;
        System_ZComp::Compress(sector.block.data(), &length, &needs, corpus.data() + offset,
                               uint32_t(sectorSize), 1, &list);
        // An unchanged length means the sector was stored plain. The type byte is checked as well,
        // since the peers skip it and assume the codec they were asked for.
        if (length == sectorSize || sector.block[0] != type) continue;
        sector.block.resize(length);
        it->second.push_back(std::move(sector));
    }
    return it->second;
}

template <typename Decode>
void RunSectors(benchmark::State& state, uint8_t type, Decode decode) {
    const size_t sectorSize = size_t(state.range(0));
    const std::vector<Sector>& sectors = Sectors(type, sectorSize);
    Bytes out(sectorSize);
    for (auto _ : state) {
        for (const Sector& sector : sectors) {
            if (!decode(sector, out.data())) {
                state.SkipWithError("a sector did not decode");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sectors.size() * sectorSize));
}

bool Ours(const Sector& sector, uint8_t* out) {
    // Goes in as the room in out and comes back as the bytes produced, so it has to be set again
    // for each sector.
    uint32_t length = sector.length;
    return System_ZComp::Decompress(out, &length, sector.block.data(),
                                    uint32_t(sector.block.size())) &&
           length == sector.length;
}

void BM_Zlib_Ours(benchmark::State& state) {
    RunSectors(state, 0x02, Ours);
}
void BM_Zlib_Peer(benchmark::State& state) {
    RunSectors(state, 0x02, [](const Sector& sector, uint8_t* out) {
        uLongf length = sector.length;
        // The type byte belongs to ZComp and not to the zlib stream, hence the step of one byte.
        return uncompress(out, &length, sector.block.data() + 1, uLong(sector.block.size() - 1)) ==
                   Z_OK &&
               length == sector.length;
    });
}

void BM_Bzip2_Ours(benchmark::State& state) {
    RunSectors(state, 0x10, Ours);
}
void BM_Bzip2_Peer(benchmark::State& state) {
    RunSectors(state, 0x10, [](const Sector& sector, uint8_t* out) {
        unsigned int length = sector.length;
        return BZ2_bzBuffToBuffDecompress(
                   reinterpret_cast<char*>(out), &length,
                   const_cast<char*>(reinterpret_cast<const char*>(sector.block.data() + 1)),
                   unsigned(sector.block.size() - 1), 0, 0) == BZ_OK &&
               length == sector.length;
    });
}

void BM_Lzma_Ours(benchmark::State& state) {
    RunSectors(state, 0x12, Ours);
}
void BM_Lzma_Peer(benchmark::State& state) {
    // liblzma as a program would call it on the stream after our 14-byte header.
    RunSectors(state, 0x12, [](const Sector& sector, uint8_t* out) {
        // liblzma finds the end of a filter chain by the LZMA_VLI_UNKNOWN entry, so the array
        // needs it even for one filter.
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        // The five property bytes start at index 2 of the block. Decoding them allocates the
        // filter's options, which are ours to free.
        if (lzma_properties_decode(&filters[0], nullptr, sector.block.data() + 2, 5) != LZMA_OK) {
            return false;
        }
        lzma_stream stream = LZMA_STREAM_INIT;
        // A raw decoder, because the properties are passed separately and the bytes from index 15
        // on (one type byte plus 14 of header) have no container around them.
        bool ok = lzma_raw_decoder(&stream, filters) == LZMA_OK;
        if (ok) {
            stream.next_in = sector.block.data() + 15;
            stream.avail_in = sector.block.size() - 15;
            stream.next_out = out;
            stream.avail_out = sector.length;
            const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
            // A raw stream without an end marker never reports LZMA_STREAM_END, so LZMA_OK is
            // accepted too and the output count decides.
            ok = (result == LZMA_STREAM_END || result == LZMA_OK) &&
                 stream.total_out == sector.length;
        }
        lzma_end(&stream);
        // With a null allocator liblzma takes the options from malloc, and lzma_end does not
        // release them. This runs whether or not the decoder was set up.
        std::free(filters[0].options);
        return ok;
    });
}

// The implode payload: the corpus's first bytes through the test encoder, raw literals (the
// only kind libdynamite reads).
constexpr size_t kImplodeSize = size_t(512) << 10;

const Bytes& ImplodeInput() {
    static const Bytes input = Corpus(kImplodeSize);
    return input;
}

const Bytes& ImplodePayload() {
    // Runs once for both implode benchmarks. Any failure gives an empty payload, which then shows
    // up as a decode error in whichever benchmark uses it.
    static const Bytes payload = [] {
        char folder[] = "/tmp/zcomp-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr) return Bytes();
        const std::string in = std::string(folder) + "/in", out = std::string(folder) + "/out";
        {
            std::ofstream file(in, std::ios::binary);
            file.write(reinterpret_cast<const char*>(ImplodeInput().data()),
                       long(ImplodeInput().size()));
        }
        std::string python = "/usr/bin/python3", encoder = VASTMOOR_DCL_ENCODER;
        std::string literals = "--literals", raw = "raw", dict = "--dict", six = "6";
        char* argv[] = {python.data(), encoder.data(), literals.data(), raw.data(), dict.data(),
                        six.data(), const_cast<char*>(in.c_str()), const_cast<char*>(out.c_str()),
                        nullptr};
        pid_t pid = 0;
        // Stays -1 if the spawn fails, so only an encoder that ran and exited with 0 counts as
        // success.
        int status = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0) {
            waitpid(pid, &status, 0);
        }
        std::ifstream file(out, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::remove(in.c_str());
        std::remove(out.c_str());
        // rmdir removes only empty folders, so both files go first.
        rmdir(folder);
        return status == 0 ? bytes : Bytes();
    }();
    return payload;
}

void BM_Implode_Ours(benchmark::State& state) {
    const Bytes& payload = ImplodePayload();
    Bytes out(kImplodeSize);
    for (auto _ : state) {
        size_t produced = 0;
        if (System_ZComp::Explode(out.data(), out.size(), payload.data(), payload.size(),
                                  &produced) != System_ZComp::kExplodeOk ||
            produced != kImplodeSize) {
            state.SkipWithError("the payload did not decode");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImplodeSize));
}

// Carries both positions between libdynamite's callbacks, which receive nothing else of ours.
struct DynamiteCookie {
    const Bytes* in;
    size_t read;
    uint8_t* out;
    size_t written;
    size_t capacity;
};

size_t DynamiteRead(void* buffer, size_t size, void* cookie) {
    auto* c = static_cast<DynamiteCookie*>(cookie);
    // Clamped to what is left, so the end of the payload shows as a return of 0.
    const size_t n = std::min(size, c->in->size() - c->read);
    std::memcpy(buffer, c->in->data() + c->read, n);
    c->read += n;
    return n;
}

size_t DynamiteWrite(void* buffer, size_t size, void* cookie) {
    auto* c = static_cast<DynamiteCookie*>(cookie);
    // Clamped to the free room, so a stream that decodes to too much cannot write past the buffer.
    const size_t n = std::min(size, c->capacity - c->written);
    std::memcpy(c->out + c->written, buffer, n);
    c->written += n;
    return n;
}

void BM_Implode_Peer(benchmark::State& state) {
    const Bytes& payload = ImplodePayload();
    Bytes out(kImplodeSize);
    for (auto _ : state) {
        // Built anew for each pass, since the callbacks have moved both positions to the end.
        DynamiteCookie cookie{&payload, 0, out.data(), 0, out.size()};
        if (dynamite_explode(DynamiteRead, DynamiteWrite, &cookie) != DYNAMITE_SUCCESS ||
            cookie.written != kImplodeSize) {
            state.SkipWithError("libdynamite did not decode the payload");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImplodeSize));
}

// The sparse codec has no outside peer; its throughput over 4 KiB sectors of the corpus.
void BM_SparseEncode(benchmark::State& state) {
    static const Bytes corpus = Corpus(kCorpusSize);
    // Twice the sector size, to leave room for input that grows when encoded.
    Bytes out(8192);
    for (auto _ : state) {
        for (size_t offset = 0; offset < corpus.size(); offset += 4096) {
            size_t length = 0;
            System_ZComp::SparseCompress(out.data(), out.size(), &length, corpus.data() + offset,
                                         4096);
            benchmark::DoNotOptimize(length);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus.size()));
}

void BM_SparseDecode(benchmark::State& state) {
    static const Bytes corpus = Corpus(kCorpusSize);
    // Encoded once and trimmed to their real length, so that the loop below times decoding alone.
    static const std::vector<Bytes> streams = [] {
        std::vector<Bytes> out;
        for (size_t offset = 0; offset < corpus.size(); offset += 4096) {
            Bytes stream(8192);
            size_t length = 0;
            System_ZComp::SparseCompress(stream.data(), stream.size(), &length,
                                         corpus.data() + offset, 4096);
            stream.resize(length);
            out.push_back(std::move(stream));
        }
        return out;
    }();
    Bytes out(4096);
    for (auto _ : state) {
        for (const Bytes& stream : streams) {
            size_t length = 0;
            if (!System_ZComp::SparseDecompress(out.data(), out.size(), &length, stream.data(),
                                                stream.size())) {
                state.SkipWithError("a sparse stream did not decode");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus.size()));
}

void SectorSizes(benchmark::internal::Benchmark* b) {
    // The argument is the sector size that RunSectors reads from state.range(0).
    b->Arg(4096)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Zlib_Ours)->Apply(SectorSizes);
BENCHMARK(BM_Zlib_Peer)->Apply(SectorSizes);
BENCHMARK(BM_Bzip2_Ours)->Apply(SectorSizes);
BENCHMARK(BM_Bzip2_Peer)->Apply(SectorSizes);
BENCHMARK(BM_Lzma_Ours)->Apply(SectorSizes);
BENCHMARK(BM_Lzma_Peer)->Apply(SectorSizes);
BENCHMARK(BM_Implode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Implode_Peer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseDecode)->Unit(benchmark::kMillisecond);
