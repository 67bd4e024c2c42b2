// Start-up cost of the compiled-in texts: the twelve text tables, and with them both error
// catalogs, as the program builds them before its first state. No peer: the budget is a few
// milliseconds for the whole start-up.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bootstrap/ErrorCatalog.h"
#include "bootstrap/Texts.h"

namespace {

void BM_TextTablesBuild_Ours(benchmark::State& state) {
    const std::string_view packed = Bootstrapper::PackedTextTable();
    for (auto _ : state) {
        Bootstrapper::TextTables tables(packed);
        benchmark::DoNotOptimize(tables.KeyCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packed.size()));
}
BENCHMARK(BM_TextTablesBuild_Ours);

void BM_TextsAndCatalogsBuild_Ours(benchmark::State& state) {
    const std::string_view packed = Bootstrapper::PackedTextTable();
    size_t bytes = packed.size();
    for (const auto* c = Bootstrapper::kErrorCatalogComponents; c->component != nullptr; ++c) {
        bytes += c->size;
    }
    for (auto _ : state) {
        Bootstrapper::TextTables tables(packed);
        benchmark::DoNotOptimize(tables.KeyCount());
        for (const auto* c = Bootstrapper::kErrorCatalogComponents; c->component != nullptr; ++c) {
            Bootstrapper::ErrorCatalog catalog(c->blob, c->size);
            benchmark::DoNotOptimize(catalog.SelectLocale("deDE"));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TextsAndCatalogsBuild_Ours);

}  // namespace
