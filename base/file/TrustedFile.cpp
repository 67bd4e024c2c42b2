/*
 * Works on the text of the path alone and never touches the disk.
 */
#include "base/file/TrustedFile.h"

namespace Quillmar::File {

std::string OptionsFilePath(std::string_view programPath) {
    const size_t separator = programPath.find_last_of("/\\");
    const size_t nameStart = separator == std::string_view::npos ? 0 : separator + 1;
    const size_t dot = programPath.rfind('.');
    std::string path(programPath);
    // In "/a.b/Setup" the last dot is at 2 and the name starts at 5, so nothing is cut.
    if (dot != std::string_view::npos && dot >= nameStart) path.resize(dot);
    return path + ".DEBUG";
}

}  // namespace Quillmar::File
