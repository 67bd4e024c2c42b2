#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// The stand-in for the registry: a small typed store of named values under key paths such as
// "Software\Quillmar Entertainment\Quillmar Error", kept in one file. Keys and value names
// compare without ASCII case, as the registry's do, and keep the case they were created with.
//
// Every change is written to a temporary file, flushed and renamed over the store, so a
// reader sees the old store or the new one, never a mix; writers of several processes take
// turns through a lock file. Errors come back through platform::LastError() in the Windows
// numbering.
namespace platform {

// The registry's "configuration database is corrupt": the store file cannot be read as one.
inline constexpr uint32_t kErrorBadDatabase = 1009;

// Numbered as the registry numbers its string and 32-bit value types.
enum class SettingType : uint32_t { kString = 1, kUInt32 = 4 };

struct SettingValue {
    SettingType type = SettingType::kString;
    std::string text;     // kString: any bytes
    uint32_t number = 0;  // kUInt32

    static SettingValue String(std::string text) { return {SettingType::kString, std::move(text)}; }
    static SettingValue UInt32(uint32_t number) { return {SettingType::kUInt32, {}, number}; }
    bool operator==(const SettingValue&) const = default;
};

enum class SettingLookup {
    kFound,
    kMissingKey,    // LastError 2; a missing store file has no keys
    kMissingValue,  // the key exists without the value; LastError 2
    kFailed,        // the store could not be read (LastError), or is corrupt (1009)
};

class SettingsStore {
public:
    // Bytes a store file may take; larger files are corrupt, and writes that would make one
    // fail with error 87.
    static constexpr size_t kMaxStoreBytes = 8u << 20;

    // A store kept in the file at path, whose folder is created on the first write.
    explicit SettingsStore(std::string path) : path_(std::move(path)) {}

    // The current user's store: "<config>/vastmoor/settings", config being $XDG_CONFIG_HOME
    // when that is an absolute path, else "$HOME/.config" (the user database's home when HOME
    // is unset or not absolute). Read afresh on every call. With no home known the path is
    // empty and every operation fails with error 3.
    static SettingsStore ForCurrentUser();

    const std::string& Path() const { return path_; }

    // Fills *value (when given) if the key holds the value. A corrupt store is reported, not
    // repaired; a partly written store is never seen.
    SettingLookup Read(std::string_view key, std::string_view name, SettingValue* value) const;

    // Creates the key when needed and sets the value, replacing any value of that name
    // whatever its type. An empty key is refused (87). A corrupt store is replaced by a new
    // one holding only this value, and kept as "<path>.corrupt". Run as root, the
    // new file and folders belong to the owner of the folder they are made in, so an elevated run
    // keeps the user's store the user's. False, with the old store untouched, on any failure.
    bool Write(std::string_view key, std::string_view name, const SettingValue& value);

    // Removes the value; the key stays. False with error 2 when the key or value is missing,
    // and 1009, leaving the file alone, when the store is corrupt.
    bool Delete(std::string_view key, std::string_view name);

private:
    std::string path_;
};

}  // namespace platform
