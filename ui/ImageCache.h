#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/lock/CriticalSection.h"
#include "ui/Resources.h"
#include "ui/Surface.h"

namespace ui {

// Decoded images by resource name. Safe to call from any thread: each lookup, and the load
// behind it, runs under the cache's lock. Images live as long as the cache and are never
// changed; callers only draw them.
class ImageCache {
public:
    // Gives the bytes of the "PNG" resource with a name, {nullptr, 0} when there is none.
    using Source = std::function<ResourceBytes(std::string_view name)>;

    explicit ImageCache(Source source);
    ImageCache(const ImageCache&) = delete;
    ImageCache& operator=(const ImageCache&) = delete;

    // The image of that name, decoded on first use. Null when there is no such resource (not
    // remembered, so a later call asks again) or when the resource is not a PNG (remembered as
    // null). A resource that fails to decode throws CPngLoadError, is not remembered, and
    // leaves the cache unlocked.
    const Surface* Load(std::string_view name);

private:
    Quillmar::Lock::CriticalSection lock_;
    Source source_;
    std::map<std::string, std::unique_ptr<Surface>, std::less<>> images_;
};

// The process-wide cache over the program's own resources (LoadResourceBytes of type "PNG"),
// made on first use and kept until the process ends.
const Surface* LoadPngResource(std::string_view name);

}  // namespace ui
