#pragma once

namespace vemo::log {

// The level of a record and the threshold of a source.
enum Level : int {
    kNone = 0,
    kDebug = 1,
    kInfo = 2,
    kWarning = 3,
    kError = 4,
    kFatal = 5,
};

// The level's letter from "NDIWEF"; '?' for a value outside 0 to 5, so a bad level never
// reads past the table.
constexpr char LevelLetter(int level) {
    return level >= kNone && level <= kFatal ? "NDIWEF"[level] : '?';
}

}  // namespace vemo::log
