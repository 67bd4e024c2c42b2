/*
 * Records a failure in two places, the process-wide ZFileLastError and the error chain that
 * carries the formatted message. It then gives false, so a caller can report and fail in one
 * return statement.
 */
#include "archive/io/IOError.h"

#include <cstdarg>

#include "archive/ZFile.h"
#include "base/file/FileError.h"
#include "base/string/Printf.h"

namespace System_Kelvat {
namespace {

bool Fail(int32_t source, uint32_t code, const char* format, va_list args) {
    char text[Quillmar::File::kErrorMessageBufferSize];
    Quillmar::String::VPrintf(text, sizeof text, format, args);
    Quillmar::Kelvat::ZFileLastError.store(code, std::memory_order_relaxed);
    Quillmar::File::PushFileError(static_cast<int32_t>(code), text, source);
    return false;
}

}  // namespace

// Fail's result is dropped because va_end has to run after it and before the return.
bool FailIO(uint32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Fail(Quillmar::File::kSourceArchive, code, format, args);
    va_end(args);
    return false;
}

bool FailIOWithSource(int32_t source, uint32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Fail(source, code, format, args);
    va_end(args);
    return false;
}

}  // namespace System_Kelvat
