// Name lookups through the classic hash table and through the HET against a std::unordered_map
// of the same names: 100 000 names, hits cycling through them and misses of names that are not
// there. The tables are built in memory as an archive's loaded tables would be, at the load the
// writer chooses (HashTableSizeFor).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/KvtArchive.h"
#include "archive/Tables.h"

namespace {

using namespace Quillmar::Kelvat;

constexpr uint32_t kNames = 100000;

// The same names in each structure under test. Name i has block index i in the hash table, the
// block entries and the map. No file data stands behind the entries, as only lookups are timed.
struct Tables {
    std::vector<std::string> names, missing;
    KvtArchive* archive = NewKvtArchive(1);
    std::unordered_map<std::string, uint32_t> map;

    Tables() {
        // Must be a power of two, since the probe below masks with size - 1 where it would
        // otherwise need a modulo.
        const uint32_t size = HashTableSizeFor(kNames);
        KvtHashEntry free;
        free.nameHashA = free.nameHashB = ~0u;
        free.locale = 0xFFFF;
        free.platform = free.reserved = 0xFF;
        // This is the field the probe loop tests to tell a free slot from a taken one.
        free.blockIndex = kHashEntryFree;
        archive->hashEntries.assign(size, free);
        std::string listfile;
        for (uint32_t i = 0; i < kNames; ++i) {
            names.push_back("data\\set" + std::to_string(i % 97) + "\\file" + std::to_string(i) +
                            ".bin");
            // No miss can hit by accident: for i = 100 the stored name is data\set3\file100.bin
            // and the missing one data\other100.bin.
            missing.push_back("data\\other" + std::to_string(i) + ".bin");
            uint32_t slot = KvtHashName(names[i], kHashTypeTableIndex) & (size - 1);
            // Linear probing: a taken slot sends the name to the next one, and the mask wraps the
            // last slot to 0. It ends only because the table keeps free slots.
            while (archive->hashEntries[slot].blockIndex != kHashEntryFree) {
                slot = (slot + 1) & (size - 1);
            }
            // The name itself is not kept in the entry; two further hashes stand for it, apart
            // from the one that chose the slot.
            archive->hashEntries[slot] = {KvtHashName(names[i], kHashTypeNameA),
                                          KvtHashName(names[i], kHashTypeNameB),
                                          0,
                                          0,
                                          0,
                                          i};
            KvtBlockEntry block;
            block.position = 4096ull * i;
            block.fileSize = block.storedSize = 100 + i % 4000;
            block.flags = kBlockExists;
            archive->blockEntries.push_back(block);
            map.emplace(names[i], i);
            listfile += names[i] + "\r\n";
        }
        archive->tablesLoaded = 1;
        // Runs after the loop because the builders work from the finished entries and listfile. A
        // failure aborts, as the HET benchmarks dereference both tables without a check.
        if (!BuildBetFromBlockTable(*archive, false) ||
            !BuildHetFromListfile(*archive, listfile, false)) {
            std::abort();
        }
    }
    ~Tables() { DeleteUnclaimedArchive(archive); }
};

// Filled on the first call, which comes before the timed loop, so building the tables is not
// measured.
Tables& Shared() {
    static Tables tables;
    return tables;
}

const std::vector<std::string>& Keys(Tables& tables, bool hit) {
    return hit ? tables.names : tables.missing;
}

void BM_HashLookupHit_Ours(benchmark::State& state) {
    Tables& t = Shared();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FindHashEntry(*t.archive, t.names[i], true));
        // Wraps by comparison, which spares each timed round a division.
        i = i + 1 == kNames ? 0 : i + 1;
    }
}
void BM_HashLookupMiss_Ours(benchmark::State& state) {
    Tables& t = Shared();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FindHashEntry(*t.archive, t.missing[i], true));
        i = i + 1 == kNames ? 0 : i + 1;
    }
}
void BM_HetLookupHit_Ours(benchmark::State& state) {
    Tables& t = Shared();
    size_t i = 0;
    for (auto _ : state) {
        // The name is hashed inside the timed expression, since the map's find also hashes its key
        // on each call.
        benchmark::DoNotOptimize(
            FindHetEntry(KvtNameHash64(t.names[i]), *t.archive->het, *t.archive->bet));
        i = i + 1 == kNames ? 0 : i + 1;
    }
}
void BM_HetLookupMiss_Ours(benchmark::State& state) {
    Tables& t = Shared();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            FindHetEntry(KvtNameHash64(t.missing[i]), *t.archive->het, *t.archive->bet));
        i = i + 1 == kNames ? 0 : i + 1;
    }
}

// Shared by all four peers. The keys are chosen once, by reference, before the loop, and walked in
// the same order as in our benchmarks.
void MapLookup(benchmark::State& state, bool hit) {
    Tables& t = Shared();
    const std::vector<std::string>& keys = Keys(t, hit);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.map.find(keys[i]));
        i = i + 1 == kNames ? 0 : i + 1;
    }
}
void BM_HashLookupHit_Peer(benchmark::State& state) {
    MapLookup(state, true);
}
void BM_HashLookupMiss_Peer(benchmark::State& state) {
    MapLookup(state, false);
}
// The same work as BM_HashLookupHit_Peer, repeated so that the HET result has a peer of its own
// name.
void BM_HetLookupHit_Peer(benchmark::State& state) {
    MapLookup(state, true);
}
void BM_HetLookupMiss_Peer(benchmark::State& state) {
    MapLookup(state, false);
}

}  // namespace

// Each of ours is registered just before its peer, so the pairs stand together in the report.
BENCHMARK(BM_HashLookupHit_Ours);
BENCHMARK(BM_HashLookupHit_Peer);
BENCHMARK(BM_HashLookupMiss_Ours);
BENCHMARK(BM_HashLookupMiss_Peer);
BENCHMARK(BM_HetLookupHit_Ours);
BENCHMARK(BM_HetLookupHit_Peer);
BENCHMARK(BM_HetLookupMiss_Ours);
BENCHMARK(BM_HetLookupMiss_Peer);
