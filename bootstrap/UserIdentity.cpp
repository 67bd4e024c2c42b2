/*
 * Gives each user a lasting id. GetOrCreateUserUuid tries the stored value first and falls back to
 * a fresh UUID, which it writes back before returning it. Reading and writing use the same key and
 * value name in the current user's settings store.
 */
#include "bootstrap/UserIdentity.h"

#include <uuid/uuid.h>

#include "platform/SettingsStore.h"

namespace Bootstrapper {

std::string CreateUuidString() {
    uuid_t uuid;
    uuid_generate(uuid);
    // Room for the 36 characters and the terminating NUL that uuid_unparse_upper writes.
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

bool ReadUserUuid(std::string& text) {
    text.clear();
    platform::SettingValue value;
    if (platform::SettingsStore::ForCurrentUser().Read(kUserIdKey, kUserIdValue, &value) !=
        platform::SettingLookup::kFound) {
        return false;
    }
    switch (value.type) {
        case platform::SettingType::kString:
            if (value.text.size() > kMaxUserIdLength) return false;
            text = std::move(value.text);
            return true;
        case platform::SettingType::kUInt32:
            text = std::to_string(value.number);
            return true;
    }
    return false;
}

bool WriteUserUuid(const std::string& text) {
    return platform::SettingsStore::ForCurrentUser().Write(kUserIdKey, kUserIdValue,
                                                           platform::SettingValue::String(text));
}

std::string GetOrCreateUserUuid() {
    std::string id;
    // An empty stored string reads successfully, so the result of the read alone would let ""
    // through as an id.
    if (ReadUserUuid(id) && !id.empty()) return id;
    id = CreateUuidString();
    (void)WriteUserUuid(id);
    return id;
}

}  // namespace Bootstrapper
