#pragma once
#include <ostream>
#include <string>

#include "applog/ThreadedSink.h"

namespace vemo::log {

// Writes each record as one line ending in LF to a stream it does not own, and flushes the
// stream after every line. Write writes at once, on the caller's thread; Log hands the record
// to the writer thread, so it drops records unless the sink is started (the file sink calls
// Write). Write errors leave the stream's error state set and are not reported; later lines
// are then lost.
class StreamSink final : public ThreadedSink {
public:
    explicit StreamSink(std::ostream* stream) : stream_(stream) {}
    // Writes what is still queued and flushes the stream.
    ~StreamSink() override;

    void Write(const Entry& entry) override;
    void Flush() override;

private:
    std::ostream* stream_;
    std::string line_;  // reused, so a line costs no allocation once it has grown
};

}  // namespace vemo::log
