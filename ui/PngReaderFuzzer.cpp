// The PNG reader over any bytes: null without the signature, else an image within the size
// limits with one premultiplied pixel per place, or CPngLoadError; never anything else.
#include <cstring>
#include <memory>

#include "ui/PngReader.h"
#include "ui/Surface.h"
#include "tests/support/FuzzSupport.h"

// Hands the input to the decoder from memory and sorts the result into three outcomes: a decode
// error, a null image or a surface. The signature is judged here independently of the decoder, so
// an error or an image is accepted only with it and null only without it. A surface then has its
// size, stride and pixels checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const bool hasSignature = size >= 8 && std::memcmp(data, kSignature, 8) == 0;
    std::unique_ptr<ui::Surface> image;
    try {
        ui::CReadFromBuffer reader(data, size);
        image = ui::LoadPngBitmap(reader);
    } catch (const ui::CPngLoadError& e) {
        FUZZ_CHECK(hasSignature);
        FUZZ_CHECK(!e.Message().empty());
        return 0;
    }
    FUZZ_CHECK((image != nullptr) == hasSignature);
    if (!image) return 0;
    const int32_t width = image->Width(), height = image->Height();
    FUZZ_CHECK(width > 0 && height > 0);
    FUZZ_CHECK(width <= ui::Surface::kMaxDimension && height <= ui::Surface::kMaxDimension);
    FUZZ_CHECK(image->StridePixels() == width);
    const ui::Pixel* pixels = image->Pixels();
    FUZZ_CHECK(pixels != nullptr);
    // The stride equals the width, so rows follow each other without gaps and one index reaches
    // every pixel.
    const size_t count = size_t(width) * size_t(height);
    for (size_t i = 0; i < count; ++i) {
        const ui::Pixel p = pixels[i];
        const uint8_t alpha = ui::PixelAlpha(p);
        FUZZ_CHECK(image->HasAlpha() || alpha == 255);
        FUZZ_CHECK(ui::PixelRed(p) <= alpha && ui::PixelGreen(p) <= alpha &&
                   ui::PixelBlue(p) <= alpha);
    }
    return 0;
}
