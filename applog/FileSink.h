#pragma once
#include <filesystem>
#include <memory>
#include <ostream>

#include "applog/LogFileBuffer.h"
#include "applog/Sink.h"

namespace vemo::log {

// Writes each record as one line ending in LF to a file it creates or empties, flushing every
// line. When the file cannot be opened (a missing folder, no right, a symbolic link or other
// non-regular file at the name), the sink silently discards everything.
class FileSink final : public Sink {
public:
    explicit FileSink(const std::filesystem::path& path);
    // Flushes and closes the file.
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void Write(const Entry& entry) override { inner_->Write(entry); }
    void Flush() override { inner_->Flush(); }

    bool IsOpen() const { return file_.IsOpen(); }

private:
    LogFileBuffer file_;
    std::ostream stream_;
    std::unique_ptr<Sink> inner_;  // a StreamSink on the file, or a NullSink
};

}  // namespace vemo::log
