#include <sys/stat.h>

#include "streaming/storage/PartialFile.h"

namespace Quillmar::Storage {

bool PartialFileBase::Locking::PathNamesOpenFile(const char* path,
                                                 const File::StreamRecord* record) {
    if (path == nullptr || record == nullptr || record->handle == File::kInvalidHandle) {
        return false;
    }
    struct stat held {
    }, named{};
    // The record's name is the path as the provider handed it to the system.
    const char* osPath = record->name != nullptr ? record->name : path;
    if (fstat(record->handle, &held) != 0 || stat(osPath, &named) != 0) {
        return false;
    }
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace Quillmar::Storage
