// The settings store over any file: a file that is not a store is reported corrupt (1009),
// never half read; writing over it keeps the old file as "<path>.corrupt" and makes a store
// that reads back what was written; and any key, name and text survive the file format.
//
// The input is the store file; its first line, split at the first '=', also gives the key
// and name written, and the whole input is the text stored.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/ErrorCodes.h"
#include "platform/SettingsStore.h"
#include "tests/support/FuzzSupport.h"
#include "tests/support/TempFolder.h"

namespace {

using platform::SettingLookup;
using platform::SettingValue;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void CheckReads(const platform::SettingsStore& store, std::string_view key, std::string_view name,
                const SettingValue& want) {
    SettingValue value;
    FUZZ_CHECK(store.Read(key, name, &value) == SettingLookup::kFound);
    FUZZ_CHECK(value == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tests::TempFolder folder("vastmoor-fuzz");
    const std::string path = folder.Path() + "/store/settings";
    std::error_code ignored;
    std::filesystem::remove_all(folder.Path() + "/store", ignored);
    std::filesystem::create_directories(folder.Path() + "/store", ignored);

    const std::string file(reinterpret_cast<const char*>(data), data ? size : 0);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(file.data(), std::streamsize(file.size()));
    }
    const std::string line = file.substr(0, file.find('\n'));
    const size_t equals = line.find('=');
    std::string key = line.substr(0, equals);
    const std::string name = equals == std::string::npos ? "" : line.substr(equals + 1);
    if (key.empty()) key = "Software\\Quillmar Entertainment";

    platform::SettingsStore store(path);
    const SettingLookup lookup = store.Read(key, name, nullptr);
    const bool corrupt = lookup == SettingLookup::kFailed;
    if (corrupt) FUZZ_CHECK(platform::LastError() == platform::kErrorBadDatabase);

    // Deleting from a corrupt store leaves the file alone.
    if (corrupt) {
        FUZZ_CHECK(!store.Delete(key, name));
        FUZZ_CHECK(platform::LastError() == platform::kErrorBadDatabase);
        FUZZ_CHECK(ReadFile(path) == file);
    }

    const SettingValue text = SettingValue::String(file);
    FUZZ_CHECK(store.Write(key, name, text));
    CheckReads(store, key, name, text);
    if (corrupt) FUZZ_CHECK(ReadFile(path + ".corrupt") == file);

    // The same key and name in another case are the same value; a number replaces the text.
    std::string otherCase = key;
    for (char& c : otherCase) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    const SettingValue number = SettingValue::UInt32(uint32_t(size * 2654435761u));
    FUZZ_CHECK(store.Write(otherCase, name, number));
    CheckReads(store, key, name, number);

    FUZZ_CHECK(store.Delete(key, name));
    FUZZ_CHECK(store.Read(key, name, nullptr) == SettingLookup::kMissingValue);
    return 0;
}
