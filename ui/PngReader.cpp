#include "ui/PngReader.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ui {

namespace {

constexpr char kUnsupported[] = "unsupported PNG format.";
constexpr char kSurfaceFailed[] = "DIB creation failed.";
constexpr char kOutOfMemory[] = "PNG loading failed : out of memory";
constexpr char kReadError[] = "Read Error";
// Ancillary chunks of any length that the decoder has no use for, as libpng lists them: each
// name followed by a NUL.
constexpr png_byte kUnusedChunks[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0eXIf\0sCAL\0pCAL";

// What one decode holds. It lives in LoadPngBitmap's frame, outside the frame that calls
// setjmp, so everything taken before libpng jumps back is still known and can be given back.
struct Decode {
    CRead* reader = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    Surface* surface = nullptr;
    png_bytep* rows = nullptr;
    bool hasAlpha = false;
    char message[256] = {};
};

// libpng's error callback. A C++ exception must not pass through libpng's C frames, so the
// message is kept and libpng returns to its setjmp; the exception is thrown from there.
void OnError(png_structp png, png_const_charp message) {
    auto* decode = static_cast<Decode*>(png_get_error_ptr(png));
    std::snprintf(decode->message, sizeof decode->message, "%s", message != nullptr ? message : "");
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep data, size_t length) {
    auto* decode = static_cast<Decode*>(png_get_io_ptr(png));
    bool complete = false;
    if (decode != nullptr && decode->reader != nullptr) {
        try {
            complete = decode->reader->Read(data, length) == static_cast<int64_t>(length);
        } catch (...) {
            complete = false;
        }
    }
    if (!complete) png_error(png, kReadError);
}

// Reads the image after the signature into decode.surface. An error anywhere inside returns
// false through longjmp, so no object with a destructor lives in this frame.
bool ReadImage(Decode& decode) {
    if (setjmp(png_jmpbuf(decode.png)) != 0) return false;
    png_structp png = decode.png;
    png_infop info = decode.info;

    png_set_read_fn(png, &decode, OnRead);
    png_set_sig_bytes(png, 8);
    // The size cap below gives the decoder's own message; libpng's limit would give its own.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // libpng takes memory for the whole of these chunks before reading them, and its chunk
    // limit only warns on read, so a length forged near 2 GiB in a file of a hundred bytes
    // would cost that much. Nothing here uses them: they are skipped as they are read.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kUnusedChunks,
                                static_cast<int>(sizeof kUnusedChunks / 5));
    png_read_info(png, info);

    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colorType = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, nullptr, nullptr, nullptr);
    if (width > static_cast<png_uint_32>(Surface::kMaxDimension) ||
        height > static_cast<png_uint_32>(Surface::kMaxDimension)) {
        png_error(png, kUnsupported);
    }

    if (bitDepth == 16) png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (bitDepth < 8 && (colorType & PNG_COLOR_MASK_COLOR) == 0) {
        png_set_expand_gray_1_2_4_to_8(png);
    }
    bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (transparency) png_set_tRNS_to_alpha(png);
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
    png_set_bgr(png);
    double fileGamma = 0;
    if (png_get_gAMA(png, info, &fileGamma) != 0) png_set_gamma(png, 2.2, fileGamma);
    // Every surface has 4 bytes a pixel; an image without alpha gets an opaque fourth byte.
    bool alpha = transparency || (colorType & PNG_COLOR_MASK_ALPHA) != 0;
    if (!alpha) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, nullptr, nullptr, nullptr);
    uint64_t rowBytes = png_get_rowbytes(png, info);
    if (bitDepth != 8 || png_get_channels(png, info) != 4 || rowBytes != uint64_t{width} * 4 ||
        colorType != (alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB)) {
        png_error(png, kUnsupported);
    }

    decode.surface = new (std::nothrow) Surface();
    if (decode.surface == nullptr ||
        !decode.surface->Reset(static_cast<int32_t>(width), static_cast<int32_t>(height))) {
        png_error(png, kSurfaceFailed);
    }
    decode.rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
    if (decode.rows == nullptr) png_error(png, kOutOfMemory);
    for (png_uint_32 y = 0; y < height; ++y) {
        decode.rows[y] = reinterpret_cast<png_bytep>(decode.surface->Row(static_cast<int32_t>(y)));
    }
    png_read_image(png, decode.rows);
    png_read_end(png, nullptr);
    decode.hasAlpha = alpha;
    return true;
}

void PremultiplyAlpha(Surface& surface) {
    for (int32_t y = 0; y < surface.Height(); ++y) {
        Pixel* row = surface.Row(y);
        for (int32_t x = 0; x < surface.Width(); ++x) {
            Pixel p = row[x];
            uint32_t a = p >> 24;
            if (a == 255) continue;
            row[x] = PackBgra(static_cast<uint8_t>(PixelBlue(p) * a / 255),
                              static_cast<uint8_t>(PixelGreen(p) * a / 255),
                              static_cast<uint8_t>(PixelRed(p) * a / 255), static_cast<uint8_t>(a));
        }
    }
}

}  // namespace

int64_t CReadFromBuffer::Read(void* destination, size_t count) {
    if (data_ == nullptr || position_ >= size_) return -1;
    size_t n = count < size_ - position_ ? count : size_ - position_;
    std::memcpy(destination, data_ + position_, n);
    position_ += n;
    return static_cast<int64_t>(n);
}

std::unique_ptr<Surface> LoadPngBitmap(CRead& reader) {
    png_byte signature[8];
    if (reader.Read(signature, sizeof signature) != static_cast<int64_t>(sizeof signature) ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
        return nullptr;
    }

    Decode decode;
    decode.reader = &reader;
    decode.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &decode, OnError, OnWarning);
    if (decode.png == nullptr) throw CPngLoadError(kOutOfMemory);
    decode.info = png_create_info_struct(decode.png);
    if (decode.info == nullptr) {
        png_destroy_read_struct(&decode.png, nullptr, nullptr);
        throw CPngLoadError(kOutOfMemory);
    }

    bool read = ReadImage(decode);
    png_destroy_read_struct(&decode.png, &decode.info, nullptr);
    std::free(decode.rows);
    std::unique_ptr<Surface> surface(decode.surface);
    if (!read) throw CPngLoadError(decode.message);

    surface->SetHasAlpha(decode.hasAlpha);
    if (decode.hasAlpha) PremultiplyAlpha(*surface);
    return surface;
}

}  // namespace ui
