/*
 * Encodes a surface as an 8-bit PNG through libpng, one row at a time. WritePngFile gathers the
 * row buffer, the libpng structs and the file in one Encode, WriteImage makes the calls that write
 * the image, and WritePngFile then releases it all, whatever the result. An error during writing
 * reaches OnError, which jumps back to the setjmp in WriteImage, so that jump point has to be set
 * before the first write call.
 */
#include "ui/PngWriter.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace ui {

namespace {

struct Encode {
    const Surface* surface = nullptr;
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_bytep row = nullptr;
};

// libpng requires that its error handler does not return; the jump makes setjmp in WriteImage
// yield 1.
void OnError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void OnWarning(png_structp, png_const_charp) {}

// Straight colour back from premultiplied c with alpha a: the smallest value whose premultiplied
// form (value * a / 255, rounded down) is c again.
uint8_t Unpremultiply(uint32_t c, uint32_t a) {
    if (a == 0) return 0;
    // Adding a - 1 rounds the division up: c = 100 with a = 128 gives 25627 / 128 = 200, and 200 *
    // 128 / 255 is 100 again, where 199 would give 99.
    uint32_t value = (c * 255 + a - 1) / a;
    // A colour above its alpha would overflow the byte: c = 200 with a = 100 gives 510, held at
    // 255.
    return static_cast<uint8_t>(value > 255 ? 255 : value);
}

// Like the reader, libpng leaves this frame by longjmp on an error: nothing here has a destructor.
bool WriteImage(Encode& encode) {
    if (setjmp(png_jmpbuf(encode.png)) != 0) return false;
    const Surface& surface = *encode.surface;
    bool alpha = surface.HasAlpha();
    png_init_io(encode.png, encode.file);
    png_set_IHDR(encode.png, encode.info, static_cast<png_uint_32>(surface.Width()),
                 static_cast<png_uint_32>(surface.Height()), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(encode.png, encode.info);
    for (int32_t y = 0; y < surface.Height(); ++y) {
        const Pixel* pixels = surface.Row(y);
        png_bytep out = encode.row;
        for (int32_t x = 0; x < surface.Width(); ++x) {
            Pixel p = pixels[x];
            uint32_t a = alpha ? PixelAlpha(p) : 255;
            *out++ = Unpremultiply(PixelRed(p), a);
            *out++ = Unpremultiply(PixelGreen(p), a);
            *out++ = Unpremultiply(PixelBlue(p), a);
            if (alpha) *out++ = static_cast<png_byte>(a);
        }
        png_write_row(encode.png, encode.row);
    }
    png_write_end(encode.png, nullptr);
    return true;
}

}  // namespace

bool WritePngFile(const Surface& surface, const std::string& path) {
    if (surface.Empty()) return false;
    Encode encode;
    encode.surface = &surface;
    encode.row = static_cast<png_bytep>(std::malloc(surface.StrideBytes()));
    if (encode.row == nullptr) return false;
    encode.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &encode, OnError, OnWarning);
    if (encode.png != nullptr) encode.info = png_create_info_struct(encode.png);
    // Opened last, so a failed allocation does not truncate a file already at path.
    if (encode.info != nullptr) encode.file = std::fopen(path.c_str(), "wb");
    bool written = encode.file != nullptr && WriteImage(encode);
    // Also covers a failed creation, since libpng accepts null structs here.
    png_destroy_write_struct(&encode.png, &encode.info);
    std::free(encode.row);
    if (encode.file != nullptr) {
        // fclose comes first so that it runs even after a failed write; buffered data that cannot
        // be flushed there also counts as failure.
        written = std::fclose(encode.file) == 0 && written;
        if (!written) std::remove(path.c_str());
    }
    return written;
}

}  // namespace ui
