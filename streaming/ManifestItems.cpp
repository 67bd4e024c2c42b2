/*
 * Turns manifest text into items and items back into text. GetItemTag cuts the text into key and
 * value views, ItemKindOfTag tells a line that starts an item from one that carries a value, and
 * the item's ParseValue stores the value through the tolerant number and time readers. AppendText
 * writes the same keys back, with the item's own tag line first so that reading creates the item
 * before its values arrive. UsageSchedule is separate: it lays time slots over one another as a
 * sorted list of usage changes, which UsageAt then searches.
 */
#include "streaming/ManifestItems.h"

#include <cstring>
#include <limits>

#include "base/string/Path.h"
#include "base/string/String.h"

namespace Quillmar::Streaming::Manifests {

namespace {

constexpr bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
    return text;
}

// Nothing is escaped. A value that came from GetItemTag holds neither "=" nor a line end, so its
// line reads back unchanged.
void AppendLine(std::string& out, const char* key, std::string_view value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
}

void AppendLine(std::string& out, const char* key, int64_t value) {
    AppendLine(out, key, std::to_string(value));
}

// Works in whole minutes and pads the minute to two digits: 485 minutes become 8 and 5, written as
// "8:05".
void AppendTime(std::string& out, const char* key, Time::Timestamp time) {
    const int64_t minutes = time / kNanosecondsPerMinute;
    const int64_t minute = minutes % 60;
    AppendLine(out, key,
               std::to_string(minutes / 60) + (minute < 10 ? ":0" : ":") + std::to_string(minute));
}

}  // namespace

// The key and value are views into the caller's buffer, which must outlive them, and they are set
// for kEntry alone. A NUL ends the text even when more characters follow it.
LineKind GetItemTag(std::string_view& text, std::string_view& key, std::string_view& value) {
    if (text.empty() || text.front() == '\0') {
        text = {};
        return LineKind::kEnd;
    }
    size_t end = 0;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n' && text[end] != '\0') ++end;
    const std::string_view line = text.substr(0, end);
    // The whole run of line ends is consumed, so "\r\n" counts once and empty lines after a line
    // are never reported. A NUL is left in place for the next call to stop at.
    size_t next = end;
    while (next < text.size() && (text[next] == '\r' || text[next] == '\n')) ++next;
    text.remove_prefix(next);

    const size_t first = line.find('=');
    if (first == std::string_view::npos) {
        return Trim(line).empty() ? LineKind::kBlank : LineKind::kNoEquals;
    }
    key = Trim(line.substr(0, first));
    // The key ends at the first "=" and the value starts after the last, so "a = b = c" gives "a"
    // and "c".
    value = Trim(line.substr(line.rfind('=') + 1));
    return LineKind::kEntry;
}

// Reads leading digits and ignores what follows: "12ab" is 12, and text without digits is 0.
// Numbers out of range stop at the nearest limit.
int64_t ReadInt64(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    // Accumulated as a negative number, so INT64_MIN fits.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const int digit = text[at] - '0';
        // Tests for overflow before multiplying, since signed overflow is undefined. Division
        // rounds toward zero, which makes the bound exact: at -922337203685477580 a digit 8 still
        // fits and gives the minimum, while a 9 saturates. Once at the minimum, further digits
        // keep it there.
        if (value < (kMin + digit) / 10) {
            value = kMin;
        } else {
            value = value * 10 - digit;
        }
    }
    if (negative) return value;
    // The minimum has no positive counterpart, so negating it would overflow; 9223372036854775808
    // therefore becomes the maximum.
    return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

// Clamps instead of casting directly, which would keep just the low bits: 4294967297 gives
// 2147483647, not 1.
int32_t ReadInt32(std::string_view text) {
    const int64_t value = ReadInt64(text);
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Unlike the plain number readers this one can fail. "8:5" is 8:05, while "24:00", "8" and "8 :30"
// are refused; text after the minutes is ignored, so "8:30:15" is 8:30.
std::optional<Time::Timestamp> ReadTimeOfDay(std::string_view text) {
    // Each number as "%d" takes it: white space, a sign, then at least one digit.
    auto number = [&text](int64_t& out) {
        size_t at = 0;
        while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
            ++at;
        }
        size_t digits = at + (at < text.size() && (text[at] == '+' || text[at] == '-'));
        const size_t firstDigit = digits;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        // Without this test a missing number would pass as 0, since ReadInt64 returns 0 for no
        // digits.
        if (digits == firstDigit) return false;
        out = ReadInt64(text.substr(0, digits));
        text.remove_prefix(digits);
        return true;
    };
    int64_t hours = 0;
    int64_t minutes = 0;
    if (!number(hours) || text.empty() || text.front() != ':') return std::nullopt;
    text.remove_prefix(1);
    if (!number(minutes)) return std::nullopt;
    // Huge numbers arrive here saturated, so they fail the range test instead of wrapping into it,
    // and the narrowing casts below lose nothing.
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
    return TimeOfDay(static_cast<int32_t>(hours), static_cast<int32_t>(minutes));
}

std::optional<ItemKind> ItemKindOfTag(std::string_view key) {
    if (KeyIs(key, "file")) return ItemKind::kFile;
    if (KeyIs(key, "server")) return ItemKind::kServer;
    if (KeyIs(key, "serverpath")) return ItemKind::kServerPath;
    if (KeyIs(key, "timeslot")) return ItemKind::kTimeslot;
    if (KeyIs(key, "transport")) return ItemKind::kTransport;
    if (KeyIs(key, "parameter")) return ItemKind::kParameter;
    return std::nullopt;
}

// Judges the text alone, without looking at the disk. Whole parts are compared, so "a..b" passes,
// but "a/../b" is refused even though it would end up inside. The second-character test refuses
// drive forms such as "C:x".
bool IsConfinedName(std::string_view name) {
    if (name.empty() || String::IsSeparator(name.front())) return false;
    if (name.size() >= 2 && name[1] == ':') return false;
    // A name of "." parts only would be the working directory itself.
    bool namesSomething = false;
    size_t start = 0;
    // The bound includes the size so that the empty part after a trailing separator is visited
    // too; the last step moves start past the size and ends the loop.
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !String::IsSeparator(name[end])) ++end;
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") return false;
        namesSomething = namesSomething || (!part.empty() && part != ".");
        start = end + 1;
    }
    return namesSomething;
}

// Comparing lengths first keeps "server" from matching "serverpath" and keeps the comparison
// inside the key, which is a view without a closing NUL.
bool KeyIs(std::string_view key, const char* name) {
    const size_t length = std::strlen(name);
    return key.size() == length && String::EqualNI(key.data(), name, length);
}

// ---- items ---------------------------------------------------------------------------------

bool ManifestItem::ParseValue(std::string_view, std::string_view) { return false; }

// The buffer needs room for the closing NUL, so 10 bytes hold at most 9 characters. Text that does
// not fit is not cut short: the buffer becomes an empty string and the result is false.
bool ManifestItem::WriteText(char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) return false;
    const std::string text = Text();
    if (text.size() >= size) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

std::string ManifestItem::Text() const {
    std::string out;
    AppendText(out);
    return out;
}

// False means the key is unknown, not that the value is bad: an unreadable number is stored as 0.
// A repeated key overwrites the earlier value, except validserver and tag, which collect their
// values in order.
bool FileItem::ParseValue(std::string_view key, std::string_view value) {
    if (KeyIs(key, "name")) {
        fileName = value;
    } else if (KeyIs(key, "size")) {
        size = ReadInt64(value);
    } else if (KeyIs(key, "fileversion")) {
        fileVersion = ReadInt32(value);
    } else if (KeyIs(key, "flags")) {
        flags = ReadInt32(value);
    } else if (KeyIs(key, "path")) {
        path = value;
    } else if (KeyIs(key, "transportitem")) {
        transportItem = value;
    } else if (KeyIs(key, "validserver")) {
        validServers.emplace_back(value);
    } else if (KeyIs(key, "priority")) {
        priority = ReadInt32(value);
    } else if (KeyIs(key, "tag")) {
        tags.emplace_back(value);
    } else {
        return false;
    }
    return true;
}

void FileItem::AppendText(std::string& out) const {
    AppendLine(out, "file", Name());
    AppendLine(out, "name", fileName);
    AppendLine(out, "size", size);
    AppendLine(out, "fileversion", fileVersion);
    AppendLine(out, "flags", flags);
    AppendLine(out, "path", path);
    AppendLine(out, "transportitem", transportItem);
    for (const std::string& server : validServers) AppendLine(out, "validserver", server);
    AppendLine(out, "priority", priority);
    for (const std::string& tag : tags) AppendLine(out, "tag", tag);
}

bool ServerItem::ParseValue(std::string_view key, std::string_view value) {
    if (KeyIs(key, "location")) {
        location = value;
    } else if (KeyIs(key, "timeslotid")) {
        timeslotIds.emplace_back(value);
    } else if (KeyIs(key, "maxretry")) {
        maxRetry = ReadInt32(value);
        // A negative count is replaced by 10, while 0 is kept as given.
        if (maxRetry < 0) maxRetry = 10;
    } else if (KeyIs(key, "candeactivate")) {
        canDeactivate = ReadInt32(value);
    } else {
        return false;
    }
    return true;
}

void ServerItem::AppendText(std::string& out) const {
    AppendLine(out, "server", Name());
    AppendLine(out, "location", location);
    for (const std::string& id : timeslotIds) AppendLine(out, "timeslotid", id);
    AppendLine(out, "maxretry", maxRetry);
    AppendLine(out, "candeactivate", canDeactivate);
}

bool ServerPathItem::ParseValue(std::string_view key, std::string_view value) {
    if (!KeyIs(key, "path")) return false;
    path = value;
    return true;
}

void ServerPathItem::AppendText(std::string& out) const {
    AppendLine(out, "serverpath", Name());
    AppendLine(out, "path", path);
}

// A malformed time still returns true but leaves the field empty, even if an earlier line had set
// it. Empty fields are left out by AppendText, so they stay empty when read again.
bool TimeslotItem::ParseValue(std::string_view key, std::string_view value) {
    if (KeyIs(key, "starttime")) {
        startTime = ReadTimeOfDay(value);
    } else if (KeyIs(key, "endtime")) {
        endTime = ReadTimeOfDay(value);
    } else if (KeyIs(key, "usage")) {
        usage = ReadInt32(value);
    } else {
        return false;
    }
    return true;
}

void TimeslotItem::AppendText(std::string& out) const {
    AppendLine(out, "timeslot", Name());
    if (startTime) AppendTime(out, "starttime", *startTime);
    if (endTime) AppendTime(out, "endtime", *endTime);
    if (usage) AppendLine(out, "usage", *usage);
}

bool TransportItem::ParseValue(std::string_view key, std::string_view value) {
    if (KeyIs(key, "md5size")) {
        md5size = ReadInt32(value);
    } else if (KeyIs(key, "splitsize")) {
        splitsize = ReadInt32(value);
    } else {
        return false;
    }
    return true;
}

void TransportItem::AppendText(std::string& out) const {
    AppendLine(out, "transport", Name());
    if (md5size) AppendLine(out, "md5size", *md5size);
    if (splitsize) AppendLine(out, "splitsize", *splitsize);
}

bool ParameterItem::ParseValue(std::string_view key, std::string_view value) {
    if (!KeyIs(key, "value")) return false;
    // The parameter hides the member of the same name, hence the explicit this.
    this->value = value;
    return true;
}

void ParameterItem::AppendText(std::string& out) const {
    AppendLine(out, "parameter", Name());
    AppendLine(out, "value", value);
}

// ---- usage schedule ------------------------------------------------------------------------

void UsageSchedule::Reset() { records_.assign(1, Record{0, 100}); }

// Later slots override earlier ones where they overlap, and equal times replace the whole day. A
// slot over midnight is split in two: 22:00 to 6:00 at 20 on a fresh schedule gives 0:00 at 20,
// 6:00 at 100 and 22:00 at 20.
void UsageSchedule::AddTimeSlot(Time::Timestamp start, Time::Timestamp end, int32_t usage) {
    if (start == end) {
        records_.assign(1, Record{0, usage});
    } else if (start < end) {
        InsertRange(start, usage, end);
    } else {
        InsertRange(0, usage, end);
        InsertRange(start, usage, 0);
    }
}

// Each record holds from its time until the next one's, and the times must stay strictly rising.
// An until of 0 stands for the end of the day.
void UsageSchedule::InsertRange(Time::Timestamp from, int32_t usage, Time::Timestamp until) {
    size_t p = 0;
    while (p < records_.size() && records_[p].time < from) ++p;
    if (p == records_.size()) {
        records_.push_back({from, usage});
        // Past the last record there is no later usage to resume, so the default 100 follows the
        // slot.
        if (until != 0) records_.push_back({until, 100});
        return;
    }
    records_.insert(records_.begin() + static_cast<ptrdiff_t>(p), Record{from, usage});
    ++p;
    if (until == 0) {
        records_.resize(p);
        return;
    }
    // The record pushed back by the insertion is reused as the slot's end. With 8:00 at 50 and
    // 17:00 at 100, a slot from 6:00 to 10:00 at 30 moves the 8:00 record to 10:00, still at 50.
    records_[p].time = until;
    size_t next = p + 1;
    // Records the slot covers are absorbed, and the last one's usage resumes at its end. In the
    // same schedule a slot from 6:00 to 18:00 also swallows 17:00, leaving 18:00 at 100. Including
    // a record exactly at until prevents two records with one time.
    while (next < records_.size() && records_[next].time <= until) {
        records_[p].usage = records_[next].usage;
        ++next;
    }
    records_.erase(records_.begin() + static_cast<ptrdiff_t>(p + 1),
                   records_.begin() + static_cast<ptrdiff_t>(next));
}

// Relies on the rising order to stop early. A record applies from its own time on, and the result
// is 0 when none has started yet.
int32_t UsageSchedule::UsageAt(Time::Timestamp timeOfDay) const {
    int32_t usage = 0;
    for (const Record& record : records_) {
        if (record.time > timeOfDay) break;
        usage = record.usage;
    }
    return usage;
}

}  // namespace Quillmar::Streaming::Manifests
