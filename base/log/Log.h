#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/time/Time.h"

// The base library's own small log writer (module "Quillmar::Log"), separate from the
// application log. A line goes to a named file on a numbered channel; up to 16 files stay open
// at once. Each line is stamped with the time of day (UTC), a file gets a session header when
// a slot first opens a file and a day header when a slot that already wrote one creates a new
// file, and "Quillmar Log Thread" closes files that have been open or idle too long.
//
// Failures are silent by design: a line that cannot be written (disabled channel, a channel
// outside 0..255, a path that does not fit, a file that does not open, the log shut down) is
// dropped, and the caller's file error state is left as it was. Lines are buffered by the C
// library until their file is closed, at the latest by a sweep (30 s open / 15 s idle by
// default) or at shutdown.
namespace Quillmar::Log {

inline constexpr int32_t kFileSlotCount = 16;
// Channels 0..kMaxChannel exist; lines on any other number are dropped.
inline constexpr int32_t kMaxChannel = 255;
// Channels 0-4 carry defaults: 1 and 2 close their files 1 ms after opening, 3 is disabled,
// 4 would hand its lines to a text callback, and none is installed here, so they are dropped.
inline constexpr int32_t kDefaultChannelCount = 5;
inline constexpr int32_t kTextCallbackChannel = 4;

inline constexpr char kLogThreadName[] = "Quillmar Log Thread";
inline constexpr uint32_t kLogThreadStackSize = 64 * 1024;

// ExpandFileName's output buffer, and the longest path it makes: 1004 bytes, NUL included. A
// longer path fails; it is never cut.
inline constexpr size_t kPathBufferSize = 1024;
inline constexpr size_t kMaxPathBytes = 1004;
// A channel folder joined under channel 0's folder must fit this, NUL included.
inline constexpr size_t kMaxJoinedFolderBytes = 512;
// A line's text (without the time stamp) is cut at kLineBufferSize - 1 bytes.
inline constexpr size_t kLineBufferSize = 4096;
// Header functions format into blocks of this size.
inline constexpr size_t kHeaderBufferSize = 4096;

// Channel 0's defaults.
inline constexpr char kDefaultOpenMode[] = "a";
inline constexpr int32_t kDefaultCloseAfterOpenMs = 30000;
inline constexpr int32_t kDefaultCloseAfterIdleMs = 15000;

// Returns a new text from the memory chain, which the writer frees; null writes nothing. Runs
// with the log lock held, so it must not write to the log itself.
using HeaderFunction = char* (*)();

// One channel's settings. A zero field (null, 0) takes channel 0's value when the line is
// written; on channel 0 itself a zero field takes the default above (the open mode "a",
// SessionHeader, DayHeader, 30000 ms, 15000 ms, and the executable's folder).
struct ChannelSettings {
    const char* openMode = nullptr;  // an fopen mode of at most 7 characters
    HeaderFunction sessionHeader = nullptr;
    HeaderFunction dayHeader = nullptr;
    uint8_t disabled = 0;     // drop the channel's lines; on channel 0, every channel's
    uint8_t noTimeStamp = 0;  // no stamp on the channel's lines; on channel 0, on every one
    int32_t closeAfterOpenMs = 0;
    int32_t closeAfterIdleMs = 0;
    // Base folder of relative file names. Relative channel folders are joined under channel
    // 0's folder when that one is absolute.
    const char* folder = nullptr;
};

// Writes one line: the time stamp (unless switched off), then the formatted text, which
// supplies its own line end. The format is the positional printf's (base/string/Printf.h) and
// must not come from outside input. In the file part of the name, "%T" becomes the log's start
// as YYMMDD-hhmmss, "%Y" its start date as YYMMDD and "%%" a '%'; '%' before any other
// character writes neither. Starts the log on first use.
void Printf(int32_t channel, const char* name, const char* format, ...);
void VPrintf(int32_t channel, const char* name, const char* format, va_list args);

// Enters the log lock (re-entrant) with settings up to the channel in place, starting the log
// on the first call: the start time is taken, the log marked running and its thread started.
// False, without the lock, for a channel outside 0..kMaxChannel, after shutdown, or when the
// log cannot start. Holding the lock keeps several lines together.
bool Lock(int32_t channel);
void Unlock();

// Replaces a channel's settings, copying the texts. False for a channel outside
// 0..kMaxChannel, an open mode longer than 7 characters, after shutdown, or when memory cannot
// be had. Files already open keep their mode and folder until they are closed.
bool SetChannelSettings(int32_t channel, const ChannelSettings& settings);

// The path of a file name on a channel, with '/' separators: the channel's folder (see
// ChannelSettings) unless the name is absolute, then the name with its file part expanded as
// for Printf. Creates the folder of the path, with every missing parent, never writable by
// other users. False, with path empty, when the log is not running, for a null or empty name,
// a name ending in a separator, or a path (or joined folder) that does not fit.
bool ExpandFileName(int32_t channel, const char* name, char (&path)[kPathBufferSize]);

// The sweep: closes every open file that has been open longer than its channel's close-after-
// open time or idle longer than its close-after-idle time (channel 0's where the channel's is
// 0). Times are unsigned millisecond differences, so a clock that went back closes the file.
// With force every file is closed. The log thread runs it every 5 seconds; tests call it.
void CloseIdleFiles(bool force);

// "hh:mm:ss.ffff " (UTC, the fraction in 100-microsecond units) to the file.
void WriteTimeStamp(std::FILE* file, Time::Timestamp time);

// The default headers, new texts from the memory chain:
//   "\n#---...\n# System started at YYYY-MM-DD hh:mm:ss.ffff\n# system: <computer>\n#---...\n"
// with the log's start time (the current time when the log is not running), and
//   "\n#---...\n# YYYY-MM-DD\n# system: <computer>\n#---...\n" with today's date.
// Null when memory cannot be had.
char* SessionHeader();
char* DayHeader();

// The module's shutdown: marks the log shut down, stops and joins its thread, waits for a line
// being written, closes every file and frees the log's state. Every later line is dropped.
// Calling it again does nothing.
void Shutdown();

// Shutdown, then back to not started, so that the next line starts a new session with a new
// start time, default channels and empty slots. For tests.
void Restart();

// Where the log reads its time: the wall time of stamps, headers and the start time, and the
// monotonic milliseconds of slot ages and sweeps. Both must be safe to call from any thread.
struct Clock {
    Time::Timestamp (*now)();
    int64_t (*monotonicMilliseconds)();
};
// Null (or a null member) restores the process clock.
void SetClock(const Clock* clock);

// Inspection, for diagnostics and tests.
enum RunningState : int32_t { kNotStarted = 0, kRunning = 1, kShutDown = -1 };
RunningState GetRunningState();

struct SlotView {
    std::string name;  // empty for an unused slot
    std::string path;
    bool open = false;
    int32_t channel = 0;
    int64_t openTime = 0;  // monotonic milliseconds
    int64_t lastWriteTime = 0;
    bool headerWritten = false;
};
// A copy of a slot's state. False for an index outside 0..15 or when the log is not running.
bool InspectSlot(int32_t index, SlotView* view);
// The string pool's size in bytes; 0 when the log is not running.
size_t StringPoolSize();
// The kernel thread id of "Quillmar Log Thread"; 0 when it is not running.
uint32_t LogThreadId();

}  // namespace Quillmar::Log
