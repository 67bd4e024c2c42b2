#include "base/file/Inode.h"

#include <climits>
#include <new>
#include <string_view>
#include <unordered_map>

#include "base/file/File.h"
#include "base/lock/CriticalSection.h"
#include "base/string/Path.h"
#include "base/using/Using.h"

namespace Quillmar::Inode {

namespace {

using IdentityMap = std::unordered_map<std::string, int32_t>;

// Never destroyed, so that the module works from static destructors in any order.
Lock::CriticalSection& MapLock() {
    static Lock::CriticalSection* lock = new Lock::CriticalSection;
    return *lock;
}

// Under MapLock.
IdentityMap* byPassedPath = nullptr;
IdentityMap* byAbsolutePath = nullptr;
int32_t lastIdentity = 0;

// Under MapLock.
bool EnsureMapsLocked() {
    if (byPassedPath == nullptr) byPassedPath = new (std::nothrow) IdentityMap;
    if (byAbsolutePath == nullptr) byAbsolutePath = new (std::nothrow) IdentityMap;
    return byPassedPath != nullptr && byAbsolutePath != nullptr;
}

// Under MapLock.
int32_t FindLocked(const IdentityMap* map, const std::string& key) {
    if (map == nullptr) return 0;
    const auto found = map->find(key);
    return found == map->end() ? 0 : found->second;
}

// The key every spelling of the path shares: absolute, the platform's separators, no trailing
// separator (but "/" stays "/"). Case is kept: names on Linux differ by case, and folding would
// make two files share storage records. False when the path does not fit or cannot be made
// absolute.
bool MakeAbsoluteKey(const std::string& path, std::string& key) {
    char native[File::kPathBufferSize];
    char absolute[File::kPathBufferSize];
    if (!String::CopyToForwardSlashes(native, path.c_str(), sizeof native)) return false;
    if (!File::MakeAbsolutePath(native, absolute, sizeof absolute)) return false;
    std::string_view text(absolute);
    if (text.size() > 1 && String::IsSeparator(text.back())) text.remove_suffix(1);
    key.assign(text);
    return !key.empty();
}

Using::ModuleRegistration registration{"Quillmar::Inode", {"Quillmar::Memory"}, &Shutdown};

}  // namespace

int32_t GetInode(const std::string& path) {
    if (path.find('\0') != std::string::npos) return 0;
    try {
        {
            Lock::CriticalSectionLock lock(MapLock());
            if (!EnsureMapsLocked()) return 0;
            if (const int32_t identity = FindLocked(byPassedPath, path)) return identity;
        }
        // Made absolute outside the lock: the file layer takes locks of its own.
        std::string key;
        if (!MakeAbsoluteKey(path, key)) return 0;

        Lock::CriticalSectionLock lock(MapLock());
        if (!EnsureMapsLocked()) return 0;
        int32_t identity = FindLocked(byAbsolutePath, key);
        if (identity == 0) {
            if (lastIdentity == INT32_MAX) return 0;
            identity = ++lastIdentity;
            byAbsolutePath->emplace(std::move(key), identity);
        }
        byPassedPath->emplace(path, identity);
        return identity;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

void Clear() {
    Lock::CriticalSectionLock lock(MapLock());
    if (byPassedPath != nullptr) byPassedPath->clear();
    if (byAbsolutePath != nullptr) byAbsolutePath->clear();
}

void Shutdown() {
    Lock::CriticalSectionLock lock(MapLock());
    delete byPassedPath;
    delete byAbsolutePath;
    byPassedPath = nullptr;
    byAbsolutePath = nullptr;
}

}  // namespace Quillmar::Inode
