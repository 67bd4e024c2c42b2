#pragma once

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

}  // namespace Quillmar::Debug
