#pragma once
#include <cstdint>

// How the I/O layers report a failure: ZFileLastError and a message on the calling thread's
// error chain (Quillmar::Kelvat::SetArchiveError, with a choice of source).
namespace System_Kelvat {

// Sets the last error to code, pushes the formatted message (positional printf, a format of our
// own) with source 4 and returns false.
bool FailIO(uint32_t code, const char* format, ...);
// The same with another source, for the few messages that callers look for under the file
// layer's source (1).
bool FailIOWithSource(int32_t source, uint32_t code, const char* format, ...);

}  // namespace System_Kelvat
