/*
 * Writes formatted lines to log files chosen by channel and name, using a fixed table of slots
 * whose files stay open between writes. A write enters through Lock, which starts the log on first
 * use and grows the channel table, then finds or opens the slot's file in WriteLine and ends with
 * Unlock. One re-entrant lock guards the slots, the string pool and the channel settings. A
 * background thread closes files that were open or idle too long. Shutdown stops that thread, then
 * closes the files and frees the state; writes are refused from then until Restart.
 */
#include "base/log/Log.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "base/file/File.h"
#include "base/lock/CriticalSection.h"
#include "base/lock/Event.h"
#include "base/memory/Memory.h"
#include "base/string/Path.h"
#include "base/string/Printf.h"
#include "base/system/System.h"
#include "base/thread/Thread.h"
#include "base/using/Using.h"

namespace Quillmar::Log {

namespace {

constexpr char kTag[] = "Quillmar::Log";
constexpr size_t kInitialPoolSize = 4096;
// Room for a mode of up to 7 characters and its terminator; SetChannelSettings refuses longer
// ones.
constexpr size_t kOpenModeSize = 8;
constexpr int64_t kSweepIntervalMs = 5000;
constexpr uint32_t kPollIntervalMs = 100;
constexpr int64_t kForcedSweepShiftMs = 86400000;
constexpr size_t kStampLength = 14;  // "hh:mm:ss.ffff "
// Close-on-exec, so that programs the process starts do not inherit the log files (glibc).
constexpr char kNoInheritMode[] = "e";

// A channel as stored: the texts are the log's own.
struct ChannelRecord {
    char openMode[kOpenModeSize];  // "" takes channel 0's
    HeaderFunction sessionHeader;
    HeaderFunction dayHeader;
    uint8_t disabled;
    uint8_t noTimeStamp;
    int32_t closeAfterOpenMs;
    int32_t closeAfterIdleMs;
    char* folder;  // memory chain; null takes channel 0's
};

// A slot outlives its open file: after a close it keeps name, path and headerWritten, so a later
// write to the same name finds it again and reopens the file.
struct LogFileSlot {
    const char* name;  // as passed, in the pool; null for an unused slot
    const char* path;  // expanded, in the pool
    std::FILE* file;
    // Used by the sweep to look up the closing times, so changed settings also apply to files that
    // are already open.
    int32_t channel;
    // Both times are monotonic milliseconds, not wall-clock time, so setting the system clock does
    // not disturb the sweep.
    int64_t openTime;
    int64_t lastWriteTime;
    uint8_t headerWritten;
};

// Zero-filled from the memory chain; every field is guarded by the log lock.
struct LogState {
    Time::Timestamp startTime;
    LogFileSlot slots[kFileSlotCount];
    char* pool;
    size_t poolUsed;
    size_t poolSize;
    ChannelRecord* channels;
    int32_t channelCount;
    Thread::ThreadRecord* thread;
    Lock::EventHandle wake;  // Shutdown signals it, so the thread's poll ends at once
};

// The lock is static and trivially destructible, not part of the state: a writer that arrives
// while Shutdown frees the state then finds the log shut down instead of a deleted lock.
constinit Lock::CriticalSection logLock;
static_assert(std::is_trivially_destructible_v<Lock::CriticalSection>,
              "the log lock must stay usable during static destruction");

// Changed only under logLock, but atomic so that Lock and the log thread can test it without the
// lock.
constinit std::atomic<int32_t> runningState{kNotStarted};
LogState* state = nullptr;  // under logLock

Time::Timestamp ProcessNow() {
    return Time::Now();
}
int64_t ProcessMilliseconds() {
    return Time::MonotonicMilliseconds();
}

// Constant-initialised, so a line logged during static initialisation already finds a working
// clock.
constinit std::atomic<Time::Timestamp (*)()> clockNow{&ProcessNow};
constinit std::atomic<int64_t (*)()> clockMilliseconds{&ProcessMilliseconds};

Time::Timestamp Now() {
    return clockNow.load(std::memory_order_acquire)();
}
int64_t Milliseconds() {
    return clockMilliseconds.load(std::memory_order_acquire)();
}

// The unsigned result makes a time later than now look extremely old: now 5 and then 10 give 2^64
// - 5, not -5.
uint64_t Age(int64_t now, int64_t then) {
    return static_cast<uint64_t>(now - then);
}

// ---- memory ----

void* AllocZeroed(size_t size) {
    void* block = nullptr;
    Memory::Alloc(size, Memory::kAllocZero, &block, kTag);
    return block;
}

// Empty text becomes null, which is how a record says that it has no folder of its own. Null also
// means failed memory, so a caller that must tell the two apart checks for empty text first.
char* CopyText(const char* text) {
    if (text == nullptr || text[0] == '\0') return nullptr;
    const size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(AllocZeroed(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

// ---- channels ----

void DefaultChannel(ChannelRecord* channel) {
    std::memcpy(channel->openMode, kDefaultOpenMode, sizeof kDefaultOpenMode);
    channel->sessionHeader = &SessionHeader;
    channel->dayHeader = &DayHeader;
    channel->closeAfterOpenMs = kDefaultCloseAfterOpenMs;
    channel->closeAfterIdleMs = kDefaultCloseAfterIdleMs;
    char folder[kPathBufferSize];
    if (System::GetExecutableFolder(sizeof folder, folder)) {
        char forward[kPathBufferSize];
        if (String::CopyToForwardSlashes(forward, folder, sizeof forward)) {
            channel->folder = CopyText(forward);
        }
    }
}

// Channel 0's settings with the channel's own copy of the folder.
void CopyDefaultChannel(ChannelRecord* channel) {
    const ChannelRecord& zero = state->channels[0];
    *channel = zero;
    channel->folder = CopyText(zero.folder);
}

// Makes the index valid in the channel table. Growing may move the table, so a ChannelRecord
// pointer or reference must not be kept across this call. Only the first call fills in default
// records; those added later stay zero and take channel 0's settings through the lookup functions
// below.
bool EnsureChannels(int32_t channel) {
    if (channel < state->channelCount) return true;
    // The table never starts smaller than the default channels plus one, so the loop below stays
    // within it.
    const int32_t count = std::max(channel, kDefaultChannelCount) + 1;
    void* block = state->channels;
    if (!Memory::Realloc(&block, sizeof(ChannelRecord) * static_cast<size_t>(count),
                         Memory::kAllocZero, kTag)) {
        return false;
    }
    const int32_t oldCount = state->channelCount;
    state->channels = static_cast<ChannelRecord*>(block);
    state->channelCount = count;
    // Runs upwards because record 0 must be complete before the others copy it. The copies keep
    // the values channel 0 has at this moment.
    for (int32_t i = oldCount; i < kDefaultChannelCount; ++i) {
        ChannelRecord* record = &state->channels[i];
        if (i == 0) {
            DefaultChannel(record);
            continue;
        }
        CopyDefaultChannel(record);
        // One millisecond after opening, these files are already due for closing at the next
        // sweep.
        if (i == 1 || i == 2) record->closeAfterOpenMs = 1;
        if (i == 3) record->disabled = 1;
    }
    return true;
}

const ChannelRecord& ChannelOf(int32_t channel) {
    return state->channels[channel];
}

// Disabling channel 0 silences the whole log, not just that channel.
bool IsChannelEnabled(int32_t channel) {
    return ChannelOf(channel).disabled == 0 && ChannelOf(0).disabled == 0;
}

// Channel 0 can switch time stamps off for all channels, but a channel cannot switch them back on
// for itself.
bool IsTimeStampEnabled(int32_t channel) {
    return ChannelOf(channel).noTimeStamp == 0 && ChannelOf(0).noTimeStamp == 0;
}

const char* OpenModeOf(int32_t channel) {
    const char* mode = ChannelOf(channel).openMode;
    return mode[0] != '\0' ? mode : ChannelOf(0).openMode;
}

HeaderFunction SessionHeaderOf(int32_t channel) {
    const HeaderFunction own = ChannelOf(channel).sessionHeader;
    return own != nullptr ? own : ChannelOf(0).sessionHeader;
}

HeaderFunction DayHeaderOf(int32_t channel) {
    const HeaderFunction own = ChannelOf(channel).dayHeader;
    return own != nullptr ? own : ChannelOf(0).dayHeader;
}

// Zero means not set. A negative value counts as set and is passed on; the sweep reads it as
// unsigned, so -1 becomes 4294967295 ms, about 49 days.
int32_t CloseAfterOpenOf(int32_t channel) {
    const int32_t own = ChannelOf(channel).closeAfterOpenMs;
    return own != 0 ? own : ChannelOf(0).closeAfterOpenMs;
}

int32_t CloseAfterIdleOf(int32_t channel) {
    const int32_t own = ChannelOf(channel).closeAfterIdleMs;
    return own != 0 ? own : ChannelOf(0).closeAfterIdleMs;
}

// ---- string pool ----

bool AppendToPool(const char* text, size_t size, const char** out) {
    // Subtracting instead of adding keeps a huge size from wrapping round. An exact fit is
    // accepted: with 4000 of 4096 bytes used, 96 more go in and 97 do not.
    if (state->poolSize - state->poolUsed < size) return false;
    char* copy = state->pool + state->poolUsed;
    std::memcpy(copy, text, size);
    state->poolUsed += size;
    *out = copy;
    return true;
}

// Counts the terminator, so "abc" takes 4 bytes, and null takes none.
size_t TextSize(const char* text) {
    return text != nullptr ? std::strlen(text) + 1 : 0;
}

// Copies the texts the slots still use into a new pool, doubled until they and `extra` more
// bytes fit.
bool CompactPool(size_t extra) {
    size_t live = 0;
    for (const LogFileSlot& slot : state->slots) live += TextSize(slot.name) + TextSize(slot.path);
    size_t size = std::max(state->poolSize, kInitialPoolSize);
    while (size < live + extra) {
        // Stops before the doubling would overflow and the loop could run forever.
        if (size > SIZE_MAX / 2) return false;
        size *= 2;
    }
    auto* pool = static_cast<char*>(AllocZeroed(size));
    if (pool == nullptr) return false;
    char* old = state->pool;
    state->pool = pool;
    state->poolSize = size;
    state->poolUsed = 0;
    // AppendToPool reads the text from the old pool and points the slot at the new copy, so the
    // old pool may be freed only after this loop. The appends cannot fail, because the size was
    // chosen to hold all live texts.
    for (LogFileSlot& slot : state->slots) {
        if (slot.name != nullptr) AppendToPool(slot.name, TextSize(slot.name), &slot.name);
        if (slot.path != nullptr) AppendToPool(slot.path, TextSize(slot.path), &slot.path);
    }
    Memory::Free(old);
    return true;
}

// The text's copy in the pool; null when memory cannot be had. Moves the texts of the slots,
// so pointers into the pool are only good until the next call.
const char* InternString(const char* text) {
    const size_t size = TextSize(text);
    const char* copy = nullptr;
    if (AppendToPool(text, size, &copy)) return copy;
    if (!CompactPool(size)) return nullptr;
    // Fits now: the compaction reserved exactly this many extra bytes.
    AppendToPool(text, size, &copy);
    return copy;
}

// ---- file names ----

// Appends text to the path; false when the path would no longer fit kMaxPathBytes.
bool Append(char* path, size_t* length, const char* text, size_t count) {
    // The text must be shorter than the room left, not equal to it, because the terminator needs a
    // byte too. The length stays below the limit, so the subtraction cannot wrap.
    if (count >= kMaxPathBytes - *length) return false;
    std::memcpy(path + *length, text, count);
    *length += count;
    path[*length] = '\0';
    return true;
}

bool AppendFolder(char* path, size_t* length, const char* folder) {
    const size_t count = std::strlen(folder);
    if (!Append(path, length, folder, count)) return false;
    // An empty folder gets no slash, which would turn a relative path into one from the root.
    if (count > 0 && folder[count - 1] != '/') return Append(path, length, "/", 1);
    return true;
}

bool IsAbsolute(const char* path) {
    return path != nullptr && path[0] != '\0' && File::IsAbsolutePath(path);
}

const char* NonEmpty(const char* text) {
    return text != nullptr && text[0] != '\0' ? text : nullptr;
}

// The base folder of a relative name on the channel, into folder (kMaxJoinedFolderBytes).
bool ChooseFolder(int32_t channel, char* folder) {
    const char* zero = NonEmpty(ChannelOf(0).folder);
    const char* own = channel != 0 ? NonEmpty(ChannelOf(channel).folder) : nullptr;
    const char* chosen = own == nullptr ? zero : own;
    if (own != nullptr && zero != nullptr && IsAbsolute(zero) && !IsAbsolute(own)) {
        return String::PathJoin(folder, kMaxJoinedFolderBytes, zero, own) != nullptr;
    }
    if (chosen == nullptr) {
        folder[0] = '\0';
        return true;
    }
    if (std::strlen(chosen) >= kPathBufferSize) return false;
    std::memcpy(folder, chosen, std::strlen(chosen) + 1);
    return true;
}

// Pads with a zero and keeps only the last two digits: 7 gives "07".
bool AppendTwoDigits(char* path, size_t* length, int32_t value) {
    const char digits[2] = {static_cast<char>('0' + value / 10 % 10),
                            static_cast<char>('0' + value % 10)};
    return Append(path, length, digits, 2);
}

// Writes the year without its century, so year 2031, month 4 and day 9 give 310409.
bool AppendDate(char* path, size_t* length, const Time::Calendar& start) {
    return AppendTwoDigits(path, length, start.year % 100) &&
           AppendTwoDigits(path, length, start.month) && AppendTwoDigits(path, length, start.day);
}

// Expands %Y to the date, %T to date and time joined by a dash, and %% to a percent sign. An
// unknown code is dropped together with its percent sign, and so is a lone one at the end. The
// values come from the log's start, not from the current time, so a name maps to the same path for
// the whole run.
bool AppendExpanded(char* path, size_t* length, const char* file) {
    Time::Calendar start{};
    Time::ToCalendar(state->startTime, &start);
    for (const char* p = file; *p != '\0'; ++p) {
        if (*p != '%') {
            if (!Append(path, length, p, 1)) return false;
            continue;
        }
        const char code = *++p;
        if (code == '\0') break;
        bool ok = true;
        if (code == 'T') {
            ok = AppendDate(path, length, start) && Append(path, length, "-", 1) &&
                 AppendTwoDigits(path, length, start.hour) &&
                 AppendTwoDigits(path, length, start.minute) &&
                 AppendTwoDigits(path, length, start.second);
        } else if (code == 'Y') {
            ok = AppendDate(path, length, start);
        } else if (code == '%') {
            ok = Append(path, length, "%", 1);
        }
        if (!ok) return false;
    }
    return true;
}

// A line that cannot be written is dropped silently: the caller's file error state stays as it
// was.
void CreateFolder(const char* folder) {
    File::FileErrorState* errors = File::GetFileErrorState();
    const int32_t lastError = errors != nullptr ? errors->lastError : 0;
    const uint32_t lastOsError = errors != nullptr ? errors->lastOsError : 0;
    if (!File::CreateDirectory(folder, true) && errors != nullptr) {
        File::SetFileError(lastError, lastOsError);
    }
}

// Builds the full path from the channel's folder, the name's folder part and the expanded file
// part, and creates the folder. The caller holds logLock. On failure path is empty, so a
// half-built path is never handed back.
bool ExpandFileNameLocked(int32_t channel, const char* name, char* path) {
    path[0] = '\0';
    char copy[kPathBufferSize];
    if (name == nullptr || !String::CopyToForwardSlashes(copy, name, sizeof copy)) return false;
    const char* lastSeparator = std::strrchr(copy, '/');
    // Includes the slash: "a/b%Y.log" splits into "a/" and "b%Y.log". Only the second part is
    // expanded; percent signs in folders are copied as they are.
    const size_t folderPartLength = lastSeparator != nullptr ? lastSeparator - copy + 1 : 0;
    const char* file = copy + folderPartLength;
    // A name that ends in a slash names no file.
    if (file[0] == '\0') return false;

    size_t length = 0;
    if (!IsAbsolute(copy)) {
        char folder[kPathBufferSize];
        if (!ChooseFolder(channel, folder) || !AppendFolder(path, &length, folder)) {
            path[0] = '\0';
            return false;
        }
    }
    if (!Append(path, &length, copy, folderPartLength)) {
        path[0] = '\0';
        return false;
    }
    const size_t folderLength = length;
    if (!AppendExpanded(path, &length, file)) {
        path[0] = '\0';
        return false;
    }
    if (folderLength > 0) {
        // Created only once the whole path is known to fit. A failure shows at the open.
        char folder[kPathBufferSize];
        std::memcpy(folder, path, folderLength);
        folder[folderLength] = '\0';
        String::RemoveTrailingSeparator(folder);
        // Skipping folders that exist saves the creation attempt on an ordinary reopen.
        if (folder[0] != '\0' && !File::IsDirectory(folder)) CreateFolder(folder);
    }
    return true;
}

// ---- files ----

void CloseSlotFile(LogFileSlot& slot) {
    if (slot.file == nullptr) return;
    std::fclose(slot.file);
    slot.file = nullptr;
}

// The open or the closed slot written longest ago; -1 when there is none.
int32_t OldestSlot(int64_t now, bool open) {
    int32_t chosen = -1;
    uint64_t oldest = 0;
    for (int32_t i = 0; i < kFileSlotCount; ++i) {
        const LogFileSlot& slot = state->slots[i];
        if ((slot.file != nullptr) != open) continue;
        const uint64_t age = Age(now, slot.lastWriteTime);
        if (chosen < 0 || age > oldest) {
            chosen = i;
            oldest = age;
        }
    }
    return chosen;
}

// The slot of the name; else the first unused one; else the closed, then the open slot
// written longest ago, whose file is closed.
int32_t PickFileSlot(const char* name, int64_t now) {
    for (int32_t i = 0; i < kFileSlotCount; ++i) {
        const LogFileSlot& slot = state->slots[i];
        if (slot.name != nullptr && std::strcmp(slot.name, name) == 0) return i;
    }
    int32_t chosen = -1;
    for (int32_t i = 0; i < kFileSlotCount && chosen < 0; ++i) {
        if (state->slots[i].name == nullptr) chosen = i;
    }
    if (chosen < 0) chosen = OldestSlot(now, false);
    // Reached when no slot is unused or closed, so they are all open and one is certain to be
    // found.
    if (chosen < 0) chosen = OldestSlot(now, true);
    CloseSlotFile(state->slots[chosen]);
    return chosen;
}

// Returns a block the receiver must release with Memory::Free, as WriteHeader does, or null when
// memory runs out.
char* FormatHeader(const char* format, ...) {
    auto* text = static_cast<char*>(AllocZeroed(kHeaderBufferSize));
    if (text == nullptr) return nullptr;
    va_list args;
    va_start(args, format);
    String::FormatPositional(kHeaderBufferSize, text, format, args);
    va_end(args);
    return text;
}

// Takes ownership of the text. A missing function or a null text just leaves the header out; the
// line itself is still written.
void WriteHeader(HeaderFunction header, std::FILE* file) {
    if (header == nullptr) return;
    char* text = header();
    if (text == nullptr) return;
    std::fputs(text, file);
    Memory::Free(text);
}

// The slot's open file for the name, opened (with its header) when needed; null on failure.
std::FILE* OpenChannelFile(int32_t channel, const char* name, int64_t now, LogFileSlot** out) {
    LogFileSlot& slot = state->slots[PickFileSlot(name, now)];
    *out = &slot;
    if (slot.file != nullptr) return slot.file;

    char path[kPathBufferSize];
    if (!ExpandFileNameLocked(channel, name, path)) return nullptr;
    // Dropped first, so that a compaction does not keep them.
    slot.name = nullptr;
    slot.path = nullptr;
    // Stored in the slot before the path is interned: that second call may compact the pool, and
    // only texts reachable from a slot survive and have their pointers updated.
    slot.name = InternString(name);
    if (slot.name == nullptr) return nullptr;
    slot.path = InternString(path);
    if (slot.path == nullptr) {
        slot.name = nullptr;
        return nullptr;
    }
    slot.channel = channel;
    slot.openTime = now;
    slot.lastWriteTime = now;

    const char* mode = OpenModeOf(channel);
    bool existed = false;
    if (mode[0] == 'a') {
        // Probed before the real open, because opening for append creates the file and would hide
        // that it was new. With other modes existed stays false.
        if (std::FILE* probe = std::fopen(slot.path, "r")) {
            existed = true;
            std::fclose(probe);
        }
    }
    // At most 7 characters of mode, the extra one and a terminator make 9 bytes, within the 10
    // available.
    char openMode[kOpenModeSize + sizeof kNoInheritMode];
    std::snprintf(openMode, sizeof openMode, "%s%s", mode, kNoInheritMode);
    slot.file = std::fopen(slot.path, openMode);
    if (slot.file == nullptr) return nullptr;

    // The slot's first successful open gets the session header. A later one gets the day header,
    // unless an append continues a file that was already there.
    if (slot.headerWritten == 0) {
        WriteHeader(SessionHeaderOf(channel), slot.file);
        slot.headerWritten = 1;
    } else if (!existed) {
        WriteHeader(DayHeaderOf(channel), slot.file);
    }
    return slot.file;
}

void WriteLine(int32_t channel, const char* name, const char* format, va_list args) {
    // No text callback is installed in this system.
    if (channel == kTextCallbackChannel) return;
    // Read once, so opening the slot and stamping its last write use the same time.
    const int64_t now = Milliseconds();
    LogFileSlot* slot = nullptr;
    std::FILE* file = OpenChannelFile(channel, name, now, &slot);
    if (file == nullptr) return;
    if (IsTimeStampEnabled(channel)) WriteTimeStamp(file, Now());
    char text[kLineBufferSize];
    const size_t length = String::FormatPositional(sizeof text, text, format, args);
    // Adds no newline and does not flush; the text may stay in the stream's buffer until the file
    // is closed.
    std::fwrite(text, 1, length, file);
    slot->lastWriteTime = now;
}

// The caller holds logLock. A file is closed when either limit is exceeded, or in any case when
// force is set. The limits are looked up at each sweep through the slot's channel.
void CloseIdleFilesLocked(bool force) {
    const int64_t now = Milliseconds() - (force ? kForcedSweepShiftMs : 0);
    for (LogFileSlot& slot : state->slots) {
        if (slot.file == nullptr) continue;
        const uint64_t afterOpen = static_cast<uint32_t>(CloseAfterOpenOf(slot.channel));
        const uint64_t afterIdle = static_cast<uint32_t>(CloseAfterIdleOf(slot.channel));
        if (force || Age(now, slot.openTime) > afterOpen ||
            Age(now, slot.lastWriteTime) > afterIdle) {
            CloseSlotFile(slot);
        }
    }
}

// ---- life ----

intptr_t LogThreadMain(void* argument) {
    auto* log = static_cast<LogState*>(argument);
    int64_t lastSweep = Milliseconds();
    while (runningState.load(std::memory_order_acquire) == kRunning) {
        Lock::WaitEvent(log->wake, kPollIntervalMs);
        const int64_t now = Milliseconds();
        if (now - lastSweep <= kSweepIntervalMs) continue;
        lastSweep = now;
        Lock::CriticalSectionLock hold(logLock);
        // Tested again because Shutdown may have changed the state while this thread waited for
        // the lock.
        if (runningState.load(std::memory_order_relaxed) == kRunning) CloseIdleFilesLocked(false);
    }
    return 0;
}

// Under logLock, in the not-started state. Leaves it there when the state cannot be had.
void Start() {
    auto* log = static_cast<LogState*>(AllocZeroed(sizeof(LogState)));
    if (log == nullptr) return;
    log->pool = static_cast<char*>(AllocZeroed(kInitialPoolSize));
    if (log->pool == nullptr) {
        Memory::Free(log);
        return;
    }
    log->poolSize = kInitialPoolSize;
    log->startTime = Now();
    state = log;
    // Must come before the thread is created: its loop ends at once when it does not find
    // kRunning.
    runningState.store(kRunning, std::memory_order_release);
    // Without its thread the log still works; its files are then closed only at shutdown.
    log->wake = Lock::CreateAutoResetEvent();
    if (log->wake != nullptr) {
        Thread::CreateNamedThread(&log->thread, &LogThreadMain, log, kLogThreadName,
                                  kLogThreadStackSize);
    }
}

// Needs the thread joined and the files closed first: the thread waits on the wake event, and the
// slots hold the only pointers to the streams.
void FreeState() {
    for (int32_t i = 0; i < state->channelCount; ++i) Memory::Free(state->channels[i].folder);
    Memory::Free(state->channels);
    Memory::Free(state->pool);
    Lock::CloseEvent(state->wake);
    Memory::Free(state);
    state = nullptr;
}

// The registry's promise: the log shuts down before the modules whose services its shutdown
// and its writes use (its thread, the folders it creates, the memory it frees, the clocks).
Using::ModuleRegistration registration{
    "Quillmar::Log",
    {"Quillmar::Time", "Quillmar::File", "Quillmar::Thread", "Quillmar::Memory"},
    &Shutdown};

}  // namespace

void Printf(int32_t channel, const char* name, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrintf(channel, name, format, args);
    va_end(args);
}

void VPrintf(int32_t channel, const char* name, const char* format, va_list args) {
    // Lock comes before the enabled check because the channel table may be read only while the
    // lock is held, and may not exist before Lock has built it.
    if (name == nullptr || format == nullptr || !Lock(channel)) return;
    if (IsChannelEnabled(channel)) WriteLine(channel, name, format, args);
    Unlock();
}

// True means logLock is held and the channel's record exists, and the caller must call Unlock once
// for it. False leaves nothing held. The lock is re-entrant, so a holder may still log.
bool Lock(int32_t channel) {
    if (channel < 0 || channel > kMaxChannel) return false;
    // Turns writers away early without the lock. The check is repeated below, since a shutdown may
    // come between this test and Enter.
    if (runningState.load(std::memory_order_acquire) == kShutDown) return false;
    logLock.Enter();
    if (runningState.load(std::memory_order_relaxed) == kNotStarted) Start();
    if (runningState.load(std::memory_order_relaxed) != kRunning || !EnsureChannels(channel)) {
        logLock.Leave();
        return false;
    }
    return true;
}

void Unlock() {
    logLock.Leave();
}

// Replaces the whole record rather than merging. On failure the stored settings stay as they were,
// because the new record is completed before the old one is touched. Null or zero fields on a
// channel other than 0 are stored as such and resolved when they are used.
bool SetChannelSettings(int32_t channel, const ChannelSettings& settings) {
    const char* mode = settings.openMode != nullptr ? settings.openMode : "";
    if (std::strlen(mode) >= kOpenModeSize) return false;
    if (!Lock(channel)) return false;
    ChannelRecord record{};
    std::memcpy(record.openMode, mode, std::strlen(mode) + 1);
    record.sessionHeader = settings.sessionHeader;
    record.dayHeader = settings.dayHeader;
    record.disabled = settings.disabled;
    record.noTimeStamp = settings.noTimeStamp;
    record.closeAfterOpenMs = settings.closeAfterOpenMs;
    record.closeAfterIdleMs = settings.closeAfterIdleMs;
    char forward[kPathBufferSize];
    const bool hasFolder = NonEmpty(settings.folder) != nullptr;
    if (hasFolder) {
        if (!String::CopyToForwardSlashes(forward, settings.folder, sizeof forward) ||
            (record.folder = CopyText(forward)) == nullptr) {
            Unlock();
            return false;
        }
    }
    if (channel == 0) {
        // Channel 0 has nothing to fall back on: its zero fields take the defaults.
        ChannelRecord defaults{};
        DefaultChannel(&defaults);
        if (record.openMode[0] == '\0') {
            std::memcpy(record.openMode, defaults.openMode, sizeof kDefaultOpenMode);
        }
        if (record.sessionHeader == nullptr) record.sessionHeader = defaults.sessionHeader;
        if (record.dayHeader == nullptr) record.dayHeader = defaults.dayHeader;
        if (record.closeAfterOpenMs == 0) record.closeAfterOpenMs = defaults.closeAfterOpenMs;
        if (record.closeAfterIdleMs == 0) record.closeAfterIdleMs = defaults.closeAfterIdleMs;
        // The default folder is a separate allocation: either the record takes it over or it is
        // freed here.
        if (record.folder == nullptr) {
            record.folder = defaults.folder;
        } else {
            Memory::Free(defaults.folder);
        }
    }
    ChannelRecord& stored = state->channels[channel];
    // The record owns its folder, so the old text is released before the assignment overwrites its
    // pointer.
    Memory::Free(stored.folder);
    stored = record;
    Unlock();
    return true;
}

// Also creates the missing folder, and starts the log if needed, since the name depends on its
// start time and channels.
bool ExpandFileName(int32_t channel, const char* name, char (&path)[kPathBufferSize]) {
    path[0] = '\0';
    if (!Lock(channel)) return false;
    const bool ok = ExpandFileNameLocked(channel, name, path);
    Unlock();
    return ok;
}

void CloseIdleFiles(bool force) {
    if (!Lock(0)) return;
    CloseIdleFilesLocked(force);
    Unlock();
}

void WriteTimeStamp(std::FILE* file, Time::Timestamp time) {
    Time::Calendar calendar{};
    Time::ToCalendar(time, &calendar);
    // Tenths of a millisecond: 123456789 ns give 1234, written as ".1234".
    const int32_t fraction = calendar.nanosecond / 100000;
    const int32_t fields[3] = {calendar.hour, calendar.minute, calendar.second};
    char stamp[kStampLength];
    for (int i = 0; i < 3; ++i) {
        // The three fields fill positions 0 to 8, two digits and a separator apiece; the fraction
        // and a blank take 9 to 13. There is no terminator, so the stamp is written by size.
        stamp[i * 3] = static_cast<char>('0' + fields[i] / 10);
        stamp[i * 3 + 1] = static_cast<char>('0' + fields[i] % 10);
        stamp[i * 3 + 2] = i < 2 ? ':' : '.';
    }
    stamp[9] = static_cast<char>('0' + fraction / 1000);
    stamp[10] = static_cast<char>('0' + fraction / 100 % 10);
    stamp[11] = static_cast<char>('0' + fraction / 10 % 10);
    stamp[12] = static_cast<char>('0' + fraction % 10);
    stamp[13] = ' ';
    std::fwrite(stamp, 1, sizeof stamp, file);
}

// Gives the log's start, so a file opened hours later still shows when the run began. Before the
// log has started it uses the current time.
char* SessionHeader() {
    Time::Timestamp start = 0;
    {
        // Re-entrant use: while a file is being opened, the calling thread already holds this
        // lock. The prefix names the namespace, as the lookup before "::" ignores the function
        // called Lock.
        Lock::CriticalSectionLock hold(logLock);
        start = state != nullptr ? state->startTime : Now();
    }
    Time::Calendar calendar{};
    Time::ToCalendar(start, &calendar);
    char computer[System::kComputerNameSize];
    System::GetComputerName(computer);
    return FormatHeader(
        "\n#-----------------------------------------------------------\n"
        "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n"
        "# system: %s\n"
        "#-----------------------------------------------------------\n",
        calendar.year, calendar.month, calendar.day, calendar.hour, calendar.minute,
        calendar.second, calendar.nanosecond / 100000, computer);
}

char* DayHeader() {
    Time::Calendar calendar{};
    Time::ToCalendar(Now(), &calendar);
    char computer[System::kComputerNameSize];
    System::GetComputerName(computer);
    return FormatHeader(
        "\n#-----------------------------------------------------------\n"
        "# %04d-%02d-%02d\n"
        "# system: %s\n"
        "#-----------------------------------------------------------\n",
        calendar.year, calendar.month, calendar.day, computer);
}

// Works in two locked steps with the join between them. After the first, Lock refuses writers,
// while the state stays allocated for the log thread until it has ended.
void Shutdown() {
    Thread::ThreadRecord* thread = nullptr;
    {
        Lock::CriticalSectionLock hold(logLock);
        const int32_t previous = runningState.exchange(kShutDown, std::memory_order_acq_rel);
        // Only the call that finds the log running goes on, so a repeated shutdown does not free
        // twice. A log that never started is still marked shut down and will not start on a later
        // write.
        if (previous != kRunning) return;
        thread = state->thread;
        state->thread = nullptr;
        // If the thread is not waiting at this moment, the event stays set and its next wait
        // returns at once.
        Lock::SignalEvent(state->wake);
    }
    // Outside the lock: the thread may be waiting for it to finish a sweep.
    if (thread != nullptr) {
        Thread::JoinThread(thread);
        Thread::ReleaseThread(thread);
    }
    Lock::CriticalSectionLock hold(logLock);
    // Before FreeState, which releases the slots without closing their files.
    CloseIdleFilesLocked(true);
    FreeState();
}

// Only allows a new start; the next Lock performs it, with a new start time and default channels,
// so earlier channel settings are gone.
void Restart() {
    Shutdown();
    Lock::CriticalSectionLock hold(logLock);
    runningState.store(kNotStarted, std::memory_order_release);
}

// A null clock, or a null function in it, selects the process clock for that part, so the stored
// pointers can be called without a check.
void SetClock(const Clock* clock) {
    clockNow.store(clock != nullptr && clock->now != nullptr ? clock->now : &ProcessNow,
                   std::memory_order_release);
    clockMilliseconds.store(clock != nullptr && clock->monotonicMilliseconds != nullptr
                                ? clock->monotonicMilliseconds
                                : &ProcessMilliseconds,
                            std::memory_order_release);
}

RunningState GetRunningState() {
    return static_cast<RunningState>(runningState.load(std::memory_order_acquire));
}

// Takes logLock directly instead of calling Lock, so looking at a slot never starts the log. It
// gives false when there is no state.
bool InspectSlot(int32_t index, SlotView* view) {
    if (index < 0 || index >= kFileSlotCount || view == nullptr) return false;
    Lock::CriticalSectionLock hold(logLock);
    if (state == nullptr) return false;
    const LogFileSlot& slot = state->slots[index];
    view->name = slot.name != nullptr ? slot.name : "";
    view->path = slot.path != nullptr ? slot.path : "";
    view->open = slot.file != nullptr;
    view->channel = slot.channel;
    view->openTime = slot.openTime;
    view->lastWriteTime = slot.lastWriteTime;
    view->headerWritten = slot.headerWritten != 0;
    return true;
}

size_t StringPoolSize() {
    Lock::CriticalSectionLock hold(logLock);
    return state != nullptr ? state->poolSize : 0;
}

// Gives 0 when the log runs without its thread, when the thread has ended, and once Shutdown has
// taken the thread out of the state.
uint32_t LogThreadId() {
    Lock::CriticalSectionLock hold(logLock);
    if (state == nullptr || state->thread == nullptr) return 0;
    return Thread::IsAlive(state->thread) ? state->thread->threadId : 0;
}

}  // namespace Quillmar::Log
