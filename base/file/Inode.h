#pragma once
#include <cstdint>
#include <string>

// Small integer identities for file paths, so that storage and streaming can key their records
// by file rather than by spelling. Every spelling of one path ("a/b", "a\b", "./a/b", its
// absolute form, a form with a trailing separator) gets one identity. Names are compared as
// bytes: on Linux two names that differ only in case are two files and get two identities.
namespace Quillmar::Inode {

// The path's identity, 1 or more; identities are handed out once and never reused, also not
// after Clear. 0 when the path has a NUL byte, does not fit 260 bytes, or cannot be made
// absolute (nothing is recorded then). The absolute form comes from
// Quillmar::File::MakeAbsolutePath, which does not resolve symbolic links: two paths that reach
// one file through a link get two identities.
int32_t GetInode(const std::string& path);

// Forgets every path. Identities given before are not handed out again.
void Clear();

// The "Quillmar::Inode" module's shutdown: frees the maps. A later GetInode starts new ones,
// still without reusing an identity.
void Shutdown();

}  // namespace Quillmar::Inode
