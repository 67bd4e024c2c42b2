// Decoding the product background (IDB_BG_PRODUCT, 738 x 468) from the program's resources:
// our libpng reader with premultiplication against ImageMagick reading the same bytes and
// exporting its pixels as BGRA. Both run on one thread.
#include <benchmark/benchmark.h>
#include <wand/MagickWand.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ui/PngReader.h"
#include "ui/Resources.h"

namespace {

ui::ResourceBytes Background() {
    return ui::LoadResourceBytes("IDB_BG_PRODUCT", "PNG");
}

void BM_DecodeBackground_Ours(benchmark::State& state) {
    ui::ResourceBytes png = Background();
    if (png.data == nullptr) return state.SkipWithError("no IDB_BG_PRODUCT resource");
    int64_t pixels = 0;
    for (auto _ : state) {
        ui::CReadFromBuffer reader(png.data, png.size);
        std::unique_ptr<ui::Surface> image = ui::LoadPngBitmap(reader);
        if (image == nullptr) return state.SkipWithError("IDB_BG_PRODUCT did not decode");
        pixels = int64_t{image->Width()} * image->Height();
        benchmark::DoNotOptimize(image->Pixels());
    }
    state.SetBytesProcessed(state.iterations() * pixels * 4);
}
BENCHMARK(BM_DecodeBackground_Ours)->Unit(benchmark::kMicrosecond);

void BM_DecodeBackground_Peer(benchmark::State& state) {
    ui::ResourceBytes png = Background();
    if (png.data == nullptr) return state.SkipWithError("no IDB_BG_PRODUCT resource");
    MagickWandGenesis();
    // ImageMagick would otherwise spread its pixel loops over every core.
    SetMagickResourceLimit(ThreadResource, 1);
    std::vector<uint8_t> out;
    int64_t pixels = 0;
    for (auto _ : state) {
        MagickWand* wand = NewMagickWand();
        if (MagickReadImageBlob(wand, png.data, png.size) == MagickFalse) {
            DestroyMagickWand(wand);
            return state.SkipWithError("ImageMagick could not read IDB_BG_PRODUCT");
        }
        size_t width = MagickGetImageWidth(wand);
        size_t height = MagickGetImageHeight(wand);
        out.resize(width * height * 4);
        MagickExportImagePixels(wand, 0, 0, width, height, "BGRA", CharPixel, out.data());
        benchmark::DoNotOptimize(out.data());
        DestroyMagickWand(wand);
        pixels = static_cast<int64_t>(width * height);
    }
    state.SetBytesProcessed(state.iterations() * pixels * 4);
}
BENCHMARK(BM_DecodeBackground_Peer)->Unit(benchmark::kMicrosecond);

}  // namespace
