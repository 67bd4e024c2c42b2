/*
 * Finds resources by walking a table in order and returning the first row whose type and key
 * match, the key being a name or an integer id. LoadResourceBytes runs the same search over the
 * embedded table. Results point at the row's own data without copying it, and an empty
 * ResourceBytes means no match.
 */
#include "ui/Resources.h"

namespace ui {

namespace {

bool EqualsIgnoringCase(const char* text, std::string_view other) {
    if (text == nullptr) return false;
    size_t i = 0;
    for (; i < other.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        unsigned char b = static_cast<unsigned char>(other[i]);
        // Stopping at the end of text keeps the index inside it, even when other holds a NUL
        // itself.
        if (a == 0) return false;
        if (a >= 'a' && a <= 'z') a -= 'a' - 'A';
        if (b >= 'a' && b <= 'z') b -= 'a' - 'A';
        if (a != b) return false;
    }
    // Text must end here too, so IDB_LIN does not find IDB_LINE.
    return text[i] == 0;
}

ResourceBytes BytesOf(const ResourceEntry& entry) {
    return {reinterpret_cast<const uint8_t*>(entry.data), entry.size};
}

}  // namespace

ResourceBytes FindResourceIn(std::span<const ResourceEntry> table, std::string_view name,
                             std::string_view type) {
    for (const ResourceEntry& entry : table) {
        if (entry.name != nullptr && EqualsIgnoringCase(entry.name, name) &&
            EqualsIgnoringCase(entry.type, type)) {
            return BytesOf(entry);
        }
    }
    return {};
}

ResourceBytes FindResourceIn(std::span<const ResourceEntry> table, uint32_t id,
                             std::string_view type) {
    for (const ResourceEntry& entry : table) {
        if (entry.name == nullptr && entry.id == id && EqualsIgnoringCase(entry.type, type)) {
            return BytesOf(entry);
        }
    }
    return {};
}

ResourceBytes LoadResourceBytes(std::string_view name, std::string_view type) {
    return FindResourceIn(EmbeddedResources(), name, type);
}

ResourceBytes LoadResourceBytes(uint32_t id, std::string_view type) {
    return FindResourceIn(EmbeddedResources(), id, type);
}

}  // namespace ui
