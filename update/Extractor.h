#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "archive/Enumerator.h"
#include "archive/ZFile.h"
#include "bootstrap/BootstrapPorts.h"

// Copies every file of an archive into a folder so that the result shows all at once: each
// top-level entry is written under its first path part with ".temp" appended, what it replaces
// is moved aside as ".trash", the temporary names are renamed into place and the moved-aside
// entries deleted. Failures throw BootstrapperException (12, 50 to 55, 73).
namespace Bootstrapper {

// For one archive, built by the caller.
struct ExtractionContext {
    std::string extractionDirectory;
    Quillmar::Kelvat::ZFileArchiveHandle archive = 0;
    BootstrapController* controller = nullptr;  // read for its quit request; may be null
    int32_t fileCount = 0;                      // files written
    // Where reports go; may be empty.
    AnalyticsAccessor analytics;
    // The pause between rename attempts; empty sleeps.
    std::function<void(int32_t milliseconds)> wait;
    // Free bytes on the volume of a path; empty asks the file system.
    std::function<uint64_t(const std::string& path)> freeSpace;
    // Given each file's archive name and the bytes written for it, once it is on disk; may be
    // empty.
    std::function<void(const std::string& name, const void* data, uint64_t size)> onFileWritten;
};

// Rename attempts, and the pause between them.
inline constexpr int32_t kRenameAttempts = 6;
inline constexpr int32_t kRenameRetryMs = 250;

namespace Extractor {

// directory + '/' + the first part of name + ".temp" + the rest of name from its first
// separator ('/' or '\') on; a name without a separator gets ".temp" at its end.
std::string TempPath(const std::string& directory, const std::string& relativeName);

// Removes earlier leftovers, extracts every entry, then renames into place unless the user
// asked to quit. The sub-path is empty for a whole archive.
void ExtractArchive(ExtractionContext& context, const std::string& subPath);
// The enumerator of the archive (or of a view at the sub-path); false when there is none.
bool ProbeArchive(ExtractionContext& context, const std::string& subPath,
                  Quillmar::Kelvat::Enumerator** enumerator);
void ExtractEntries(ExtractionContext& context, Quillmar::Kelvat::Enumerator* enumerator);
void ExtractFile(ExtractionContext& context, const std::string& name);
void CreateTemporaryDirectory(ExtractionContext& context, const std::string& name);
// Creates the folders above a file path (mode 0755); throws 50 with the folder.
void CreateParentDirectory(const std::string& fullPath,
                           const AnalyticsAccessor& analytics = {});
void RenameTempFiles(ExtractionContext& context);
// Whether every file on disk has the archive's size and MD5. Never throws.
bool VerifyExtraction(ExtractionContext& context, Quillmar::Kelvat::Enumerator* enumerator);
bool VerifyFile(ExtractionContext& context, const std::string& name);

}  // namespace Extractor
}  // namespace Bootstrapper
