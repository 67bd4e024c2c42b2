// The JSON reader and writer against nlohmann::json on the same texts: a 10 KB reply shaped
// like the agent's, a 1 MB mixed document, and an object of 50000 members (a hostile reply).
// Each read also reports its peak heap per input byte, counted by the allocation hooks below.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "json/Reader.h"
#include "json/Writer.h"

namespace {

// Heap in use while counting is on; the benchmarks are single-threaded.
bool counting = false;
// Signed, because a block allocated before counting starts and freed during it takes the total
// below zero.
int64_t inUse = 0;
int64_t peak = 0;

// Adds or takes off what malloc really reserved for the block, not the size asked for, so a free
// cancels exactly what its allocation added. The null test covers delete on a null pointer. The
// block must still be live here, since its size is read from the heap itself.
void Count(void* block, int sign) {
    if (!counting || block == nullptr) return;
    inUse += sign * static_cast<int64_t>(malloc_usable_size(block));
    if (inUse > peak) peak = inUse;
}

void* Allocate(std::size_t size) {
    // malloc(0) may return null, which the next line would take for exhaustion, while operator new
    // must give a valid pointer even for zero bytes.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    Count(block, 1);
    return block;
}

void Free(void* block) {
    // Counted before the free, because malloc_usable_size may not be asked about a released block.
    Count(block, -1);
    std::free(block);
}

}  // namespace

// Replacing the global operators makes both JSON libraries and std::string pass through the same
// counters. New and delete have to be replaced together, or the running total would drift.
void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* block) noexcept {
    Free(block);
}
void operator delete[](void* block) noexcept {
    Free(block);
}
// The size given by the compiler is ignored: Count asks malloc, so the sized and unsized forms
// take off the same amount.
void operator delete(void* block, std::size_t) noexcept {
    Free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    Free(block);
}

namespace {

// The largest heap that work() needs at once, per byte of its input.
template <typename Work>
double PeakPerByte(size_t inputSize, Work work) {
    // Starting from zero leaves out whatever the program already holds, such as the input text. A
    // peak of 45000 bytes for an input of 10000 gives 4.5.
    inUse = 0;
    peak = 0;
    counting = true;
    work();
    counting = false;
    return static_cast<double>(peak) / static_cast<double>(inputSize);
}

// A reply like the agent's: its state, then the installed products with their settings.
std::string AgentReply() {
    std::string text = "{\n\t\"state\" : 5,\n\t\"progress\" : 0.734210,\n\t\"error\" : 0,\n";
    text += "\t\"agent_version\" : \"2.18.4.8372\",\n\t\"products\" : [";
    // Stops adding at 9840 bytes. One entry takes fewer than 400, so the last one and the closing
    // brackets still fit within 10 KB.
    for (int i = 0; text.size() < 10 * 1024 - 400; ++i) {
        if (i > 0) text += ",";
        std::string n = std::to_string(i);
        text += "\n\t\t{\n\t\t\t\"uid\" : \"vsm_" + n + "\",\n\t\t\t\"product_code\" : \"VSM" + n +
                "\",\n\t\t\t\"installed\" : true,\n\t\t\t\"playable\" : false,\n"
                "\t\t\t\"install_dir\" : \"C:\\\\Games\\\\Vastmoor " +
                n +
                "\",\n"
                "\t\t\t\"version\" : \"1.10.2.2254\",\n\t\t\t\"size\" : 4815162342.000000,\n"
                "\t\t\t\"download_rate\" : 1048576.5,\n"
                "\t\t\t\"languages\" : [\"enUS\", \"deDE\", \"frFR\"],\n"
                "\t\t\t\"bounds\" : [0.000000, 12.500000, 496.000000, 176.000000],\n"
                "\t\t\t\"message\" : null\n\t\t}";
    }
    text += "\n\t]\n}";
    return text;
}

// About 1 MB of everything: numbers in arrays, nested objects, strings with escapes.
std::string MixedDocument() {
    std::string text = "{\"items\":[";
    // The size is tested before each item, so the text ends slightly above 1 MiB, by at most one
    // item and the closing brackets.
    for (int i = 0; text.size() < 1024 * 1024; ++i) {
        if (i > 0) text += ",";
        std::string n = std::to_string(i);
        // Item 2 starts {"id":2,"name":"item \"2\"\tof the set","weight":0.740000 and has the
        // point [2.5,-2,1e-3]; to_string prints six decimals. Item 0 gives -0, which is valid
        // JSON.
        text += "{\"id\":" + n + ",\"name\":\"item \\\"" + n +
                "\\\"\\tof the set\",\"weight\":" + std::to_string(i * 0.37) +
                ",\"tags\":[\"a\",\"bb\",\"ccc\"],\"point\":[" + n + ".5,-" + n +
                ",1e-3],\"flags\":{\"on\":true,\"off\":false,\"none\":null},"
                "\"path\":\"/srv/data/" +
                n + "/file.bin\"}";
    }
    text += "]}";
    return text;
}

// One flat object from "member0":0 to "member49999":49999, with no key repeated. A reader that
// compared each new key with all earlier ones would need about 1.25 billion comparisons here, so
// poor scaling shows.
std::string ManyMembers() {
    std::string text = "{";
    for (int i = 0; i < 50000; ++i) {
        if (i > 0) text += ",";
        text += "\"member" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

// The first call builds all three texts and later calls return references to them. The index must
// be 0, 1 or 2; it is not checked.
const std::string& Document(int which) {
    static const std::string documents[] = {AgentReply(), MixedDocument(), ManyMembers()};
    return documents[which];
}

void ReadOurs(benchmark::State& state, int which) {
    // Fetched before PeakPerByte, so that building the texts on the first call is not counted as
    // the reader's heap.
    const std::string& text = Document(which);
    // Measured once, outside the timed loop. During the loop the hooks still run, for both
    // libraries alike, but return at the counting test.
    state.counters["peak_heap_per_byte"] = PeakPerByte(text.size(), [&] {
        json::Object object;
        json::Reader::Read(object, text);
    });
    for (auto _ : state) {
        // Declared inside the loop, so each iteration starts with an empty object and its time
        // includes destroying the members.
        json::Object object;
        json::Reader::Read(object, text);
        benchmark::DoNotOptimize(object);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Follows the same steps as ReadOurs, including the destruction of the value in each iteration, so
// the two results can be set side by side.
void ReadPeer(benchmark::State& state, int which) {
    const std::string& text = Document(which);
    state.counters["peak_heap_per_byte"] =
        PeakPerByte(text.size(), [&] { nlohmann::json value = nlohmann::json::parse(text); });
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The number passed on is the index into Document: 0 for the reply, 1 for the mixed text, 2 for
// the many members.
void BM_JsonRead10K_Ours(benchmark::State& state) {
    ReadOurs(state, 0);
}
void BM_JsonRead10K_Peer(benchmark::State& state) {
    ReadPeer(state, 0);
}
void BM_JsonRead1M_Ours(benchmark::State& state) {
    ReadOurs(state, 1);
}
void BM_JsonRead1M_Peer(benchmark::State& state) {
    ReadPeer(state, 1);
}
void BM_JsonRead50kMembers_Ours(benchmark::State& state) {
    ReadOurs(state, 2);
}
void BM_JsonRead50kMembers_Peer(benchmark::State& state) {
    ReadPeer(state, 2);
}

BENCHMARK(BM_JsonRead10K_Ours);
BENCHMARK(BM_JsonRead10K_Peer);
BENCHMARK(BM_JsonRead1M_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonRead1M_Peer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonRead50kMembers_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonRead50kMembers_Peer)->Unit(benchmark::kMillisecond);

// Both print with one tab per level; the work per iteration is one fresh output string.
void WriteOurs(benchmark::State& state, int which) {
    json::Object object;
    // Read once before the loop, so only the writing is timed.
    json::Reader::Read(object, Document(which));
    // Length of the output, which need not equal that of the text read, as the layout differs. The
    // rate is therefore output bytes per second.
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text;
        json::Writer(text).WriteObject(object);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void WritePeer(benchmark::State& state, int which) {
    const nlohmann::json value = nlohmann::json::parse(Document(which));
    size_t bytes = 0;
    for (auto _ : state) {
        // An indent of 1 with a tab as fill character; without the indent, dump would print
        // everything on one line.
        std::string text = value.dump(1, '\t');
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_JsonWrite10K_Ours(benchmark::State& state) {
    WriteOurs(state, 0);
}
void BM_JsonWrite10K_Peer(benchmark::State& state) {
    WritePeer(state, 0);
}
void BM_JsonWrite1M_Ours(benchmark::State& state) {
    WriteOurs(state, 1);
}
void BM_JsonWrite1M_Peer(benchmark::State& state) {
    WritePeer(state, 1);
}

BENCHMARK(BM_JsonWrite10K_Ours);
BENCHMARK(BM_JsonWrite10K_Peer);
BENCHMARK(BM_JsonWrite1M_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWrite1M_Peer)->Unit(benchmark::kMillisecond);

}  // namespace
