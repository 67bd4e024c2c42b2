#pragma once
#include <string>

#include "applog/Level.h"

namespace vemo::log {

// One finished record, as the sinks receive it. Owns its texts.
struct Entry {
    std::string source;  // the source's name
    std::string time;    // "YYYY-MM-DD HH:MM:SS.uuuuuu", UTC
    int level = kNone;   // a Level; other values are written as '?'
    std::string file;    // empty unless a statement names its source file
    int line = 0;
    std::string message;
    std::string thread;  // the writing thread's id in hexadecimal
};

}  // namespace vemo::log
