/*
 * Builds one log entry from several text parts and dispatches it to the registry, unless the level
 * lies below the source's own.
 */
#include "analytics/LogLine.h"

#include "applog/Entry.h"
#include "applog/EntryStream.h"
#include "applog/Registry.h"

namespace vlx::analytics {

void WriteLogLine(const vemo::log::Source& source, int level,
                  std::initializer_list<std::string_view> parts) {
    if (source.GetLevel() > level) return;
    try {
        vemo::log::Entry entry;
        entry.thread = vemo::log::CurrentThreadName();
        entry.source = source.Name() != nullptr ? source.Name() : "";
        entry.time = vemo::log::CurrentTimestamp();
        entry.level = level;
        // Adding up the sizes first lets the message allocate at most once, however many parts
        // follow.
        size_t size = 0;
        for (std::string_view part : parts) size += part.size();
        entry.message.reserve(size);
        for (std::string_view part : parts) entry.message += part;
        vemo::log::GetRegistry().Dispatch(entry);
    } catch (...) {
        // A report must never fail because its log line could not be written.
    }
}

}  // namespace vlx::analytics
