/*
 * Puts a UTC time into a log file's name, opens such files as sinks, and prunes the ones earlier
 * runs left in a folder. Times are nanoseconds counted from the start of 2000, and both naming and
 * pruning first floor the current time to a microsecond. Adding a file marks the log active before
 * its sink is registered, so that a later Shutdown does stop and delete that sink. Pruning sorts
 * the folder's entries into expired files and one group per prefix, and removes files only after
 * the whole folder has been listed.
 */
#include "applog/LogFile.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <tuple>

#include "applog/EntryStream.h"
#include "applog/FileSink.h"
#include "applog/Registry.h"
#include "base/string/String.h"

namespace vemo::log {
namespace {

using Quillmar::Time::Timestamp;

constexpr Timestamp kMicrosecond = 1000;
constexpr Timestamp kSecond = 1000000000;
// 2000-01-01 00:00:00 UTC, the Timestamp origin, in seconds since 1970.
constexpr int64_t kTimestampEpochUnixSeconds = 946684800;

// Floor, so that times before the origin keep their calendar second.
Timestamp FloorTo(Timestamp time, Timestamp unit) {
    // Integer division rounds toward zero, so a negative remainder means the quotient is one too
    // high. With time -1 and unit 1000, q is 0 and the remainder -1, which makes q -1 and the
    // result -1000.
    Timestamp q = time / unit;
    if (time % unit < 0) --q;
    return q * unit;
}

// Fills the buffer from the right and pads with zeros: 7 at width 2 gives "07". The width may be
// at most 8, the value must not be negative, and digits beyond the width are lost from the left.
void AppendDigits(std::string& out, int value, int width) {
    char digits[8];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<size_t>(width));
}

std::string IsoBasicTime(Timestamp time) {
    Quillmar::Time::Calendar c;
    Quillmar::Time::ToCalendar(time, &c);
    std::string text;
    AppendDigits(text, c.year, 4);
    AppendDigits(text, c.month, 2);
    AppendDigits(text, c.day, 2);
    text += 'T';
    AppendDigits(text, c.hour, 2);
    AppendDigits(text, c.minute, 2);
    AppendDigits(text, c.second, 2);
    // Drops the part below a microsecond: 123000 nanoseconds become 123 and print as .000123.
    const int micros = c.nanosecond / 1000;
    if (micros != 0) {
        text += '.';
        AppendDigits(text, micros, 6);
    }
    return text;
}

bool StartsWithI(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (Quillmar::String::AsciiToLower(text[i]) != Quillmar::String::AsciiToLower(prefix[i]))
            return false;
    }
    return true;
}

// Cut to whole seconds, so files written within one second are ordered by name.
bool ReadWriteTime(const std::filesystem::directory_entry& entry, Timestamp* out) {
    std::error_code error;
    const auto fileTime = entry.last_write_time(error);
    if (error) return false;
    const auto unixTime = std::chrono::file_clock::to_sys(fileTime);
    const int64_t seconds =
        std::chrono::floor<std::chrono::seconds>(unixTime.time_since_epoch()).count();
    const int64_t sinceOrigin = seconds - kTimestampEpochUnixSeconds;
    // Checked before the multiplication, which would overflow a signed 64-bit value about 292
    // years either side of 2000. A file with such a time is skipped by the pruning.
    if (sinceOrigin > INT64_MAX / kSecond || sinceOrigin < INT64_MIN / kSecond) return false;
    *out = sinceOrigin * kSecond;
    return true;
}

}  // namespace

std::filesystem::path MakeLogFileName(const std::filesystem::path& path) {
    return MakeLogFileName(path, Quillmar::Time::Now());
}

std::filesystem::path MakeLogFileName(const std::filesystem::path& path, Timestamp now) {
    const std::string& text = path.native();
    const std::string time = IsoBasicTime(FloorTo(now, kMicrosecond));
    const size_t dot = text.rfind('.');
    if (dot == std::string::npos) return text + "-" + time;
    return text.substr(0, dot) + "-" + time + text.substr(dot);
}

std::filesystem::path AddLogFile(const std::filesystem::path& folder, const std::string& fileName) {
    MarkActive();
    std::filesystem::path path = MakeLogFileName(folder / fileName);
    AddSink(new FileSink(path));
    return path;
}

bool IsLogFileName(std::string_view fileName) {
    constexpr std::string_view kSuffix = ".log";
    return fileName.size() >= kSuffix.size() &&
           StartsWithI(fileName.substr(fileName.size() - kSuffix.size()), kSuffix);
}

bool LogFileOlder(const LogFileRecord& a, const LogFileRecord& b) {
    return std::tie(a.writeTime, a.name) < std::tie(b.writeTime, b.name);
}

void RotateLogFiles(const std::filesystem::path& folder, const std::vector<std::string>& prefixes) {
    RotateLogFiles(folder, prefixes, Quillmar::Time::Now());
}

void RotateLogFiles(const std::filesystem::path& folder, const std::vector<std::string>& prefixes,
                    Timestamp now) {
    const Timestamp cutoff = FloorTo(now, kMicrosecond) - kLogFileMaxAge;
    std::vector<LogFileRecord> removals;
    std::vector<std::vector<LogFileRecord>> groups(prefixes.size());

    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::filesystem::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        if (!IsLogFileName(name)) continue;
        // The first match decides the group, so a name that fits two prefixes is counted once,
        // under the earlier one.
        const auto prefix =
            std::find_if(prefixes.begin(), prefixes.end(),
                         [&name](const std::string& p) { return StartsWithI(name, p); });
        if (prefix == prefixes.end()) continue;
        std::error_code statusError;
        // The entry itself, never a link's target: links and folders named like logs stay.
        if (entry.symlink_status(statusError).type() != std::filesystem::file_type::regular)
            continue;
        LogFileRecord record{0, std::move(name)};
        if (!ReadWriteTime(entry, &record.writeTime)) continue;
        if (record.writeTime < cutoff) {
            removals.push_back(std::move(record));
        } else {
            groups[static_cast<size_t>(prefix - prefixes.begin())].push_back(std::move(record));
        }
    }
    if (error) return;

    for (std::vector<LogFileRecord>& group : groups) {
        // Also keeps end() - kMaxLogFilesPerPrefix from reaching before begin(). After the sort
        // the oldest come first, so of 17 files the first 2 join the removals.
        if (group.size() <= static_cast<size_t>(kMaxLogFilesPerPrefix)) continue;
        std::sort(group.begin(), group.end(), LogFileOlder);
        removals.insert(removals.end(), std::make_move_iterator(group.begin()),
                        std::make_move_iterator(group.end() - kMaxLogFilesPerPrefix));
    }

    // Expired files come first, in listing order, then each group's extras in prefix order. The
    // message is logged before the attempt, so it appears even when the removal fails.
    for (const LogFileRecord& record : removals) {
        VEMO_LOG(GetMainSource(), kDebug) << "Removing old/extra log file: " << record.name;
        std::error_code removeError;
        std::filesystem::remove(folder / record.name, removeError);
    }
}

}  // namespace vemo::log
