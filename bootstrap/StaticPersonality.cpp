/*
 * Turns a product index and an edition index into an object that answers with identifiers, file
 * names, text keys and the patch service address. Create checks both indexes and finds the
 * product's record; the constructor copies that record's overrides into two maps, which later
 * calls only read. The host suffix is shared by all objects and guarded by a mutex.
 * PatchServiceUrl reads it afresh on each call, so a changed suffix also reaches objects that
 * already exist.
 */
#include "bootstrap/StaticPersonality.h"

#include <mutex>
#include <utility>

#include "base/string/String.h"
#include "bootstrap/Texts.h"

namespace Bootstrapper {
namespace {

// Guards HostSuffix. Both are local statics built on first call, so another file's static
// initialiser can already use them.
std::mutex& HostMutex() {
    static std::mutex mutex;
    return mutex;
}
std::string& HostSuffix() {
    static std::string suffix = kDefaultPatchServiceHostSuffix;
    return suffix;
}

// Later entries replace earlier ones with the same key.
void CopyOverrides(const KeyOverride* list, std::map<std::string, std::string, std::less<>>& map) {
    // An entry with an empty key ends the list, so even a list without overrides needs that entry.
    for (const KeyOverride* entry = list; entry->key[0] != '\0'; ++entry) {
        map.insert_or_assign(entry->key, entry->value);
    }
}

// A key without an override comes back unchanged, so a record needs to list only the names that
// differ.
std::string Lookup(const std::map<std::string, std::string, std::less<>>& map,
                   std::string_view key) {
    auto found = map.find(key);
    return found != map.end() ? found->second : std::string(key);
}

}  // namespace

std::unique_ptr<StaticPersonality> StaticPersonality::Create(int32_t productIndex,
                                                             int32_t editionIndex) {
    // Unsigned, as negative indexes are as wrong as large ones.
    if (uint32_t(editionIndex) >= uint32_t(kEditionCount)) return nullptr;
    const ProductRecord* record = FindProductRecord(productIndex);
    if (record == nullptr) return nullptr;
    return std::unique_ptr<StaticPersonality>(
        new StaticPersonality(productIndex, editionIndex, *record));
}

// The edition later indexes the record's arrays unchecked, so it must have passed the range check
// in Create.
StaticPersonality::StaticPersonality(int32_t productIndex, int32_t editionIndex,
                                     const ProductRecord& record)
    : edition_(editionIndex), product_(productIndex), record_(record) {
    CopyOverrides(record.textKeys, textKeys_);
    CopyOverrides(record.images, images_);
}

std::string StaticPersonality::Uid() const {
    return record_.uid[edition_];
}

std::string StaticPersonality::ProgramCode() const {
    return record_.programCode[edition_];
}

std::string StaticPersonality::SetupFileName() const {
    return record_.setupFileName[edition_];
}

std::string StaticPersonality::PatchServiceUrl(std::string_view locale) const {
    // The region comes from a fixed map, so no outside text reaches the host name.
    std::string region = RegionForLocale(locale);
    // For "koKR" the region "KR" becomes "kr", the first label of the host name.
    for (char& c : region) c = Quillmar::String::AsciiToLower(c);
    return "http://" + region + "." + PatchServiceHostSuffix() + ":1119/patch";
}

bool StaticPersonality::UidHasLocaleSuffix() const {
    if (product_ == kProductDefaultGame && edition_ == kEditionBeta) return false;
    return record_.uidLocaleSuffix != 0;
}

std::string StaticPersonality::TextKey(std::string_view key) const {
    return Lookup(textKeys_, key);
}

std::string StaticPersonality::ImageName(std::string_view key) const {
    return Lookup(images_, key);
}

std::unique_ptr<Personality> StaticPersonalityFactory::Create() {
    return StaticPersonality::Create(ProductIndex.load(), EditionIndex.load());
}

void SetPatchServiceHostSuffix(std::string suffix) {
    std::lock_guard<std::mutex> lock(HostMutex());
    HostSuffix() = std::move(suffix);
}

std::string PatchServiceHostSuffix() {
    std::lock_guard<std::mutex> lock(HostMutex());
    return HostSuffix();
}

}  // namespace Bootstrapper
