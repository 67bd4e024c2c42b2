// The icon container over any bytes: only entries that lie inside it are decoded, and each
// image that comes back is whole, premultiplied and within the surface limits.
#include "ui/Surface.h"
#include "ui/Win32App.h"
#include "tests/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<platform::IconImage> icons = Bootstrapper::ReadIconImages(data, size);
    // Each image has its own 16-byte entry after the 6 bytes of the header.
    FUZZ_CHECK(icons.empty() || 6 + icons.size() * 16 <= size);
    for (const platform::IconImage& icon : icons) {
        FUZZ_CHECK(icon.width > 0 && icon.height > 0);
        FUZZ_CHECK(icon.width <= ui::Surface::kMaxDimension &&
                   icon.height <= ui::Surface::kMaxDimension);
        FUZZ_CHECK(icon.pixels.size() == size_t(icon.width) * size_t(icon.height));
        FUZZ_CHECK(icon.premultiplied);
        for (const uint32_t p : icon.pixels) {
            const uint32_t alpha = p >> 24;
            FUZZ_CHECK((p >> 16 & 0xFF) <= alpha && (p >> 8 & 0xFF) <= alpha && (p & 0xFF) <= alpha);
        }
    }
    return 0;
}
