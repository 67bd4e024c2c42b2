#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "ui/Surface.h"

// PNG decoding through libpng into premultiplied surfaces.
namespace ui {

// A source of bytes for the decoder.
class CRead {
public:
    virtual ~CRead() = default;
    // Copies up to count bytes to destination: the number copied, or -1 when nothing is left.
    // The decoder takes an exception from Read as a read error.
    virtual int64_t Read(void* /*destination*/, size_t /*count*/) { return -1; }
    // Forgets the source; every later Read gives -1.
    virtual void Reset() = 0;
};

// Reads from memory that the caller keeps alive.
class CReadFromBuffer final : public CRead {
public:
    CReadFromBuffer(const void* data, size_t size)
        : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    // -1 without data or at the end; else the smaller of count and the bytes left.
    int64_t Read(void* destination, size_t count) override;
    void Reset() override { data_ = nullptr; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// A decoding error, with libpng's message or one of the decoder's own:
// "unsupported PNG format.", "DIB creation failed.", "PNG loading failed : out of memory",
// "Read Error".
class CPngLoadError : public std::exception {
public:
    explicit CPngLoadError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const { return message_; }

private:
    std::string message_;
};

// Decodes the PNG that the reader holds into a top-down surface of premultiplied BGRA pixels
// (blue, green and red each value * alpha / 255, rounded down). Samples of 16 bits keep their
// high byte; palettes, grey and fewer than 8 bits are expanded to 8-bit colour; a transparency
// chunk becomes alpha; a gamma chunk is corrected for a screen gamma of 2.2; interlaced images
// are supported. An image without alpha has HasAlpha() false and alpha 255 throughout.
//
// Returns null when the first 8 bytes are missing or are not the PNG signature. Throws
// CPngLoadError for a PNG that cannot be decoded, including a width or height beyond
// Surface::kMaxDimension ("unsupported PNG format.") and data that ends early ("Read Error");
// everything the decoder took is given back first.
std::unique_ptr<Surface> LoadPngBitmap(CRead& reader);

}  // namespace ui
