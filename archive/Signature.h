#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/FormatConstants.h"
#include "archive/ZFile.h"

// The archive's "(signature)": an Ed25519 signature (64 bytes, stored flat) over a fixed context
// text followed by the SHA-512 of the archive's bytes [base, base + archive size), in which the
// signature's own stored bytes and their MD5 piece digests count as zeros. Ed25519 signs in one
// shot only; signing a digest keeps memory flat whatever the archive's size.
//
// A signature proves that the archive's header, tables and stored files are as the key's holder
// packed them. Bytes outside [base, base + archive size) (a prefix, the user-data block, anything
// appended) are not covered.
namespace Quillmar::Kelvat {

inline constexpr uint32_t kSignatureSize = 64;
inline constexpr uint32_t kSignaturePublicKeySize = 32;
// Never change it: every archive signed so far would stop verifying.
inline constexpr std::string_view kSignatureContext = "Kelvat archive signature 1";
inline constexpr size_t kSignatureDigestSize = 64;  // SHA-512
inline constexpr size_t kSignatureMessageSize = kSignatureContext.size() + kSignatureDigestSize;

// A signature that does not match its archive and key (all zeros for an archive never signed).
// The entry's own faults use the library's codes: 2 no "(signature)", 1006 a wrong size, a
// compressed, enciphered or marker entry, or one that lies over the header, the tables,
// another file or the archive's end.
inline constexpr ZFileError ZFILE_ERROR_BAD_SIGNATURE = static_cast<ZFileError>(577);

// Where an archive's "(signature)" stands: base-relative, its 64 bytes followed by pieceBytes of
// MD5 piece digests (0 without a piece size).
struct SignatureLocation {
    uint64_t position = 0;
    uint32_t pieceSize = 0;
    uint32_t pieceBytes = 0;
};

// Finds and checks the archive's "(signature)" entry (loading the tables when needed). False with
// the error set (see above) when it is missing or misplaced. The handle must be an archive file's,
// not a view's or a directory's (87).
bool FindArchiveSignature(ZFileArchiveHandle handle, SignatureLocation* location);

// The message that is signed: kSignatureContext, then the SHA-512 of the archive with the
// signature's stored bytes and piece digests as zeros. The archive is read in large chunks
// through its own file, so memory stays flat. False with the error set when the signature entry
// fails FindArchiveSignature or the archive does not read whole (104).
bool ComputeSignatureMessage(ZFileArchiveHandle handle,
                             uint8_t message[kSignatureMessageSize]);

// True when the archive's "(signature)" is a valid Ed25519 signature of its message under the
// 32-byte public key. Every failure is false with the error set; nothing is changed.
bool VerifyArchiveSignature(ZFileArchiveHandle handle, const uint8_t publicKey[32]);

// Signs the archive file at path (as it stands, never looked for below the base directory) with
// the Ed25519 private key of a PEM file: the 64 bytes are written in place over its
// "(signature)" entry, the entry's MD5 piece digests refreshed when the archive has a piece
// size, and the file flushed to disk. The archive must not be open elsewhere for writing. An
// earlier signature is replaced. False with the error set, the file unchanged, when the entry is
// missing or misplaced, the key is not an Ed25519 private key (87) or the file cannot be read or
// written (104, 2012).
bool SignArchiveFile(const char* path, const char* privateKeyPemPath);

// Makes the archive's "(signature)": 64 zero bytes stored flat, outside the listfile, its
// attribute values left 0 (signing gives it other bytes). For an archive opened for writing;
// call it in every session that changes the archive, since preparing an archive for changes
// deletes its signature. An earlier signature is replaced. SignArchiveFile then signs the file
// once it is closed. False with the error set when the entry cannot be made or written.
bool CreateEmptySignature(ZFileArchiveHandle handle);

// The raw 32-byte Ed25519 public key of a PEM public-key file (as openssl pkey -pubout writes
// it), or of its private key when the file holds one. False with 87 otherwise.
bool ReadSignaturePublicKey(const char* pemPath, uint8_t publicKey[32]);

}  // namespace Quillmar::Kelvat
