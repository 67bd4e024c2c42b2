#pragma once
#include "archive/KvtArchive.h"

// The archive side of creating and deleting files: hash entries, block entries, listfile names
// and the special files written when changes are closed.
namespace Quillmar::Kelvat {

// Under archive.lock. The name leaves the listfile names; the hash entry becomes deleted or
// free; the block entry loses its exists flag and its space goes back to the writer.
bool DeleteFileEntry(KvtArchive& archive, const char* name);

// Closes a file made by ZFileCreateFile and tells whether its close, which finishes the write,
// succeeded (ZFileCloseFile answers true whatever happened). False for null.
bool CloseWrittenFile(System_Kelvat::HZFILERecord* file);

// Writes "(listfile)" from the archive's listfile names (sorted, special names left out), each
// followed by "\r\n". False, with a line on standard error, when it cannot be created, written
// or closed.
bool WriteListfile(KvtArchive& archive);

// Writes "(attributes)" for the block entries there are before it is added: the CRC32, file
// time, MD5 and patch-bit blocks of which any entry has a value. With none nothing is written
// (true). A failing block is reported and the others are still attempted; the result is false
// then.
bool WriteAttributeFile(KvtArchive& archive);

}  // namespace Quillmar::Kelvat
