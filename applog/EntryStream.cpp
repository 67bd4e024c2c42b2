#include "applog/EntryStream.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <locale>
#include <mutex>

#include "applog/Registry.h"
#include "base/thread/Thread.h"

namespace vemo::log {
namespace {

// Plain arrays, so the buffers need no constructor or destructor: a statement made while the
// thread's other thread-local objects are being destroyed still finds them.
thread_local char timestampBuffer[kTimestampBufferSize];
thread_local char threadNameBuffer[kThreadNameBufferSize];
// The fork generation the thread's name was made in; 0 = not made yet.
thread_local uint32_t threadNameGeneration = 0;

// A forked child keeps the parent thread's buffers but runs under a new id; counting forks
// tells a thread that its cached name is stale.
std::atomic<uint32_t> forkGeneration{1};

void CountFork() {
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

char* WriteDigits(char* out, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

}  // namespace

void FormatTimestamp(Quillmar::Time::Timestamp time, char (&out)[kTimestampBufferSize]) {
    Quillmar::Time::Calendar calendar;
    Quillmar::Time::ToCalendar(time, &calendar);
    char* p = out;
    p = WriteDigits(p, calendar.year, 4);
    *p++ = '-';
    p = WriteDigits(p, calendar.month, 2);
    *p++ = '-';
    p = WriteDigits(p, calendar.day, 2);
    *p++ = ' ';
    p = WriteDigits(p, calendar.hour, 2);
    *p++ = ':';
    p = WriteDigits(p, calendar.minute, 2);
    *p++ = ':';
    p = WriteDigits(p, calendar.second, 2);
    *p++ = '.';
    p = WriteDigits(p, calendar.nanosecond / 1000, 6);
    *p = '\0';
}

void FormatThreadName(uint32_t threadId, char (&out)[kThreadNameBufferSize]) {
    static constexpr char kNoThread[] = "{Not-any-thread}";
    static_assert(sizeof(kNoThread) <= kThreadNameBufferSize);
    if (threadId == 0) {
        std::memcpy(out, kNoThread, sizeof(kNoThread));
        return;
    }
    char digits[8];
    int count = 0;
    for (; threadId != 0; threadId >>= 4) digits[count++] = "0123456789abcdef"[threadId & 0xF];
    for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    out[count] = '\0';
}

const char* CurrentTimestamp() {
    FormatTimestamp(Quillmar::Time::Now(), timestampBuffer);
    return timestampBuffer;
}

const char* CurrentThreadName() {
    const uint32_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (threadNameGeneration != generation) {
        static std::once_flag atForkOnce;
        std::call_once(atForkOnce, [] { pthread_atfork(nullptr, nullptr, &CountFork); });
        FormatThreadName(Quillmar::Thread::CurrentThreadId(), threadNameBuffer);
        threadNameGeneration = generation;
    }
    return threadNameBuffer;
}

EntryStream::EntryStream(const Source& source, int level) {
    entry_.thread = CurrentThreadName();
    entry_.source = source.Name() != nullptr ? source.Name() : "";
    entry_.time = CurrentTimestamp();
    entry_.level = level;
    text_.imbue(std::locale::classic());
}

EntryStream::~EntryStream() {
    try {
        entry_.message = std::move(text_).str();
        GetRegistry().Dispatch(entry_);
    } catch (...) {
        // A log statement must never end the program, and a destructor cannot report.
    }
}

EntryStream& EntryStream::operator<<(const char* text) {
    text_ << (text != nullptr ? text : "(null)");
    return *this;
}

}  // namespace vemo::log
