#pragma once
#include <cstdint>

#include "archive/KvtArchive.h"
#include "archive/Tables.h"

// Writing an archive's tables back when its changes are written, and making new archives.
//
// The table writers run under the archive's writer (Writer.h), in this order: the hash table is
// rebuilt at HashTableSizeFor entries (declared in Tables.h); for version 2 and later the
// extended tables are built and the HET and BET written; then the hash table, the block table
// and, when needed, the hi-block table. Each writer takes its space at the archive's end
// (never a gap, exact size), so the hash, block and hi-block tables lie one after the other and
// the readers can derive their stored lengths from the offsets; each sets its header fields and
// MD5 in the kept header and moves archive.end over what it wrote. The header itself is written
// afterwards by WriteArchiveHeader.
namespace Quillmar::Kelvat {

// A new hash table of newCount entries (a power of two, at most kMaxTableEntries) holding every
// used entry of the old one, each at the first free slot from its name's start. The names come
// from the archive's listfile (ListfileOf) and the special names. False, with the old table
// left as it was, for a bad count, an entry whose name the listfile lacks, or a full table.
bool RebuildHashTable(KvtArchive& archive, uint32_t newCount);

// Version 2 and later: archive.bet from the block entries and archive.het from the listfile's
// names (the special names included), both over the rebuilt hash table. False, with neither
// table left, when they cannot be built (a name the hash table lacks, two names of one 64-bit
// hash): the classic tables alone still describe the archive.
bool BuildExtendedTablesForWrite(KvtArchive& archive);

// The classic tables, compressed (zlib) when archive.compressedTables is set and enciphered.
// WriteHashTable also clears the header's HET or BET fields when the archive has no such table,
// so that no reader follows a table of an earlier session. WriteBlockTable clears the hi-block
// fields, which WriteHiBlockTable sets again; with a position above 32 bits on a version-0
// archive it prints "*** WriteBlockTable: archive is unable to support 64 bit offsets\n" and
// fails. Each failure prints its line to standard error and sets the archive error.
bool WriteHashTable(KvtArchive& archive);
bool WriteBlockTable(KvtArchive& archive);
// Whether the block table needs a hi-block table: a position above 32 bits, or (version 1) a
// block table ending past 4 GiB, whose end the 32-bit archive size could not give.
bool NeedsHiBlockTable(const KvtArchive& archive);
bool WriteHiBlockTable(KvtArchive& archive);
// The framed extended tables; with an MD5 piece size the pieces' digests follow each table.
bool WriteHetTable(KvtArchive& archive);
bool WriteBetTable(KvtArchive& archive);

// A new archive file at path holding only an empty "(listfile)": version 0, 1 or 3, a sector
// size that is a power of two from 512, an MD5 piece size (version 3 only; 0 for none). The file
// must not exist. False, with the archive error set and nothing left at path, for bad arguments,
// an existing file or a failed write.
bool CreateEmptyArchive(const char* path, uint32_t version, uint32_t sectorSize,
                        uint32_t pieceSize);

}  // namespace Quillmar::Kelvat
