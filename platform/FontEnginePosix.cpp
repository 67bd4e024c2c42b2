#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/FontEngine.h"

namespace platform {
namespace {

constexpr int32_t kMaxPixelSize = 1024;
constexpr FT_Long kMaxCollectionFaces = 256;

// Light hinting snaps to the pixel grid vertically only and keeps whole-pixel advances;
// embedded bitmaps are skipped so every size is anti-aliased alike.
constexpr FT_Int32 kScalableLoadFlags = FT_LOAD_TARGET_LIGHT | FT_LOAD_NO_BITMAP;
constexpr FT_Int32 kBitmapLoadFlags = FT_LOAD_TARGET_LIGHT;

char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

// The characters of a face, copied out of fontconfig's set into plain memory, so that fonts
// kept until exit hold nothing of fontconfig's: 256-character pages, sorted by base.
class CharacterSet {
public:
    explicit CharacterSet(const FcCharSet* set) {
        FcChar32 map[FC_CHARSET_MAP_SIZE];
        FcChar32 next = 0;
        for (FcChar32 base = FcCharSetFirstPage(set, map, &next); base != FC_CHARSET_DONE;
             base = FcCharSetNextPage(set, map, &next)) {
            Page page{base, {}};
            std::copy(std::begin(map), std::end(map), page.bits.begin());
            pages_.push_back(page);
        }
    }

    bool Has(char32_t c) const {
        const uint32_t base = uint32_t(c) & ~0xFFu;
        const auto it =
            std::lower_bound(pages_.begin(), pages_.end(), base,
                             [](const Page& page, uint32_t b) { return page.base < b; });
        if (it == pages_.end() || it->base != base) return false;
        const uint32_t bit = uint32_t(c) & 0xFF;
        return (it->bits[bit >> 5] >> (bit & 31)) & 1;
    }

private:
    struct Page {
        uint32_t base;
        std::array<uint32_t, FC_CHARSET_MAP_SIZE> bits;
    };
    std::vector<Page> pages_;
};

// One face of the system's fallback order for a family.
struct FallbackFace {
    std::string file;
    int index = 0;
    std::string family;
    CharacterSet characters;
};
using FallbackList = std::vector<FallbackFace>;

struct MemoryFace {
    std::string family;
    const std::vector<uint8_t>* bytes;
    FT_Long index;
};

// What the fonts share: FreeType's library object, whose face creation and destruction must
// not overlap, the faces registered from memory, and fontconfig. Never destroyed, so fonts
// held by process-wide caches stay usable while other static objects go away.
struct Engine {
    std::mutex mutex;
    FT_Library library = nullptr;
    bool fontconfig = false;
    std::vector<std::unique_ptr<const std::vector<uint8_t>>> blobs;
    std::vector<MemoryFace> memoryFaces;
    // By the family asked for, ASCII case folded; shared by the fonts of every size.
    std::map<std::string, std::shared_ptr<const FallbackList>> fallbackLists;

    Engine() {
        if (FT_Init_FreeType(&library) != 0) library = nullptr;
        fontconfig = FcInit() == FcTrue;
    }
};

Engine* createdEngine = nullptr;

Engine& TheEngine() {
    static Engine* engine = createdEngine = new Engine();
    return *engine;
}

// Hands fontconfig's configuration back at exit, so leak checkers see it freed (it holds
// pointers in forms they cannot follow). Caches of fonts made after start-up are destroyed
// before this; fonts keep copies of what they use, and any lookup after it finds memory
// faces only.
struct FontconfigShutdown {
    ~FontconfigShutdown() {
        Engine* engine = createdEngine;
        if (!engine) return;
        std::lock_guard<std::mutex> lock(engine->mutex);
        if (engine->fontconfig) FcFini();
        engine->fontconfig = false;
    }
} fontconfigShutdown;

std::string FcString(FcPattern* pattern, const char* object) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || !value) return {};
    return reinterpret_cast<const char*>(value);
}

// A pattern asking for the family, with the system's substitution rules applied, as a
// window system would resolve a face name. The caller destroys it.
FcPattern* FamilyPattern(std::string_view family) {
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return nullptr;
    const std::string name(family);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    return pattern;
}

// Sets the face to the pixel size: scalable faces exactly, bitmap-only faces to their
// nearest strike.
bool SetPixelSize(FT_Face face, int32_t pixelSize) {
    if (FT_IS_SCALABLE(face)) return FT_Set_Pixel_Sizes(face, 0, FT_UInt(pixelSize)) == 0;
    if (face->num_fixed_sizes <= 0) return false;
    int best = 0;
    for (int i = 1; i < face->num_fixed_sizes; ++i) {
        if (std::abs(face->available_sizes[i].height - pixelSize) <
            std::abs(face->available_sizes[best].height - pixelSize)) {
            best = i;
        }
    }
    return FT_Select_Size(face, best) == 0;
}

FT_Int32 LoadFlags(FT_Face face) {
    return FT_IS_SCALABLE(face) ? kScalableLoadFlags : kBitmapLoadFlags;
}

bool Rasterise(FT_Face face, FT_UInt index, Glyph* out) {
    if (FT_Load_Glyph(face, index, LoadFlags(face) | FT_LOAD_RENDER) != 0) return false;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY && bitmap.pixel_mode != FT_PIXEL_MODE_MONO &&
        bitmap.rows != 0 && bitmap.width != 0) {
        return false;
    }
    Glyph glyph;
    glyph.advance = int32_t((slot->advance.x + 32) >> 6);
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    glyph.width = int32_t(bitmap.width);
    glyph.height = int32_t(bitmap.rows);
    glyph.coverage.resize(size_t(glyph.width) * size_t(glyph.height));
    const int grays = bitmap.num_grays > 1 ? bitmap.num_grays - 1 : 1;
    for (int32_t y = 0; y < glyph.height; ++y) {
        // A negative pitch means the rows run bottom-up in memory.
        const unsigned char* row =
            bitmap.pitch >= 0 ? bitmap.buffer + ptrdiff_t(y) * bitmap.pitch
                              : bitmap.buffer + ptrdiff_t(glyph.height - 1 - y) * -bitmap.pitch;
        uint8_t* dst = glyph.coverage.data() + size_t(y) * size_t(glyph.width);
        for (int32_t x = 0; x < glyph.width; ++x) {
            if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
                dst[x] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
            } else if (grays == 255) {
                dst[x] = row[x];
            } else {
                dst[x] = uint8_t(std::min(255, row[x] * 255 / grays));
            }
        }
    }
    *out = std::move(glyph);
    return true;
}

void LineMetrics(FT_Face face, int32_t pixelSize, int32_t* ascent, int32_t* descent) {
    if (FT_IS_SCALABLE(face) && face->units_per_EM > 0) {
        long up = face->ascender;
        long down = -long(face->descender);
        const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        if (os2 && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
            up = os2->usWinAscent;
            down = os2->usWinDescent;
        }
        const double scale = double(pixelSize) / double(face->units_per_EM);
        *ascent = int32_t(std::lround(double(up) * scale));
        *descent = int32_t(std::lround(double(down) * scale));
    } else {
        *ascent = int32_t((face->size->metrics.ascender + 32) >> 6);
        *descent = int32_t((-face->size->metrics.descender + 32) >> 6);
    }
}

// The system's fallback order for the family: the faces that add characters to those before
// them, scalable ones only. Called with the engine's lock held.
std::shared_ptr<const FallbackList> FallbacksFor(Engine& engine, const std::string& family) {
    std::string key = family;
    for (char& c : key) c = FoldAscii(c);
    auto it = engine.fallbackLists.find(key);
    if (it != engine.fallbackLists.end()) return it->second;
    auto list = std::make_shared<FallbackList>();
    if (engine.fontconfig) {
        if (FcPattern* pattern = FamilyPattern(family)) {
            FcResult result = FcResultNoMatch;
            if (FcFontSet* set = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result)) {
                for (int i = 0; i < set->nfont; ++i) {
                    FcPattern* font = set->fonts[i];
                    FcBool scalable = FcTrue;
                    FcCharSet* charset = nullptr;
                    if ((FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) == FcResultMatch &&
                         !scalable) ||
                        FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch) {
                        continue;
                    }
                    FallbackFace face{FcString(font, FC_FILE), 0, FcString(font, FC_FAMILY),
                                      CharacterSet(charset)};
                    if (face.file.empty()) continue;
                    if (FcPatternGetInteger(font, FC_INDEX, 0, &face.index) != FcResultMatch) {
                        face.index = 0;
                    }
                    list->push_back(std::move(face));
                }
                FcFontSetDestroy(set);
            }
            FcPatternDestroy(pattern);
        }
    }
    engine.fallbackLists.emplace(std::move(key), list);
    return list;
}

}  // namespace

struct Font::Impl {
    struct Cached {
        Glyph glyph;
        int source = -1;  // -1 the primary face, else an index into the fallbacks
    };

    int32_t pixelSize = 0;
    FT_Face primary = nullptr;
    std::string family;
    int32_t ascent = 0;
    int32_t descent = 0;
    // Listed on the first character the primary face lacks; then one face of our own per
    // entry, at our size, opened when first needed (null after a failed open).
    std::shared_ptr<const FallbackList> fallbacks;
    std::vector<FT_Face> fallbackFaces;
    std::vector<bool> fallbackTried;
    std::unordered_map<char32_t, Cached> glyphs;

    ~Impl() {
        if (!primary) return;  // OpenFace gave up, holding the lock
        Engine& engine = TheEngine();
        std::lock_guard<std::mutex> lock(engine.mutex);
        for (FT_Face face : fallbackFaces) {
            if (face) FT_Done_Face(face);
        }
        FT_Done_Face(primary);
    }

    // Called with the engine's lock held.
    FT_Face FallbackFaceAt(Engine& engine, size_t i) {
        if (fallbackTried[i]) return fallbackFaces[i];
        fallbackTried[i] = true;
        const FallbackFace& entry = (*fallbacks)[i];
        FT_Face face = nullptr;
        if (FT_New_Face(engine.library, entry.file.c_str(), entry.index, &face) != 0) {
            return nullptr;
        }
        if (!SetPixelSize(face, pixelSize)) {
            FT_Done_Face(face);
            return nullptr;
        }
        fallbackFaces[i] = face;
        return face;
    }

    Cached Load(char32_t codePoint) {
        Cached cached;
        const FT_UInt index = FT_Get_Char_Index(primary, codePoint);
        if (index != 0 && Rasterise(primary, index, &cached.glyph)) return cached;

        Engine& engine = TheEngine();
        if (!fallbacks) {
            std::lock_guard<std::mutex> lock(engine.mutex);
            fallbacks = FallbacksFor(engine, family);
            fallbackFaces.assign(fallbacks->size(), nullptr);
            fallbackTried.assign(fallbacks->size(), false);
        }
        for (size_t i = 0; i < fallbacks->size(); ++i) {
            if (!(*fallbacks)[i].characters.Has(codePoint)) continue;
            FT_Face face;
            {
                std::lock_guard<std::mutex> lock(engine.mutex);
                face = FallbackFaceAt(engine, i);
            }
            if (!face) continue;
            const FT_UInt fallbackIndex = FT_Get_Char_Index(face, codePoint);
            if (fallbackIndex != 0 && Rasterise(face, fallbackIndex, &cached.glyph)) {
                cached.source = int(i);
                return cached;
            }
        }
        // Nobody has it: the missing-glyph box, as the window system draws.
        if (!Rasterise(primary, 0, &cached.glyph)) cached.glyph = Glyph{};
        return cached;
    }

    const Cached& Find(char32_t codePoint) {
        auto it = glyphs.find(codePoint);
        if (it == glyphs.end()) it = glyphs.emplace(codePoint, Load(codePoint)).first;
        return it->second;
    }
};

Font::Font(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Font::~Font() = default;

int32_t Font::PixelSize() const {
    return impl_->pixelSize;
}
int32_t Font::Ascent() const {
    return impl_->ascent;
}
int32_t Font::Descent() const {
    return impl_->descent;
}
const std::string& Font::Family() const {
    return impl_->family;
}

const Glyph& Font::GlyphFor(char32_t codePoint) {
    return impl_->Find(codePoint).glyph;
}

std::string Font::FamilyFor(char32_t codePoint) {
    const int source = impl_->Find(codePoint).source;
    return source < 0 ? impl_->family : (*impl_->fallbacks)[size_t(source)].family;
}

std::string RegisterFontFromMemory(const void* bytes, size_t size) {
    if (!bytes || size == 0 || size > size_t(LONG_MAX)) return {};
    Engine& engine = TheEngine();
    std::lock_guard<std::mutex> lock(engine.mutex);
    if (!engine.library) return {};
    const auto* begin = static_cast<const uint8_t*>(bytes);
    auto blob = std::make_unique<const std::vector<uint8_t>>(begin, begin + size);

    std::vector<MemoryFace> faces;
    FT_Long count = 1;
    for (FT_Long i = 0; i < count; ++i) {
        FT_Face face = nullptr;
        if (FT_New_Memory_Face(engine.library, blob->data(), FT_Long(blob->size()), i, &face) !=
            0) {
            if (i == 0) return {};
            continue;
        }
        if (i == 0) count = std::clamp<FT_Long>(face->num_faces, 1, kMaxCollectionFaces);
        if (face->family_name && *face->family_name) {
            faces.push_back(MemoryFace{face->family_name, blob.get(), i});
        }
        FT_Done_Face(face);
    }
    if (faces.empty()) return {};
    std::string family = faces.front().family;
    engine.memoryFaces.insert(engine.memoryFaces.end(), faces.begin(), faces.end());
    engine.blobs.push_back(std::move(blob));
    return family;
}

bool IsFontFamilyInstalled(std::string_view family) {
    if (family.empty()) return false;
    Engine& engine = TheEngine();
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (const MemoryFace& face : engine.memoryFaces) {
        if (EqualNoCase(face.family, family)) return true;
    }
    if (!engine.fontconfig) return false;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    bool found = false;
    if (pattern && objects) {
        const std::string name(family);
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
        if (FcFontSet* set = FcFontList(nullptr, pattern, objects)) {
            found = set->nfont > 0;
            FcFontSetDestroy(set);
        }
    }
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    return found;
}

namespace {

// OpenFont's work, with the engine's lock held; null when no face could be loaded.
std::unique_ptr<Font::Impl> OpenFace(Engine& engine, std::string_view family, int32_t pixelSize) {
    if (!engine.library) return nullptr;
    auto impl = std::make_unique<Font::Impl>();
    impl->pixelSize = pixelSize;
    FT_Face face = nullptr;
    for (const MemoryFace& memory : engine.memoryFaces) {
        if (!EqualNoCase(memory.family, family)) continue;
        if (FT_New_Memory_Face(engine.library, memory.bytes->data(), FT_Long(memory.bytes->size()),
                               memory.index, &face) == 0) {
            impl->family = memory.family;
            break;
        }
        face = nullptr;
    }
    if (!face && engine.fontconfig) {
        if (FcPattern* pattern = FamilyPattern(family)) {
            FcResult result = FcResultNoMatch;
            if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
                const std::string file = FcString(match, FC_FILE);
                int index = 0;
                if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
                if (!file.empty() && FT_New_Face(engine.library, file.c_str(), index, &face) != 0) {
                    face = nullptr;
                }
                impl->family = FcString(match, FC_FAMILY);
                FcPatternDestroy(match);
            }
            FcPatternDestroy(pattern);
        }
    }
    if (!face) return nullptr;
    if (!SetPixelSize(face, pixelSize)) {
        FT_Done_Face(face);
        return nullptr;
    }
    if (impl->family.empty() && face->family_name) impl->family = face->family_name;
    impl->primary = face;
    LineMetrics(face, pixelSize, &impl->ascent, &impl->descent);
    return impl;
}

}  // namespace

std::unique_ptr<Font> OpenFont(std::string_view family, int32_t pixelSize) {
    pixelSize = std::clamp(pixelSize, int32_t(1), kMaxPixelSize);
    Engine& engine = TheEngine();
    std::unique_ptr<Font::Impl> impl;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        impl = OpenFace(engine, family, pixelSize);
    }
    // Made outside the lock: destroying a face takes it.
    return impl ? std::make_unique<Font>(std::move(impl)) : nullptr;
}

}  // namespace platform
