#pragma once
#include <cstdint>
#include <string>

#include "base/file/File.h"

// What the two partial-file layouts share in their .cpp files; not for other callers.
namespace Quillmar::Storage::Detail {

// Positioned transfers of any length, cut into pieces the file API takes.
bool ReadFully(File::StreamRecord* record, void* buffer, int64_t offset, int64_t length);
bool WriteFully(File::StreamRecord* record, const void* buffer, int64_t offset, int64_t length);
// The file's length on disk; -1 when it cannot be read.
int64_t FileLength(File::StreamRecord* record);
// Waits out the pause after a failed open attempt.
void PauseAfterAttempt(int32_t attempt);
// The depth of the calling thread's newest message, -1 for none; and whether a message of the
// source was pushed after that depth.
int32_t ErrorDepth();
bool PushedSourceSince(int32_t depth, int32_t source);
// The path with every '\' turned into '/'.
std::string SlashPath(const char* path);

}  // namespace Quillmar::Storage::Detail
