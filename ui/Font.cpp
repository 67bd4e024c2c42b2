/*
 * Turns a face name and a size into a shared platform font, and picks a face for a Korean or
 * Chinese locale. GetFont builds a text key from the face and the requested size and looks it up
 * in a map kept for the process; on a miss it opens the font at a cleaned, whole pixel size. The
 * default face, the map and the key buffer sit in one state object behind one mutex.
 */
#include "ui/Font.h"

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "ui/Resources.h"

namespace ui {
namespace {

constexpr float kUnsetSize = 12.0f;
constexpr float kMaxSize = 1024.0f;

// 16-byte entries, as the table was laid out: the native name first, then the English one.
struct LocaleFaces {
    const char* locale;
    const char* first;
    const char* second;
};
constexpr LocaleFaces kLocaleFaces[] = {
    {"koKR", "맑은 고딕", "Malgun Gothic"},
    {"zhCN", "微软雅黑", "Microsoft YaHei"},
    {"zhTW", "微軟正黑", "Microsoft JhengHei"},
};

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? char(a[i] - 'A' + 'a') : a[i];
        const char y = (b[i] >= 'A' && b[i] <= 'Z') ? char(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

struct FontState {
    std::mutex mutex;
    std::string defaultFace = kEmbeddedFace;
    // The transparent std::less<> lets GetFont search with a string_view and build no temporary
    // string.
    std::map<std::string, std::unique_ptr<platform::Font>, std::less<>> fonts;
    std::string key;
};

// Kept for the process: fonts must outlive every object that may still draw text.
FontState& State() {
    static FontState* state = new FontState();
    return *state;
}

float UsableSize(float size) {
    if (!std::isfinite(size)) return kUnsetSize;
    size = std::fabs(size);
    if (size < 1.0f) return kUnsetSize;
    return std::min(size, kMaxSize);
}

}  // namespace

std::string RegisterFontBytes(const void* bytes, size_t size) {
    return platform::RegisterFontFromMemory(bytes, size);
}

bool RegisterEmbeddedFont() {
    // Threads that race here wait for one run of the initialiser and share its result, a failure
    // included.
    static const bool registered = [] {
        const ResourceBytes font = LoadResourceBytes("IDF_QUILLMAR_FONT", "QMFNT");
        return font.data != nullptr && !RegisterFontBytes(font.data, font.size).empty();
    }();
    return registered;
}

std::string DefaultFace() {
    FontState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.defaultFace;
}

void SetDefaultFace(std::string face) {
    FontState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.defaultFace = std::move(face);
}

std::string LocaleFontFace(std::string_view locale,
                           const std::function<bool(std::string_view face)>& isInstalled) {
    for (const LocaleFaces& entry : kLocaleFaces) {
        if (!EqualNoCase(locale, entry.locale)) continue;
        if (isInstalled(entry.first)) return entry.first;
        if (isInstalled(entry.second)) return entry.second;
        return {};
    }
    return {};
}

std::string LocaleFontFace(std::string_view locale) {
    return LocaleFontFace(locale, platform::IsFontFamilyInstalled);
}

namespace {

void AppendFontCacheKey(std::string& key, std::string_view face, float size) {
    // The largest float needs 39 digits, a point and six decimals, 46 characters in all, so 64 are
    // enough.
    char number[64];
    const auto result =
        std::to_chars(number, number + sizeof number, std::fabs(size), std::chars_format::fixed, 6);
    key.append(face);
    key += '-';
    key.append(number, result.ec == std::errc() ? result.ptr : number);
    key += "-normal";
}

}  // namespace

std::string FontCacheKey(std::string_view face, float size) {
    std::string key;
    AppendFontCacheKey(key, face, size);
    return key;
}

platform::Font* GetFont(std::string_view face, float size) {
    FontState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The view may point into state.defaultFace, so it holds only while the lock keeps
    // SetDefaultFace out.
    const std::string_view name = face.empty() ? std::string_view(state.defaultFace) : face;
    // Built in a reused buffer, so a paint with warm fonts allocates nothing here.
    state.key.clear();
    AppendFontCacheKey(state.key, name, size);
    auto it = state.fonts.find(std::string_view(state.key));
    if (it == state.fonts.end()) {
        // A font that cannot be had is remembered too, so it is not tried on every paint.
        const int32_t pixels = int32_t(UsableSize(size));
        it = state.fonts.emplace(state.key, platform::OpenFont(name, pixels)).first;
    }
    return it->second.get();
}

}  // namespace ui
