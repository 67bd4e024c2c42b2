/*
 * Looks an image up by name under the lock and, on a miss, fetches its bytes, decodes them and
 * stores the result before the lock is released.
 */
#include "ui/ImageCache.h"

#include <utility>

#include "ui/PngReader.h"

namespace ui {

ImageCache::ImageCache(Source source) : source_(std::move(source)) {}

const Surface* ImageCache::Load(std::string_view name) {
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    auto found = images_.find(name);
    if (found != images_.end()) return found->second.get();
    ResourceBytes bytes = source_ ? source_(name) : ResourceBytes{};
    if (bytes.data == nullptr) return nullptr;
    CReadFromBuffer reader(bytes.data, bytes.size);
    std::unique_ptr<Surface> image = LoadPngBitmap(reader);
    // Taken before the move below, which leaves image empty. The surface itself stays where it is,
    // so later insertions do not invalidate this pointer.
    const Surface* result = image.get();
    images_.emplace(std::string(name), std::move(image));
    return result;
}

const Surface* LoadPngResource(std::string_view name) {
    // Never destroyed: widgets may still draw while other statics go away at exit.
    static ImageCache* cache = new ImageCache(
        [](std::string_view resource) { return LoadResourceBytes(resource, "PNG"); });
    return cache->Load(name);
}

}  // namespace ui
