#pragma once
// The items of a manifest: its line grammar, the six kinds of item its tag lines start and the
// usage schedule of a server. ManifestInfo (Manifest.h) holds the items of a loaded manifest.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/Time.h"

namespace Quillmar::Streaming::Manifests {

// What GetItemTag found at the front of the text.
enum class LineKind : uint8_t {
    kEntry,     // a "key=value" line
    kBlank,     // a line of spaces and tabs only
    kEnd,       // the text is used up (or a NUL byte was met)
    kNoEquals,  // a non-blank line without "="
};

// Takes the next line off the front of text (a line ends at any run of CR and LF; a NUL byte
// ends the text). For an entry, key is the text before the first "=" and value the text after
// the last, both trimmed of spaces, tabs, CR and LF; they point into the text.
LineKind GetItemTag(std::string_view& text, std::string_view& key, std::string_view& value);

// Signed decimal as strtol reads it (leading white space and a sign allowed, reading stops at
// the first other character, no digits give 0), saturated at the type's range.
int64_t ReadInt64(std::string_view text);
int32_t ReadInt32(std::string_view text);
// "%d:%d" (hours, minutes) as the Timestamp of that time on 2000-01-01; nothing unless both
// numbers are there and name a time of day (0:00 to 23:59).
std::optional<Time::Timestamp> ReadTimeOfDay(std::string_view text);

// Nanoseconds in a minute, and the Timestamp of a time of day.
inline constexpr Time::Timestamp kNanosecondsPerMinute = int64_t(60) * 1000000000;
constexpr Time::Timestamp TimeOfDay(int32_t hours, int32_t minutes) {
    return (int64_t(hours) * 60 + minutes) * kNanosecondsPerMinute;
}

// Keys compare without regard to case.
bool KeyIs(std::string_view key, const char* name);

enum class ItemKind : uint8_t { kFile, kServer, kServerPath, kTimeslot, kTransport, kParameter };

// The kind a tag line starts ("file", "server", ...; any case); nothing for another key.
std::optional<ItemKind> ItemKindOfTag(std::string_view key);

class ManifestItem {
public:
    explicit ManifestItem(std::string name) : name_(std::move(name)) {}
    virtual ~ManifestItem() = default;
    ManifestItem(const ManifestItem&) = delete;
    ManifestItem& operator=(const ManifestItem&) = delete;

    // Takes one key line of the item; false for a key the item does not know (keys in any
    // case). The base knows none.
    virtual bool ParseValue(std::string_view key, std::string_view value);
    // Writes the item back as manifest lines, its tag line first, with a NUL after them.
    // False, with the buffer empty, when they do not fit.
    virtual bool WriteText(char* buffer, size_t size) const;

    virtual ItemKind Kind() const = 0;
    // The value of the item's tag line.
    const std::string& Name() const { return name_; }
    // WriteText's lines as a text.
    std::string Text() const;

protected:
    // Appends the item's lines to out.
    virtual void AppendText(std::string& out) const = 0;

private:
    std::string name_;
};

// The md5size and splitsize of a transport as a file uses it. md5size is above 0; a splitsize
// of 0 or less means a file stored whole.
struct FileTransport {
    int32_t md5size = 0;
    int32_t splitsize = 0;
};

class FileItem final : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool ParseValue(std::string_view key, std::string_view value) override;
    ItemKind Kind() const override { return ItemKind::kFile; }

    // "name": the name the servers store the file under.
    std::string fileName;
    int64_t size = 0;
    int32_t fileVersion = 0;
    int32_t flags = 0;
    // "path": a server path item's name; replaced by that item's path when linked.
    std::string path;
    std::string transportItem;
    std::vector<std::string> validServers;
    int32_t priority = -1;
    std::vector<std::string> tags;

    // The item name under the manifest's working directory: absolute, with "/" separators.
    std::string localPath;
    std::optional<FileTransport> transport;
    bool present = false;

protected:
    void AppendText(std::string& out) const override;
};

// A server's usage over the day: records {time of day, usage} in time order. The usage at a
// time is that of the last record not later than it.
class UsageSchedule {
public:
    struct Record {
        Time::Timestamp time;
        int32_t usage;
        bool operator==(const Record&) const = default;
    };

    UsageSchedule() { Reset(); }
    // Back to the one record {0:00, 100}.
    void Reset();
    // Adds a time slot: start equal to end covers the whole day, start after end wraps past
    // midnight.
    void AddTimeSlot(Time::Timestamp start, Time::Timestamp end, int32_t usage);
    // 0 when the first record is later than the time.
    int32_t UsageAt(Time::Timestamp timeOfDay) const;
    const std::vector<Record>& Records() const { return records_; }

private:
    // until 0 stands for the end of the day.
    void InsertRange(Time::Timestamp from, int32_t usage, Time::Timestamp until);

    std::vector<Record> records_;
};

class ServerItem final : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool ParseValue(std::string_view key, std::string_view value) override;
    ItemKind Kind() const override { return ItemKind::kServer; }

    // Read on the download threads; retiring a server is the only change after loading.
    int32_t UsageAt(Time::Timestamp timeOfDay) const {
        return active.load(std::memory_order_relaxed) ? schedule.UsageAt(timeOfDay) : 0;
    }

    std::string location;
    std::vector<std::string> timeslotIds;
    // A negative count stands for 10 retries.
    int32_t maxRetry = 5;
    int32_t canDeactivate = 0;
    UsageSchedule schedule;
    std::atomic<bool> active{true};

protected:
    void AppendText(std::string& out) const override;
};

class ServerPathItem final : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool ParseValue(std::string_view key, std::string_view value) override;
    ItemKind Kind() const override { return ItemKind::kServerPath; }

    std::string path;

protected:
    void AppendText(std::string& out) const override;
};

// Its three values have no default: a server that names a slot lacking one cannot be linked.
class TimeslotItem final : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool ParseValue(std::string_view key, std::string_view value) override;
    ItemKind Kind() const override { return ItemKind::kTimeslot; }
    bool Complete() const { return startTime && endTime && usage; }

    std::optional<Time::Timestamp> startTime;
    std::optional<Time::Timestamp> endTime;
    std::optional<int32_t> usage;

protected:
    void AppendText(std::string& out) const override;
};

class TransportItem final : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool ParseValue(std::string_view key, std::string_view value) override;
    ItemKind Kind() const override { return ItemKind::kTransport; }

    std::optional<int32_t> md5size;
    std::optional<int32_t> splitsize;

protected:
    void AppendText(std::string& out) const override;
};

class ParameterItem final : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool ParseValue(std::string_view key, std::string_view value) override;
    ItemKind Kind() const override { return ItemKind::kParameter; }

    std::string value;

protected:
    void AppendText(std::string& out) const override;
};

// True when a file item's name may become a local path below the working directory: relative,
// without a root, a drive or a ".." part (either separator), and naming more than "." parts.
bool IsConfinedName(std::string_view name);

}  // namespace Quillmar::Streaming::Manifests
