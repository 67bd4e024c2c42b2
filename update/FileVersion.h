#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "bootstrap/CrashReporterSetup.h"

// The four numbers of a program file's fixed version information, which this build keeps in an
// ELF note: section ".note.quillmar.version", owner "Quillmar", type 1, holding the 52-byte
// fixed file-information record (signature 0xFEEF04BD, the file version as two 32-bit halves).
namespace Bootstrapper {

inline constexpr char kVersionNoteSection[] = ".note.quillmar.version";
inline constexpr char kVersionNoteOwner[] = "Quillmar";
inline constexpr uint32_t kVersionNoteType = 1;
inline constexpr size_t kFixedFileInfoSize = 52;
inline constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

// The four numbers of a fixed file-information record of at least 52 bytes; false for a shorter
// one or a wrong signature.
bool ParseFixedFileInfo(const uint8_t* data, size_t size, uint32_t out[4]);
// The fixed file information of the version note in an ELF image held in memory; false when it
// has none or it is malformed. Every offset and size is checked against the image.
bool FindVersionNote(const uint8_t* image, size_t size, uint32_t out[4]);

// out := 0, 0, 0, 0; true when path is a regular file whose version note reads.
bool QueryFileVersionInfo(const std::string& path, uint32_t out[4]);
// False, *version unchanged, when version is null, the path is empty or unreadable.
bool GetFileVersion(const std::string& path, FileVersion* version);
bool GetFileVersionFromPath(const char* path, FileVersion* version);
// The reader the program registers with SetFileVersionReader: -1 fields when unreadable.
FileVersion ReadFileVersion(const std::string& path);

}  // namespace Bootstrapper
