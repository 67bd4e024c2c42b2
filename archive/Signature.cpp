/*
 * Signs an archive in place with Ed25519 and checks such signatures. Locate finds the signature's
 * entry and refuses it unless its bytes lie plainly inside the archive, clear of the header, the
 * tables and other files. HashArchive then digests the archive with that range taken as zeros, so
 * the message is the same before and after signing. Verifying and signing share these two steps,
 * and HashArchive relies on a location that Locate has passed. An entry of the right size must
 * exist before SignArchiveFile can fill it, which CreateEmptySignature provides.
 */
#include "archive/Signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/FileWrite.h"
#include "archive/KvtArchive.h"
#include "archive/Listfile.h"
#include "archive/Tables.h"
#include "archive/io/IOStack.h"
#include "base/file/File.h"
#include "base/hash/Md5.h"
#include "base/lock/CriticalSection.h"

namespace Quillmar::Kelvat {
namespace {

// Large enough that the per-read cost vanishes against SHA-512, small enough to stay in a
// core's cache between the copy out of the page cache and the digest (1 MiB chunks measured
// about 10% slower than the command line's digest of the file).
constexpr uint32_t kHashChunkSize = 1u << 18;
constexpr uint32_t kPieceDigestSize = 16;

// With none of these bits set, the stored run is the signature byte for byte, so HashArchive can
// blank it and SignArchiveFile can overwrite it in place.
constexpr uint32_t kNotFlatFlags = kBlockCompressionMask | kBlockEncipheredMask |
                                   kBlockMetadataMask | kBlockMarker | kBlockSectorChecksums;

uint32_t Load32(const uint8_t* p) {
    // Built from bytes, lowest first, so neither alignment nor the host's byte order matters; each
    // is widened before its shift. The bytes 20 01 00 00 give 0x120.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t Load64(const uint8_t* p) {
    return Load32(p) | uint64_t{Load32(p + 4)} << 32;
}

// Sizes from a header are outside input: sums of them saturate instead of wrapping.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The digests that follow dataSize stored bytes in an archive with MD5 pieces.
uint64_t PieceDigestBytes(uint64_t dataSize, uint32_t pieceSize) {
    if (pieceSize == 0) return 0;
    // Rounds up without a sum that could wrap: 100 bytes in pieces of 64 make two pieces, and so
    // 32 digest bytes.
    const uint64_t pieces = dataSize / pieceSize + (dataSize % pieceSize != 0);
    return pieces > UINT64_MAX / kPieceDigestSize ? UINT64_MAX : pieces * kPieceDigestSize;
}
// A stored run and the piece digests behind it.
uint64_t WithDigests(uint64_t dataSize, uint32_t pieceSize) {
    return SaturatingAdd(dataSize, PieceDigestBytes(dataSize, pieceSize));
}

struct EvpKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// A key file never prompts for a pass phrase: an encrypted key is simply refused.
int NoPassphrase(char*, int, int, void*) {
    // OpenSSL takes -1 as a failure; with a null callback it would ask on the terminal instead.
    return -1;
}

bool IsEd25519(const EvpKey& key) {
    // A null key is allowed here, so a file that did not parse is refused together with keys of
    // another type.
    return key != nullptr && EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519;
}

// Reads the key a PEM file holds, or gives null. Signing passes privateOnly because a public key
// cannot sign; otherwise either kind will do, as the public half can be had from a private key.
EvpKey ReadPemKey(const char* path, bool privateOnly) {
    Bio bio(BIO_new_file(path, "r"));
    if (bio == nullptr) return nullptr;
    EvpKey key;
    if (!privateOnly) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, &NoPassphrase, nullptr));
    // The first attempt has read from the file, so it is rewound before the second. For file BIOs,
    // unlike most others, BIO_reset returns 0 on success.
    if (key == nullptr && BIO_reset(bio.get()) == 0) {
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr));
    }
    return key;
}

// Whether [start, end) meets [otherStart, otherStart + otherSize), without forming the sum.
bool Overlaps(uint64_t start, uint64_t end, uint64_t otherStart, uint64_t otherSize) {
    if (otherSize == 0 || start >= end) return false;
    // The distance between the starts is compared, not a computed end that could wrap. For [100,
    // 164), a run of 20 bytes at 90 meets it, as 10 < 20; a run of 10 bytes only touches it, as 10
    // < 10 fails.
    return otherStart >= start ? otherStart < end : start - otherStart < otherSize;
}

bool Misplaced(const KvtArchive& archive, const char* what) {
    SetArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - signature lies %s - %s", "FindArchiveSignature",
                    what, archive.name);
    return false;
}

// Whether another file's stored run, with its piece digests, meets [start, end).
bool OverlapsAnotherFile(const KvtArchive& archive, uint32_t signatureIndex, uint64_t start,
                         uint64_t end, uint32_t pieceSize) {
    const uint64_t count = archive.bet ? archive.bet->entryCount : archive.blockEntries.size();
    for (uint32_t i = 0; i < count; ++i) {
        KvtBlockEntry entry;
        // The signature's own entry is skipped, or it would overlap itself.
        if (i == signatureIndex || !GetBlockEntry(archive, i, &entry)) continue;
        if (!(entry.flags & kBlockExists) || (entry.flags & kBlockMarker)) continue;
        if (entry.storedSize == 0) continue;
        if (Overlaps(start, end, entry.position, WithDigests(entry.storedSize, pieceSize))) {
            return true;
        }
    }
    return false;
}

// Finds and checks the entry in an archive object the caller holds.
bool Locate(KvtArchive& archive, SignatureLocation* location) {
    if (archive.archiveFile == nullptr || archive.parentHandle != 0) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "FindArchiveSignature - ZFILE_ERROR_INVALID_PARAMETER - not an archive "
                        "file - %s",
                        archive.name);
        return false;
    }
    if (!InitializeTables(archive)) {
        SetArchiveError(ZFILE_ERROR_TABLES_UNREADABLE,
                        "FindArchiveSignature - tables unreadable - %s", archive.name);
        return false;
    }
    Lock::CriticalSectionLock guard(archive.lock);
    const std::optional<uint32_t> index = FindBlockIndex(archive, kSignatureName);
    KvtBlockEntry entry;
    if (!index || !GetBlockEntry(archive, *index, &entry) || !(entry.flags & kBlockExists)) {
        SetArchiveError(ZFILE_ERROR_FILE_NOT_FOUND, "FindArchiveSignature - no signature - %s",
                        archive.name);
        return false;
    }
    if (entry.flags & kNotFlatFlags) {
        SetArchiveError(ZFILE_ERROR_FILE_INVALID,
                        "FindArchiveSignature - signature not stored flat (flags 0x%08X) - %s",
                        entry.flags, archive.name);
        return false;
    }
    if (entry.fileSize != kSignatureSize || entry.storedSize != kSignatureSize) {
        SetArchiveError(ZFILE_ERROR_FILE_INVALID,
                        "FindArchiveSignature - signature is not %u bytes - %s", kSignatureSize,
                        archive.name);
        return false;
    }

    const TableLayout layout = ReadTableLayout(archive);
    const uint8_t* h = archive.header;
    const uint32_t pieceSize = layout.version >= 3 ? layout.md5PieceSize : 0;
    // With 64 signature bytes, a piece size of 16384 gives one digest of 16 bytes; even a piece
    // size of 1 gives only 1024, so the later cast to 32 bits loses nothing.
    const uint64_t pieceBytes = PieceDigestBytes(kSignatureSize, pieceSize);
    const uint64_t start = entry.position;
    if (start < Load32(h + 4)) return Misplaced(archive, "over the header");
    // The start is compared first so that the subtraction cannot wrap. In an archive of 1000 bytes
    // with 64 + 16 to hold, 920 is the last start that fits, as 1000 - 921 leaves 79. The bound
    // also keeps end from wrapping.
    if (start > layout.archiveSize || layout.archiveSize - start < kSignatureSize + pieceBytes) {
        return Misplaced(archive, "past the archive's end");
    }
    const uint64_t end = start + kSignatureSize + pieceBytes;
    // The stored lengths of the classic tables, as the header gives or derives them; the
    // extended tables carry their piece digests behind them.
    const bool overTables =
        Overlaps(start, end, layout.hashOffset, Load64(h + 68)) ||
        Overlaps(start, end, layout.blockOffset, Load64(h + 76)) ||
        (layout.hiBlockOffset != 0 && Overlaps(start, end, layout.hiBlockOffset, Load64(h + 84))) ||
        (layout.hetOffset != 0 &&
         Overlaps(start, end, layout.hetOffset, WithDigests(layout.hetSize, pieceSize))) ||
        (layout.betOffset != 0 &&
         Overlaps(start, end, layout.betOffset, WithDigests(layout.betSize, pieceSize)));
    if (overTables) return Misplaced(archive, "over the tables");
    // Bytes of another file under the signature would count as zeros, so they would be unsigned.
    if (OverlapsAnotherFile(archive, *index, start, end, pieceSize)) {
        return Misplaced(archive, "over another file");
    }
    location->position = start;
    location->pieceSize = pieceSize;
    location->pieceBytes = static_cast<uint32_t>(pieceBytes);
    return true;
}

// The message of an archive whose signature stands at location; the stored signature bytes go
// to signature when it is not null.
bool HashArchive(KvtArchive& archive, const SignatureLocation& location,
                 uint8_t message[kSignatureMessageSize], uint8_t* signature) {
    const uint64_t size = ReadTableLayout(archive).archiveSize;
    const uint64_t zeroStart = location.position;
    const uint64_t signatureEnd = zeroStart + kSignatureSize;
    // The piece digests are computed from the signature bytes and change with them, so they are
    // blanked too; otherwise signing would alter its own message.
    const uint64_t zeroEnd = signatureEnd + location.pieceBytes;
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kHashChunkSize]);
    EvpMdCtx ctx(EVP_MD_CTX_new());
    if (chunk == nullptr || ctx == nullptr ||
        EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "ComputeSignatureMessage - no memory - %s",
                        archive.name);
        return false;
    }
    for (uint64_t at = 0; at < size;) {
        const uint32_t asked = static_cast<uint32_t>(std::min<uint64_t>(kHashChunkSize, size - at));
        uint32_t count = asked;
        if (!System_Kelvat::ReadAt(archive.archiveFile.get(), chunk.get(),
                                   static_cast<int64_t>(at), &count) ||
            count != asked) {
            SetArchiveError(ZFILE_ERROR_READ_FAILED,
                            "ComputeSignatureMessage - archive does not read whole - %s",
                            archive.name);
            return false;
        }
        const uint64_t chunkEnd = at + count;
        // The blanked range can straddle chunks, so each chunk handles its own share. With chunks
        // of 262144 bytes and a range from 262100 to 262180, the first blanks 44 bytes and the
        // second 36.
        if (zeroStart < chunkEnd && at < zeroEnd) {
            const uint64_t from = std::max(zeroStart, at);
            const uint64_t to = std::min(zeroEnd, chunkEnd);
            if (signature != nullptr) {
                // The signature is copied out before the memset destroys it. Stopping at
                // signatureEnd keeps the piece digests from being written past the array's end.
                for (uint64_t b = from; b < std::min(to, signatureEnd); ++b) {
                    signature[b - zeroStart] = chunk[b - at];
                }
            }
            std::memset(chunk.get() + (from - at), 0, to - from);
        }
        if (EVP_DigestUpdate(ctx.get(), chunk.get(), count) != 1) return false;
        at = chunkEnd;
    }
    // The message is the fixed context followed by the digest; the context is not part of what is
    // digested.
    std::memcpy(message, kSignatureContext.data(), kSignatureContext.size());
    unsigned int digestSize = 0;
    if (EVP_DigestFinal_ex(ctx.get(), message + kSignatureContext.size(), &digestSize) != 1 ||
        digestSize != kSignatureDigestSize) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "ComputeSignatureMessage - digest failed - %s",
                        archive.name);
        return false;
    }
    return true;
}

bool NoArchive(const char* operation) {
    SetArchiveError(ZFILE_ERROR_INVALID_HANDLE, "%s - ZFILE_ERROR_INVALID_HANDLE", operation);
    return false;
}

}  // namespace

bool FindArchiveSignature(ZFileArchiveHandle handle, SignatureLocation* location) {
    ArchiveLockGuard archive(handle, false);
    if (!archive) return NoArchive("FindArchiveSignature");
    SignatureLocation found;
    if (!Locate(*archive.Archive(), &found)) return false;
    // A null location is allowed, for a caller that only asks whether a well placed signature
    // entry exists.
    if (location != nullptr) *location = found;
    return true;
}

bool ComputeSignatureMessage(ZFileArchiveHandle handle, uint8_t message[kSignatureMessageSize]) {
    ArchiveLockGuard archive(handle, false);
    if (!archive) return NoArchive("ComputeSignatureMessage");
    SignatureLocation location;
    return Locate(*archive.Archive(), &location) &&
           HashArchive(*archive.Archive(), location, message, nullptr);
}

bool VerifyArchiveSignature(ZFileArchiveHandle handle, const uint8_t publicKey[32]) {
    ArchiveLockGuard archive(handle, false);
    if (!archive) return NoArchive("VerifyArchiveSignature");
    const char* name = archive.Archive()->name;
    if (publicKey == nullptr) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "VerifyArchiveSignature - ZFILE_ERROR_INVALID_PARAMETER - no key - %s",
                        name);
        return false;
    }
    SignatureLocation location;
    uint8_t message[kSignatureMessageSize];
    uint8_t signature[kSignatureSize] = {};
    if (!Locate(*archive.Archive(), &location) ||
        !HashArchive(*archive.Archive(), location, message, signature)) {
        return false;
    }
    // Zeros are what CreateEmptySignature leaves, so this archive has a place for a signature but
    // is not signed yet; it gets a message of its own under the same error code.
    if (std::all_of(signature, signature + kSignatureSize, [](uint8_t b) { return b == 0; })) {
        SetArchiveError(ZFILE_ERROR_BAD_SIGNATURE, "VerifyArchiveSignature - archive not signed - %s",
                        name);
        return false;
    }
    EvpKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey,
                                           kSignaturePublicKeySize));
    EvpMdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 takes the message itself, so no digest type is given and the one-call form is used.
    // Only 1 means a match; 0 and negative results both count as failure.
    const bool good = key != nullptr && ctx != nullptr &&
                      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                      EVP_DigestVerify(ctx.get(), signature, kSignatureSize, message,
                                       kSignatureMessageSize) == 1;
    // OpenSSL keeps errors in a queue per thread; emptied here, they cannot be taken for errors of
    // a later call.
    ERR_clear_error();
    if (!good) {
        SetArchiveError(ZFILE_ERROR_BAD_SIGNATURE,
                        "VerifyArchiveSignature - signature does not match - %s", name);
        return false;
    }
    return true;
}

// Signs the archive file at path in three steps: digest it through the archive layer, sign in
// memory, then write through a plain file. Signing again works the same way, since the old
// signature counts as zeros in the message.
bool SignArchiveFile(const char* path, const char* privateKeyPemPath) {
    if (path == nullptr || privateKeyPemPath == nullptr) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "SignArchiveFile - ZFILE_ERROR_INVALID_PARAMETER - %s",
                        path != nullptr ? path : "");
        return false;
    }
    // Found where it stands only: the open below and the write after it must reach one file.
    if (File::GetType(path) != File::kFileRegular) {
        SetArchiveError(ZFILE_ERROR_FILE_NOT_FOUND, "SignArchiveFile - no archive file - %s", path);
        return false;
    }
    const EvpKey key = ReadPemKey(privateKeyPemPath, true);
    ERR_clear_error();
    if (!IsEd25519(key)) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "SignArchiveFile - not an Ed25519 private key - %s", privateKeyPemPath);
        return false;
    }

    ZFileArchiveHandle handle = 0;
    if (!ZFileOpenArchive(&handle, path, 0, 0)) return false;
    SignatureLocation location;
    uint8_t message[kSignatureMessageSize];
    uint64_t base = 0;
    bool found;
    {
        ArchiveLockGuard archive(handle, false);
        found = archive && Locate(*archive.Archive(), &location) &&
                HashArchive(*archive.Archive(), location, message, nullptr);
        // Copied now, because the archive object is not to be used once the handle is closed.
        if (found) base = archive.Archive()->base;
    }
    // Closed on both outcomes, and before the file is opened again for writing.
    ZFileCloseArchive(handle);
    if (!found) return false;

    // Signature and piece digests lie next to each other in the archive, so they are built in one
    // buffer and go out in one write.
    std::vector<uint8_t> stored(kSignatureSize + location.pieceBytes);
    size_t signatureSize = kSignatureSize;
    EvpMdCtx ctx(EVP_MD_CTX_new());
    const bool signedOk =
        ctx != nullptr &&
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestSign(ctx.get(), stored.data(), &signatureSize, message, sizeof message) == 1 &&
        signatureSize == kSignatureSize;
    ERR_clear_error();
    if (!signedOk) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "SignArchiveFile - signing failed - %s",
                        path);
        return false;
    }
    // Places one MD5 for each piece behind the signature. With a piece size of 40 the pieces are
    // bytes 0 to 39 and 40 to 63, and their digests go to 64 and 80 of a 96 byte buffer.
    for (uint32_t at = 0, digest = kSignatureSize; at < kSignatureSize; at += location.pieceSize) {
        // A step of 0 would never end, and there are no digests to fill.
        if (location.pieceSize == 0) break;
        Hash::ComputeMd5(stored.data() + digest, stored.data() + at,
                         std::min(location.pieceSize, kSignatureSize - at));
        digest += kPieceDigestSize;
    }

    File::StreamRecord* file = nullptr;
    if (!File::Open(path, File::kOpenRead | File::kOpenWrite | File::kOpenExisting, &file)) {
        SetArchiveError(ZFILE_ERROR_OPEN_FAILED, "SignArchiveFile - Open Failed - %s", path);
        return false;
    }
    int32_t written = static_cast<int32_t>(stored.size());
    // The position counts from the archive's start, which lies base bytes into the file. The count
    // in written starts as the full size and must still be that afterwards.
    const bool wrote =
        File::WriteAtEx(&written, file, stored.data(), static_cast<int64_t>(base + location.position)) &&
        written == static_cast<int32_t>(stored.size()) && File::Flush(file);
    // Closed even after a failed write, and a failed close counts as a failed write.
    const bool closed = File::Close(file);
    if (!wrote || !closed) {
        SetArchiveError(ZFILE_ERROR_READ_FAILED, "SignArchiveFile - writing the signature failed - %s",
                        path);
        return false;
    }
    return true;
}

// Makes the entry that SignArchiveFile fills later. It has its full size from the start, because
// signing replaces bytes in the file and leaves the tables as they are.
bool CreateEmptySignature(ZFileArchiveHandle handle) {
    // Raw: no attribute layer, so the entry's CRC32 and MD5 stay unknown rather than those of
    // zeros that signing replaces.
    System_Kelvat::HZFILERecord* file = nullptr;
    if (!ZFileCreateFile(kSignatureName, handle, kSignatureSize, kCreateReplace | kCreateRaw,
                         &file)) {
        return false;
    }
    const uint8_t zeros[kSignatureSize] = {};
    const bool wrote = ZFileWriteFile(kSignatureSize, file, zeros);
    // Closed even when the write failed, so that the file is not left open; both results decide.
    const bool closed = CloseWrittenFile(file);
    if (!wrote || !closed) {
        SetArchiveError(ZFILE_ERROR_FILE_INVALID,
                        "CreateEmptySignature - writing the signature failed");
        return false;
    }
    return true;
}

// Gives the raw 32 byte public key from a PEM file that holds either a public or a private Ed25519
// key. An unreadable path, another key type and a null publicKey all end in the same error.
bool ReadSignaturePublicKey(const char* pemPath, uint8_t publicKey[32]) {
    EvpKey key = pemPath != nullptr ? ReadPemKey(pemPath, false) : nullptr;
    size_t size = kSignaturePublicKeySize;
    const bool ok = IsEd25519(key) && publicKey != nullptr &&
                    EVP_PKEY_get_raw_public_key(key.get(), publicKey, &size) == 1 &&
                    size == kSignaturePublicKeySize;
    ERR_clear_error();
    if (!ok) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "ReadSignaturePublicKey - not an Ed25519 key - %s",
                        pemPath != nullptr ? pemPath : "");
    }
    return ok;
}

}  // namespace Quillmar::Kelvat
