#pragma once
#include <cstddef>
#include <cstdint>

#include "archive/io/IOStack.h"

// Patch files: an archived file stored as a 28-byte metadata block and a patch buffer against
// the file of the same name in an archive of lower priority, which may be a patch file itself.
// The metadata layer (0x200) recognises the block; the patch-chain layer (0x400) opens the
// chain of sources and makes the target in memory, checking MD5s at every level, and writes
// new patch files (block flag 0x100000).
namespace System_Kelvat {

inline constexpr uint32_t kDeltaMetadataSize = 28;
inline constexpr uint32_t kDeltaMetadataMarker = 0x80000000;
// How much of a file's start is read to look for the metadata.
inline constexpr uint32_t kDeltaMetadataProbe = 256;

// The block at the start of a patch file's stored bytes (little-endian).
struct DeltaMetadata {
    uint32_t size = 0;    // kDeltaMetadataSize
    uint32_t marker = 0;  // kDeltaMetadataMarker
    uint32_t deltaSize = 0;
    uint8_t md5[16] = {};  // of the patch buffer
};

// Whether the first length bytes of a file start with metadata: at least 8 bytes, byte 2 zero,
// the marker at 4. Fields that length does not cover stay zero.
bool ParseDeltaMetadata(const uint8_t* bytes, uint32_t length, DeltaMetadata* out);
// The 28 bytes of a metadata block.
void FormatDeltaMetadata(const DeltaMetadata& metadata, uint8_t out[kDeltaMetadataSize]);

// What one patch level applies: (patch, patch size, target, target size, source, source
// size). Library-wide; set to the patch module's ApplyPatchBuffer until a test swaps it.
using PatchFunction = bool (*)(const uint8_t* patch, size_t patchSize, uint8_t* target,
                               size_t targetSize, const uint8_t* source, size_t sourceSize);
PatchFunction GetPatchFunction();
// Null puts ApplyPatchBuffer back. Not to be changed while patch files are read.
void SetPatchFunction(PatchFunction function);

// For a file opened through its patch chain (open flag 0x2000, or archive flag 0x2000): the
// source and target MD5 of its patch, read from the patch buffer's "MD5_" chunk the first time
// they are asked for. False when the file has no patch-chain data or its patch has no MD5s.
bool GetDeltaDataMd5s(HZFILERecord* file, uint8_t source[16], uint8_t target[16]);
// The same for a patch file opened as it is stored (neither flag 0x2000): read from its
// metadata and patch head through its own stack, so no source is looked up or opened.
bool ReadStoredPatchMd5s(HZFILERecord* file, uint8_t source[16], uint8_t target[16]);

extern const LayerTables kMetadataLayerTable;    // 0x200
extern const LayerTables kPatchChainLayerTable;  // 0x400
// Registers both layers in the default set unless a table is there already.
void EnsurePatchChainLayers();

}  // namespace System_Kelvat
