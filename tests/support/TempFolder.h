#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tests {

// A new folder under /tmp, removed with everything in it at the end of the scope. Path() is
// empty when the folder could not be made.
class TempFolder {
public:
    explicit TempFolder(const char* prefix = "vastmoor-test") {
        std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace tests
