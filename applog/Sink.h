#pragma once
#include <ostream>
#include <string>

#include "applog/Entry.h"

namespace vemo::log {

// Receives finished records. The registry calls Start when it lists a sink, Log for every
// record (under its lock, one at a time) and Stop before it deletes the sink.
class Sink {
public:
    virtual ~Sink() = default;
    // Turns the record into output.
    virtual void Write(const Entry& entry) = 0;
    virtual void Start() {}
    virtual void Stop() {}
    virtual void Flush() {}
    // Writes the record; a sink may defer the writing instead.
    virtual void Log(const Entry& entry) { Write(entry); }
};

// Discards everything.
class NullSink final : public Sink {
public:
    void Write(const Entry&) override {}
};

// Appends one record's text, without a line end:
//     L YYYY-MM-DD HH:MM:SS.uuuuuu [source] {thread} message
// followed by " (file:line)" only when the record names a file. The line number is written in
// decimal whatever the locale.
void FormatEntry(const Entry& entry, std::string& out);
void FormatEntry(const Entry& entry, std::ostream& stream);

}  // namespace vemo::log
