#pragma once
#include <cstddef>

// The base part of the debug module: writing to standard error, and the module's place in the
// init-order registry ("Quillmar::Debug", which "Quillmar::Memory" uses, so it shuts down last
// among the base modules).
namespace Quillmar::Debug {

// Writes the text to standard error (descriptor 2) exactly as given: no formatting, no newline
// added. Retries after partial writes, signals, and a non-blocking descriptor that is full, and
// leaves errno as it found it. Nothing for null. A text that needs more than one write may
// interleave with other threads' output; a broken or closed standard error drops the rest.
void PrintToStderr(const char* text);

using ShutdownHook = void (*)();

// The hook that the module's shutdown callback calls at exit, once; the crash reporter installs
// one to release what it holds. None by default; null removes it.
void SetShutdownHook(ShutdownHook hook);

// One captured frame's symbol text, NUL-terminated and cut to fit.
inline constexpr size_t kFrameTextSize = 256;
struct FrameText {
    char text[kFrameTextSize];
};

// Writes the symbol texts of up to maxFrames frames of the calling thread's stack into frames,
// innermost first, and returns how many were written: frames[0] is the caller's own frame
// unless skipFrames frames are left out first. Frames inlined by the compiler do not count.
using CaptureStackHook = int (*)(int skipFrames, FrameText* frames, int maxFrames);

// The capture that CaptureStackSymbols uses; null puts the default back. The crash reporter may
// install a walker of its own.
void SetCaptureStackHook(CaptureStackHook hook);

// The calling thread's stack through the installed hook (the default: glibc's backtrace, and
// dladdr for the texts "symbol+0xoffset (module) [0xaddress]", "?? (module) [0xaddress]" when
// the module exports no symbol there). 0 for maxFrames <= 0 or a null buffer.
int CaptureStackSymbols(int skipFrames, FrameText* frames, int maxFrames);

// The default capture, for hooks that add to it.
int CaptureStackSymbolsDefault(int skipFrames, FrameText* frames, int maxFrames);

}  // namespace Quillmar::Debug
