#pragma once
#include <cstddef>
#include <cstdint>
#include <ios>
#include <ostream>
#include <sstream>

#include "applog/Entry.h"
#include "applog/Source.h"
#include "base/time/Time.h"

// One log statement:
//     VEMO_LOG(vemo::log::kExtractorSource, vemo::log::kInfo) << "Extracted " << count;
// When the source's threshold is above the level, nothing is built and the appended
// expressions are not evaluated. Otherwise the record is stamped with the time and the thread
// when the statement starts and handed to the registry's sinks at the end of the full
// expression. The source and level expressions may be evaluated twice.
#define VEMO_LOG(source, level)     \
    ((source).GetLevel() > (level)) \
        ? (void)0                   \
        : ::vemo::log::EntryStream::Voidify() & ::vemo::log::EntryStream((source), (level))

namespace vemo::log {

// A statement in progress: collects the message, then dispatches the record when destroyed.
// Numbers are formatted in the classic locale whatever the global locale is, and stream
// settings (a precision, a base) last for this statement only.
class EntryStream {
public:
    EntryStream(const Source& source, int level);
    // Dispatches to the registry. Never throws: a record whose sink fails is lost.
    ~EntryStream();
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;

    // A null text appends "(null)".
    EntryStream& operator<<(const char* text);
    EntryStream& operator<<(char* text) { return *this << static_cast<const char*>(text); }
    EntryStream& operator<<(std::nullptr_t) { return *this << static_cast<const char*>(nullptr); }
    EntryStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        text_ << manipulator;
        return *this;
    }
    EntryStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        text_ << manipulator;
        return *this;
    }
    // Anything the standard stream formats: strings, numbers, std::setprecision, ...
    template <typename T>
    EntryStream& operator<<(const T& value) {
        text_ << value;
        return *this;
    }

    // Lets VEMO_LOG be one expression of type void.
    struct Voidify {
        void operator&(const EntryStream&) const {}
    };

private:
    Entry entry_;
    std::ostringstream text_;
};

// 26 characters and a terminating zero.
inline constexpr size_t kTimestampBufferSize = 27;
// At most 64 characters and a terminating zero.
inline constexpr size_t kThreadNameBufferSize = 65;

// "YYYY-MM-DD HH:MM:SS.uuuuuu" in UTC; the microseconds are truncated, never rounded. Exact for
// every Timestamp (years 1707 to 2292).
void FormatTimestamp(Quillmar::Time::Timestamp time, char (&out)[kTimestampBufferSize]);

// The id in lower-case hexadecimal without leading zeros; "{Not-any-thread}" for 0.
void FormatThreadName(uint32_t threadId, char (&out)[kThreadNameBufferSize]);

// The calling thread's buffer, filled with the time of the process clock now. Valid until the
// thread's next call.
const char* CurrentTimestamp();

// The calling thread's buffer holding its kernel thread id as FormatThreadName writes it; also
// right in a child process after fork. Valid for the thread's lifetime.
const char* CurrentThreadName();

}  // namespace vemo::log
