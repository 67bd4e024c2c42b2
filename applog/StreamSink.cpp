#include "applog/StreamSink.h"

namespace vemo::log {

StreamSink::~StreamSink() {
    Stop();
    stream_->flush();
}

void StreamSink::Write(const Entry& entry) {
    line_.clear();
    FormatEntry(entry, line_);
    line_ += '\n';
    // In one piece, so that an unbuffered file takes each line in one system write.
    stream_->write(line_.data(), static_cast<std::streamsize>(line_.size()));
    stream_->flush();
}

void StreamSink::Flush() {
    ThreadedSink::Flush();
    stream_->flush();
}

}  // namespace vemo::log
