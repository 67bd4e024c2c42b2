#pragma once
#include <cstddef>
#include <string>

// Path operations on UTF-8 text. Both '/' and '\' are separators everywhere; operations that
// pick one keep the style the path already uses.
//
// A result that does not fit its buffer is refused (false or null) and the output is left
// empty or unchanged as each operation says: a path is never cut into another valid path.
namespace Quillmar::String {

constexpr bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The part after the last separator; "" for null.
const char* FileName(const char* path);

// The last '.' of the file-name part (just past it when skipDot), or the end of the text when
// the file name has no '.'; "" for null.
const char* Extension(const char* path, bool skipDot);

// Splits path into its folder part, trailing separator included, and its file-name part, each
// copied when its buffer is given. A null path gives two empty outputs. False when a part does
// not fit its buffer; that output is then empty.
bool SplitPath(const char* path, char* folder, size_t folderSize, char* file, size_t fileSize);

// The last separator within the first max bytes; null when none.
const char* FindLastSeparator(const char* text, size_t max);

// Makes the text in buf end in sep. A sep of 0 means the first separator already in the text,
// else '\'. A trailing separator of the other kind is replaced. True when the text ends in the
// separator afterwards; false, with the text unchanged, when there is no room for it.
bool AddTrailingSeparator(char* buf, size_t size, char sep);

// Removes one trailing separator, if there is one.
void RemoveTrailingSeparator(char* text);

// Copies src turning every '\' into '/' (or every '/' into '\'). A null src copies as empty.
// False, with dst empty, when src does not fit in size - 1 bytes or dst is null or size 0.
bool CopyToForwardSlashes(char* dst, const char* src, size_t size);
bool CopyToBackslashes(char* dst, const char* src, size_t size);

// As the copies above, every separator taking the kind of the first separator met.
bool CopyPathNormalized(char* dst, const char* src, size_t size);

// base, a separator when base is not empty and lacks one at its end, then rel without its
// leading separators; all separators then take the kind of the first one. dst may be base
// itself; rel must not overlap dst. Returns dst, or null (dst left empty) when dst is null or
// the result does not fit.
char* PathJoin(char* dst, size_t size, const char* base, const char* rel);

// PathJoin into a string, whatever the length.
void PathJoinToString(const char* base, const char* rel, std::string& out);

}  // namespace Quillmar::String
