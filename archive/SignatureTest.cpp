// "(signature)" of archives the reference writer made: signed in place, verified, and checked
// against the reference reader's message and the openssl command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive/ApiTestSupport.h"
#include "archive/FileApi.h"
#include "archive/FileWrite.h"
#include "archive/Signature.h"
#include "archive/SpecialTestSupport.h"
#include "archive/TableWriter.h"

namespace {

using namespace Quillmar::Kelvat;
using namespace archive_api_test;
using System_Kelvat::test::ChainHas;
using System_Kelvat::test::Get32;
namespace fs = std::filesystem;

// The same key in the forms its users need: the PEM paths go to SignArchiveFile,
// ReadSignaturePublicKey and openssl, and raw goes straight to VerifyArchiveSignature. raw stays
// zeros when MakeKey could not read a public key.
struct KeyPair {
    fs::path privatePem;
    fs::path publicPem;
    std::array<uint8_t, 32> raw{};
};

// The files every signed layout holds: stored, compressed, and one that spans two 64 KiB pieces.
const char* const kFiles =
    "\"files\": [{\"name\": \"plain.txt\", \"data\": \"stored as it is, every byte signed\"},"
    " {\"name\": \"dir\\\\zlib.txt\", \"pattern\": \"signed text \", \"size\": 20000,"
    " \"codecs\": [2]},"
    " {\"name\": \"noise.bin\", \"random\": 9, \"size\": 70000}]";

// Both arguments are pasted in as JSON text, unquoted and unchecked. keys is a run of members
// without braces, and the comma after it is left out when it is empty, since a leading comma would
// not parse. signature is a whole JSON value: "true", "false" or an object such as {"size": 63}.
// With "version": 1 as keys the result starts {"version": 1, "attributes": true, "signature":
// true, "files": ...
std::string SignedLayout(const std::string& keys, const std::string& signature = "true") {
    return "{" + keys + (keys.empty() ? "" : ", ") + "\"attributes\": true, \"signature\": " +
           signature + ", " + kFiles + "}";
}

// Gives each test two fresh key pairs and the means to compare the library with two independent
// programs: the Python reference reader for the message, openssl for the signature. Archives are
// built from JSON layouts, signed in place through the library, then reopened by VerifyOpened so
// that no state of an earlier handle can help a check pass.
class SignatureTest : public special_test::SpecialArchiveTest {
protected:
    void SetUp() override {
        SpecialArchiveTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so this one must stop as
        // well. The next line relies on the environment variable being set, because a path cannot
        // be built from the null that getenv gives for an unset one.
        if (IsSkipped()) return;
        reference_ = fs::path(std::getenv("VASTMOOR_SOURCE_DIR")) / "tools/kvt_reference.py";
        key_ = MakeKey("key");
        other_ = MakeKey("other");
    }

    // An Ed25519 key pair of the openssl command line; the raw public key is the last 32 bytes
    // of its DER form.
    KeyPair MakeKey(const std::string& name) {
        KeyPair pair;
        pair.privatePem = Folder() / (name + ".pem");
        pair.publicPem = Folder() / (name + ".pub.pem");
        const fs::path der = Folder() / (name + ".pub.der");
        EXPECT_TRUE(Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out",
                         pair.privatePem.string()}));
        EXPECT_TRUE(Run({"openssl", "pkey", "-in", pair.privatePem.string(), "-pubout", "-out",
                         pair.publicPem.string()}));
        // The DER form is made as well because it ends in the bare key: for Ed25519 it is 44
        // bytes, a 12-byte algorithm header followed by the 32 key bytes. That yields raw without
        // using the library's own ReadSignaturePublicKey, which a later test compares with it.
        EXPECT_TRUE(Run({"openssl", "pkey", "-in", pair.privatePem.string(), "-pubout",
                         "-outform", "DER", "-out", der.string()}));
        const Bytes bytes = ReadBytes(der);
        EXPECT_GE(bytes.size(), 32u);
        // EXPECT_GE records a failure but goes on, so the size is tested again here; end() - 32 on
        // a shorter buffer would point before its start.
        if (bytes.size() >= 32) std::copy(bytes.end() - 32, bytes.end(), pair.raw.begin());
        return pair;
    }
    // Reduces a program run to whether RunProgram gave a result; its output is dropped. Tests use
    // both answers: a false from openssl is how a signature under the wrong key shows.
    static bool Run(const std::vector<std::string>& args) {
        return vemo::log::test::RunProgram(args).has_value();
    }

    // The reference reader's message; empty when it refuses the archive.
    Bytes ReferenceMessage(const fs::path& archive) {
        // The counter gives each call its own output file, so a message left by an earlier call
        // cannot be taken for this one's.
        const fs::path out = Folder() / ("message-" + std::to_string(++made_));
        // -B keeps Python from writing bytecode caches beside the script, which lies in the source
        // tree.
        if (!Run({"/usr/bin/python3", "-B", reference_.string(), "message", archive.string(),
                  "--out", out.string()})) {
            return {};
        }
        return ReadBytes(out);
    }

    // An empty optional stands for failure and compares unequal to any Bytes, so a check such as
    // EXPECT_EQ(Message(handle), expected) fails on an error as well as on a different message.
    static std::optional<Bytes> Message(ZFileArchiveHandle handle) {
        Bytes message(kSignatureMessageSize);
        if (!ComputeSignatureMessage(handle, message.data())) return std::nullopt;
        return message;
    }

    // Verifies with a fresh handle; nothing when the archive does not even open.
    std::optional<bool> VerifyOpened(const fs::path& path, const KeyPair& key, uint32_t flags = 0) {
        // Both error records are cleared first, so that what a test reads from ZFileLastError or
        // ChainHas afterwards comes from this open and verify. Callers must check them before the
        // next library call. The three results matter: nothing means the open failed, false that
        // the archive opened but did not verify.
        ZFileLastError = 0;
        Quillmar::File::ClearFileErrors();
        ScopedArchive archive;
        if (!ZFileOpenArchive(&archive.handle, path.c_str(), 1, flags)) return std::nullopt;
        return VerifyArchiveSignature(archive.handle, key.raw.data());
    }

    // A copy of the file with byte at XOR mask.
    fs::path Flipped(const fs::path& path, uint64_t at, uint8_t mask) {
        // Works on a copy, so many flips can start from the same signed file. An offset past the
        // end fails the test through EXPECT_LT but does not stop it; the copy is then placed
        // unchanged.
        Bytes bytes = ReadBytes(path);
        EXPECT_LT(at, bytes.size());
        if (at < bytes.size()) bytes[at] ^= mask;
        return tool_.Place(bytes);
    }

    // The position of a name's stored bytes in the file (the archive's base added).
    static uint64_t FilePosition(const fs::path& path, const std::string& name, uint64_t base,
                                 KvtBlockEntry* out = nullptr) {
        // The entry's position counts from the archive's start, so the caller supplies the base: 0
        // without a prefix, 1536 for an archive packed after a 1536-byte one. A name that is not
        // found fails the test, yet the function still returns a value.
        KvtBlockEntry entry;
        EXPECT_TRUE(System_Kelvat::test::FindEntry(path, name, &entry)) << name;
        if (out != nullptr) *out = entry;
        return base + entry.position;
    }

    fs::path reference_;
    // key_ does the signing in most tests; other_ is the equally valid key that must not verify
    // what key_ signed.
    KeyPair key_;
    KeyPair other_;
    int made_ = 0;
};

struct LayoutCase {
    const char* what;
    std::string layout;
    uint64_t base;
    uint32_t pieceSize;
    uint32_t openFlags;
};

// The layouts vary what could shift or resize the signature: a base other than 0, header versions,
// and the piece size. With 16-byte pieces the 64-byte signature spans four pieces and so has four
// digests to refresh, where 64 KiB pieces give it one. The last case opens through the extended
// tables, so the entry is found by another route.
std::vector<LayoutCase> SignedLayouts() {
    return {
        {"v1", SignedLayout("\"version\": 1"), 0, 0, 0},
        {"v1 after a prefix", SignedLayout("\"version\": 1, \"prefix\": 1536"), 1536, 0, 0},
        {"v3", SignedLayout("\"version\": 3"), 0, 0, 0},
        {"v3, 64 KiB pieces", SignedLayout("\"version\": 3, \"md5_piece\": 65536"), 0, 65536, 0},
        {"v3 through HET and BET, 16-byte pieces",
         SignedLayout("\"version\": 3, \"extended\": true, \"md5_piece\": 16"), 0, 16,
         kArchiveExtendedTables},
    };
}

// For each layout the message is taken before signing, from both the reference reader and the
// library, and again after it. The signature is then checked three ways: by the library through a
// fresh handle, by openssl over the reference reader's message, and with a wrong key for both.
TEST_F(SignatureTest, SignedArchivesVerifyAndTheReferenceAndOpensslAgree) {
    for (const LayoutCase& c : SignedLayouts()) {
        SCOPED_TRACE(c.what);
        const fs::path path = Layout(c.layout);
        const Bytes unsignedMessage = ReferenceMessage(path);
        ASSERT_EQ(unsignedMessage.size(), kSignatureMessageSize);
        {
            // The handle lives in its own block so that it is gone before SignArchiveFile writes
            // to the same file.
            ScopedArchive archive;
            ASSERT_TRUE(ZFileOpenArchive(&archive.handle, path.c_str(), 1, c.openFlags));
            EXPECT_EQ(Message(archive.handle), unsignedMessage);
            SignatureLocation location;
            ASSERT_TRUE(FindArchiveSignature(archive.handle, &location));
            EXPECT_EQ(location.pieceSize, c.pieceSize);
            // Adding pieceSize - 1 to the 64 bytes before dividing rounds the number of pieces up;
            // hence the 63. For 16-byte pieces (63 + 16) / 16 is 4, so 64 bytes of digests; for
            // 65536 it is 1, so 16 bytes. Zero is handled apart, as it would divide by zero.
            EXPECT_EQ(location.pieceBytes, c.pieceSize == 0 ? 0u : 16 * ((63 + c.pieceSize) / c.pieceSize));
            // The entry holds 64 zero bytes here. That fails with the same code as a wrong
            // signature, so the message text is what tells an archive not yet signed from one that
            // does not match.
            EXPECT_FALSE(VerifyArchiveSignature(archive.handle, key_.raw.data()));
            EXPECT_EQ(ZFileLastError, ZFILE_ERROR_BAD_SIGNATURE);
            EXPECT_TRUE(ChainHas("archive not signed")) << NewestMessage();
        }

        ASSERT_TRUE(SignArchiveFile(path.c_str(), key_.privatePem.c_str())) << NewestMessage();
        EXPECT_EQ(VerifyOpened(path, key_, c.openFlags), std::optional<bool>(true))
            << NewestMessage();
        EXPECT_EQ(VerifyOpened(path, other_, c.openFlags), std::optional<bool>(false));
        EXPECT_EQ(ZFileLastError, ZFILE_ERROR_BAD_SIGNATURE);
        EXPECT_TRUE(ChainHas("signature does not match")) << NewestMessage();

        // The signature's own bytes and digests count as zeros: the message stands.
        const Bytes message = ReferenceMessage(path);
        EXPECT_EQ(message, unsignedMessage);
        // openssl takes its input from files. The message is 90 bytes, 26 of context text and 64
        // of SHA-512, and -rawin hands it over as it is, since Ed25519 does its own hashing of the
        // whole input.
        const fs::path messageFile = tool_.Place(message);
        // The reference reader checks the signature's refreshed piece digest as it reads it.
        const std::optional<Bytes> signature = tool_.Read(path, "(signature)");
        ASSERT_TRUE(signature.has_value());
        ASSERT_EQ(signature->size(), kSignatureSize);
        const fs::path signatureFile = tool_.Place(*signature);
        EXPECT_TRUE(Run({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey",
                         key_.publicPem.string(), "-in", messageFile.string(), "-sigfile",
                         signatureFile.string()}));
        // The wrong key must be refused here too; otherwise the success above would also be met by
        // a command that passes whatever it is given.
        EXPECT_FALSE(Run({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey",
                          other_.publicPem.string(), "-in", messageFile.string(), "-sigfile",
                          signatureFile.string()}));

        // Signing touched nothing else: the files and their digests read as before.
        ScopedArchive archive;
        ASSERT_TRUE(ZFileOpenArchive(&archive.handle, path.c_str(), 1, c.openFlags));
        // The library's reading is compared with the reference reader's, so a signature written at
        // the wrong place or with a stale digest would show as a difference or a failed read.
        EXPECT_EQ(ReadWhole(archive.handle, "(signature)"), AsText(*signature));
        EXPECT_EQ(ReadWhole(archive.handle, "plain.txt"), "stored as it is, every byte signed");
        EXPECT_EQ(ReadWhole(archive.handle, "noise.bin"), ReferenceRead(path, "noise.bin"));
        EXPECT_EQ(ReferenceRead(path, "dir\\zlib.txt").size(), 20000u);
    }
}

// The second signing starts from a file whose signature and digest are no longer zeros. It works
// because the message counts those bytes as zeros, so what the first key left there has no effect
// on what the second one signs.
TEST_F(SignatureTest, SigningAgainReplacesTheSignature) {
    const fs::path path = Layout(SignedLayout("\"version\": 3, \"md5_piece\": 65536"));
    ASSERT_TRUE(SignArchiveFile(path.c_str(), key_.privatePem.c_str()));
    ASSERT_TRUE(SignArchiveFile(path.c_str(), other_.privatePem.c_str())) << NewestMessage();
    EXPECT_EQ(VerifyOpened(path, other_), std::optional<bool>(true)) << NewestMessage();
    EXPECT_EQ(VerifyOpened(path, key_), std::optional<bool>(false));
}

// A changed byte anywhere the signature covers fails it; the signature's own digests are
// outside what it covers.
TEST_F(SignatureTest, ChangedBytesFailTheSignature) {
    // kBadSignature wants the archive to open and the verify to fail with
    // ZFILE_ERROR_BAD_SIGNATURE. kRefused is looser: the open may fail, or the verify may fail
    // with any code, as damage to a table can be noticed at either point. kStillGood wants a
    // successful verify.
    enum Expect { kBadSignature, kRefused, kStillGood };
    struct Spot {
        const char* what;
        Expect expect;
        uint8_t mask;
        // The file offset to flip, from the signed archive; ~0 leaves the case out.
        uint64_t (*at)(const fs::path& path, uint64_t base);
    };
    // These spots hold for both archives below; the ones whose outcome depends on the piece size
    // are added in the loop. noise.bin is 70000 bytes, so its offset 69999 is the final byte and
    // lies in the second 64 KiB piece, which shows that the digest reaches past the first.
    const Spot spots[] = {
        {"the signature", kBadSignature, 0x01,
         [](const fs::path& p, uint64_t b) { return FilePosition(p, "(signature)", b) + 10; }},
        {"a stored file", kBadSignature, 0x20,
         [](const fs::path& p, uint64_t b) { return FilePosition(p, "plain.txt", b) + 3; }},
        {"a compressed file", kBadSignature, 0x01,
         [](const fs::path& p, uint64_t b) {
             KvtBlockEntry e;
             // The compressed length depends on the codec, so the offset is taken from the entry;
             // half of it lands well inside the stored data.
             return FilePosition(p, "dir\\zlib.txt", b, &e) + e.storedSize / 2;
         }},
        {"the last byte of a file", kBadSignature, 0x80,
         [](const fs::path& p, uint64_t b) { return FilePosition(p, "noise.bin", b) + 69999; }},
        {"the hash table", kRefused, 0x01,
         [](const fs::path& p, uint64_t b) {
             const Bytes bytes = ReadBytes(p);
             // The word at header offset 16 gives the hash table's position relative to the
             // archive, so the base is added to it; the flip then hits byte 5 of the table.
             return b + Get32(&bytes[b + 16]) + 5;
         }},
    };
    struct Archive {
        const char* what;
        std::string layout;
        bool pieces;
    };
    const Archive archives[] = {
        {"v1", SignedLayout("\"version\": 1"), false},
        {"v3, 64 KiB pieces", SignedLayout("\"version\": 3, \"md5_piece\": 65536"), true},
    };
    for (const Archive& a : archives) {
        SCOPED_TRACE(a.what);
        const fs::path path = Layout(a.layout);
        ASSERT_TRUE(SignArchiveFile(path.c_str(), key_.privatePem.c_str()));
        // Checked before any flip, so a later failure can be put down to the changed byte and not
        // to a signing that never worked.
        ASSERT_EQ(VerifyOpened(path, key_), std::optional<bool>(true));
        std::vector<Spot> all(std::begin(spots), std::end(spots));
        // Bit 0 of the last block entry's flags: the cipher changes no other word, so the
        // tables still read, unless the v3 header's digest of the table catches it first.
        all.push_back({"the block table", a.pieces ? kRefused : kBadSignature, 0x01,
                       [](const fs::path& p, uint64_t b) {
                           const Bytes bytes = ReadBytes(p);
                           // The header gives the table's position at offset 20 and its entry
                           // count at 28, with 16 bytes an entry. Going back 4 from the table's
                           // end reaches the last entry's final word, its flags: with 5 entries
                           // that is 16 * 5 - 4 = 76 bytes in. The count is widened to 64 bits
                           // before it is multiplied so that a large one cannot wrap.
                           return b + Get32(&bytes[b + 20]) +
                                  16 * uint64_t{Get32(&bytes[b + 28])} - 4;
                       }});
        if (a.pieces) {
            // A file's digests are signed; the signature's own are not (the digest only guards
            // the read of its bytes, which the signature itself covers).
            all.push_back({"a file's piece digest", kBadSignature, 0x04,
                           [](const fs::path& p, uint64_t b) {
                               // Digests follow a file's stored bytes. The 70000 bytes make two 64
                               // KiB pieces and so 32 bytes of digests; offset 20 is in the second
                               // digest, which starts at 16.
                               return FilePosition(p, "noise.bin", b) + 70000 + 20;
                           }});
            all.push_back({"the signature's piece digest", kStillGood, 0x04,
                           [](const fs::path& p, uint64_t b) {
                               // The digest starts right after the 64 signature bytes, so this
                               // flips its fourth byte. The message counts these bytes as zeros,
                               // which is why the verify must still succeed.
                               return FilePosition(p, "(signature)", b) + 64 + 3;
                           }});
            // The v3 header carries its own digest: it no longer opens.
            all.push_back({"the header", kRefused, 0x10,
                           [](const fs::path&, uint64_t b) { return b + 100; }});
        } else {
            // The 32-bit size field may grow past the block table's end, which bounds a v1
            // archive: it still opens, and only the signature sees the change.
            all.push_back({"the header", kBadSignature, 0x40,
                           [](const fs::path&, uint64_t b) { return b + 11; }});
        }
        for (const Spot& spot : all) {
            SCOPED_TRACE(spot.what);
            // The base is 0 because neither archive has a prefix. Each spot gets its own flipped
            // copy, so no damage adds up from one case to the next.
            const std::optional<bool> verified =
                VerifyOpened(Flipped(path, spot.at(path, 0), spot.mask), key_);
            switch (spot.expect) {
                case kStillGood:
                    EXPECT_EQ(verified, std::optional<bool>(true)) << NewestMessage();
                    break;
                case kBadSignature:
                    EXPECT_EQ(verified, std::optional<bool>(false));
                    EXPECT_EQ(ZFileLastError, ZFILE_ERROR_BAD_SIGNATURE) << NewestMessage();
                    break;
                case kRefused:
                    // Comparing with true accepts both an archive that does not open and one that
                    // opens but fails to verify.
                    EXPECT_NE(verified, std::optional<bool>(true));
                    break;
            }
        }
    }
}

// Three ways to end up with bytes that were not signed: a file cut while it is open, a file cut
// before it is opened, and another archive given a genuine signature. The failures differ, a read
// error for the first and a bad signature for the last.
TEST_F(SignatureTest, TruncatedAndRepackedArchivesFail) {
    const std::string layout = SignedLayout("\"version\": 1");
    const fs::path path = Layout(layout);
    ASSERT_TRUE(SignArchiveFile(path.c_str(), key_.privatePem.c_str()));

    // Cut while open with its tables read: the open cannot see it, the digest's read does.
    {
        const fs::path cut = tool_.Place(ReadBytes(path));
        ScopedArchive archive;
        // The tables have to be read now: left until they are needed, they would be read from the
        // shortened file, and the failure could come from them instead of from the digest.
        ASSERT_TRUE(ZFileOpenArchive(&archive.handle, cut.c_str(), 1, kArchiveReadTablesAtOpen));
        // One byte is enough, because the digest must read up to the archive's very end. The
        // result is a read error, not a bad signature, as no complete message could be formed to
        // check.
        fs::resize_file(cut, fs::file_size(cut) - 1);
        EXPECT_FALSE(VerifyArchiveSignature(archive.handle, key_.raw.data()));
        EXPECT_EQ(ZFileLastError, ZFILE_ERROR_READ_FAILED);
        EXPECT_TRUE(ChainHas("does not read whole")) << NewestMessage();
    }
    {
        Bytes bytes = ReadBytes(path);
        ASSERT_GT(bytes.size(), 16u);
        bytes.erase(bytes.end() - 16, bytes.end());
        // Either outcome will do, a failed open or a failed verify; what matters is that the
        // shortened archive does not pass.
        EXPECT_NE(VerifyOpened(tool_.Place(bytes), key_), std::optional<bool>(true));
    }

    // The same layout packed again with one file changed: the old signature does not carry over,
    // though the new archive signs fine.
    std::string changedLayout = layout;
    // The new text has the same 17 characters in length, so the stored file keeps its size and the
    // entries behind it do not move. The copy below needs that, and the assertion on the two
    // signature positions confirms it.
    changedLayout.replace(changedLayout.find("every byte signed"), 17, "every byte SIGNED");
    const fs::path repacked = Layout(changedLayout);
    const uint64_t at = FilePosition(path, "(signature)", 0);
    ASSERT_EQ(FilePosition(repacked, "(signature)", 0), at);
    Bytes bytes = ReadBytes(repacked);
    const Bytes signedBytes = ReadBytes(path);
    // Moves the genuine 64 bytes into the changed archive. This layout has no piece size, so there
    // are no digests to carry along, and the one thing left to fail is the match between signature
    // and content.
    std::copy(signedBytes.begin() + at, signedBytes.begin() + at + kSignatureSize,
              bytes.begin() + at);
    EXPECT_EQ(VerifyOpened(tool_.Place(bytes), key_), std::optional<bool>(false));
    EXPECT_EQ(ZFileLastError, ZFILE_ERROR_BAD_SIGNATURE);
    // Signing the same repacked archive properly succeeds, so the refusal above came from the old
    // signature and not from the new archive.
    ASSERT_TRUE(SignArchiveFile(repacked.c_str(), key_.privatePem.c_str()));
    EXPECT_EQ(VerifyOpened(repacked, key_), std::optional<bool>(true));
}

// Every bad entry is run through find, verify and sign, which must agree on the error code, as the
// entry is checked before any key or message counts. The archive itself still opens in each case;
// the fault is found when the signature is looked for.
TEST_F(SignatureTest, MissingMisplacedAndMalformedEntriesAreRefused) {
    struct Case {
        const char* signature;
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {"false", ZFILE_ERROR_FILE_NOT_FOUND, "no signature"},
        {"{\"size\": 63}", ZFILE_ERROR_FILE_INVALID, "signature is not 64 bytes"},
        {"{\"size\": 65}", ZFILE_ERROR_FILE_INVALID, "signature is not 64 bytes"},
        {"{\"codecs\": [2]}", ZFILE_ERROR_FILE_INVALID, "signature not stored flat"},
        {"{\"at\": \"header\"}", ZFILE_ERROR_FILE_INVALID, "signature lies over the header"},
        {"{\"at\": \"hash_table\"}", ZFILE_ERROR_FILE_INVALID, "signature lies over the tables"},
        {"{\"at\": \"block_table\"}", ZFILE_ERROR_FILE_INVALID, "signature lies over the tables"},
        {"{\"at\": \"file\"}", ZFILE_ERROR_FILE_INVALID, "signature lies over another file"},
        {"{\"at\": \"end\"}", ZFILE_ERROR_FILE_INVALID, "signature lies past the archive's end"},
    };
    for (const char* version : {"1", "3"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("v") + version + " " + c.signature);
            const fs::path path = Layout(SignedLayout(std::string("\"version\": ") + version +
                                                          ", \"md5_piece\": 65536",
                                                      c.signature));
            const Bytes before = ReadBytes(path);
            {
                ScopedArchive archive;
                ASSERT_TRUE(ZFileOpenArchive(&archive.handle, path.c_str(), 1, 0));
                Quillmar::File::ClearFileErrors();
                // No location is wanted here, since just the refusal and its error are checked.
                EXPECT_FALSE(FindArchiveSignature(archive.handle, nullptr));
                EXPECT_EQ(ZFileLastError, c.code);
                EXPECT_TRUE(ChainHas(c.text)) << NewestMessage();
                // Reset so that the verify has to set the code itself and the check cannot pass on
                // the one left by the find.
                ZFileLastError = 0;
                EXPECT_FALSE(VerifyArchiveSignature(archive.handle, key_.raw.data()));
                EXPECT_EQ(ZFileLastError, c.code);
            }
            ZFileLastError = 0;
            EXPECT_FALSE(SignArchiveFile(path.c_str(), key_.privatePem.c_str()));
            EXPECT_EQ(ZFileLastError, c.code);
            // Signing writes in place, so the entry has to be refused before the first write; for
            // an entry laid over the header or a file, a late refusal would already have destroyed
            // data.
            EXPECT_EQ(ReadBytes(path), before) << "a refused signing changed the file";
        }
    }
}

// Writes a file into an archive open for writing.
void AddFile(ZFileArchiveHandle handle, const char* name, const std::string& content,
             uint32_t flags) {
    // A failed ASSERT returns from this helper alone, and the calling test goes on. The size is
    // declared when the file is created and must equal what is written, which is why the content
    // goes in with one write of its full length.
    System_Kelvat::HZFILERecord* file = nullptr;
    ASSERT_TRUE(ZFileCreateFile(name, handle, content.size(), kCreateReplace | flags, &file))
        << NewestMessage();
    EXPECT_TRUE(ZFileWriteFile(static_cast<uint32_t>(content.size()), file, content.data()));
    EXPECT_TRUE(CloseWrittenFile(file)) << name;
}

// The packer's way: the entry made with the files, the archive closed, then signed in place.
// The session before left a gap low in the archive, which the signature must not take: the
// write-cache backup of every later change starts at the lowest special file.
TEST_F(SignatureTest, AnEmptySignatureMadeWithTheFilesSigns) {
    struct Case {
        const char* what;
        uint32_t version;
        uint32_t pieceSize;
    };
    const Case cases[] = {{"v1", 1, 0}, {"v3", 3, 0}, {"v3, 64 KiB pieces", 3, 65536}};
    const std::string big(70000, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Version and piece size both go into the name, because two of the cases are version 3 and
        // share the folder.
        const fs::path path = Folder() / (std::string("made-") + std::to_string(c.version) + "-" +
                                          std::to_string(c.pieceSize) + ".kvt");
        ASSERT_TRUE(CreateEmptyArchive(path.c_str(), c.version, 4096, c.pieceSize))
            << NewestMessage();
        // Each pass opens the archive anew, so its changes are finished before the next one
        // starts. The first adds early.bin ahead of big.txt, the second deletes it, and the third
        // adds the signature with the freed space still on offer.
        for (int session = 0; session < 3; ++session) {
            ScopedArchive archive;
            ASSERT_TRUE(ZFileOpenArchive(&archive.handle, path.c_str(), 1, kArchiveForWriting));
            if (session == 0) {
                // 1000 bytes leave a gap that would easily hold the signature, 64 bytes or 80 with
                // one digest. The position check further down would therefore notice a signature
                // that took it.
                AddFile(archive.handle, "early.bin", std::string(1000, 'e'), 0);
                AddFile(archive.handle, "dir\\big.txt", big, kBlockZComp);
            } else if (session == 1) {
                EXPECT_EQ(DeleteArchiveFile(archive.handle, "early.bin"), kDeletedFromArchive);
            } else {
                AddFile(archive.handle, "later.txt", "added with the signature", 0);
                ASSERT_TRUE(CreateEmptySignature(archive.handle)) << NewestMessage();
                // A second one replaces the first.
                ASSERT_TRUE(CreateEmptySignature(archive.handle)) << NewestMessage();
            }
        }
        // False, not an empty result: the archive with its zero signature opens normally and fails
        // at the verify.
        EXPECT_EQ(VerifyOpened(path, key_), std::optional<bool>(false));
        EXPECT_TRUE(ChainHas("archive not signed")) << NewestMessage();
        ASSERT_TRUE(SignArchiveFile(path.c_str(), key_.privatePem.c_str())) << NewestMessage();
        EXPECT_EQ(VerifyOpened(path, key_), std::optional<bool>(true)) << NewestMessage();

        // Kept out of the listfile, its attributes unknown; the reference reader agrees on the
        // message and reads the signature whole through its digest.
        const std::vector<std::string> names = ReferenceNames(path);
        EXPECT_EQ(std::count(names.begin(), names.end(), "(signature)"), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "dir\\big.txt"), 1);
        ScopedArchive archive;
        ASSERT_TRUE(ZFileOpenArchive(&archive.handle, path.c_str(), 1, 0));
        KvtBlockEntry entry;
        ASSERT_TRUE(GetFileEntry(archive.handle, "(signature)", nullptr, 0, nullptr, nullptr,
                                 &entry));
        EXPECT_EQ(entry.crc32, 0u);
        // Counts the zero bytes among the 16 of the MD5, so 16 means the whole value was left
        // unset. A real checksum stored here would be wrong as soon as signing replaced the bytes.
        EXPECT_EQ(std::count(entry.md5, entry.md5 + 16, 0), 16);
        for (const char* name : {"dir\\big.txt", "later.txt"}) {
            KvtBlockEntry other;
            ASSERT_TRUE(GetFileEntry(archive.handle, name, nullptr, 0, nullptr, nullptr, &other));
            // Holds for later.txt too, which was added in the same session, so the signature has
            // to stand above both old and new files.
            EXPECT_GT(entry.position, other.position) << name << " lies after the signature";
        }
        EXPECT_EQ(Message(archive.handle), ReferenceMessage(path));
        const std::optional<Bytes> signature = tool_.Read(path, "(signature)");
        ASSERT_TRUE(signature.has_value());
        EXPECT_EQ(ReadWhole(archive.handle, "(signature)"), AsText(*signature));
        // Added as dir\big.txt and read with a forward slash: the lookup has to treat both
        // separators alike.
        EXPECT_EQ(ReadWhole(archive.handle, "dir/big.txt"), big);
        EXPECT_EQ(ReadWhole(archive.handle, "later.txt"), "added with the signature");
    }
}

TEST_F(SignatureTest, KeysAndCallsThatAreNotUsable) {
    // A well-formed private key of another type, so it is the key's kind that has to be refused
    // and not the file's format.
    const fs::path ecKey = Folder() / "ec.pem";
    ASSERT_TRUE(Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                     "ec_paramgen_curve:P-256", "-out", ecKey.string()}));
    const fs::path path = Layout(SignedLayout("\"version\": 1"));
    const Bytes before = ReadBytes(path);
    struct Case {
        const char* what;
        fs::path key;
    };
    const Case keys[] = {{"an EC key", ecKey},
                         {"a public key", key_.publicPem},
                         {"no key file", Folder() / "absent.pem"},
                         {"an archive as key", path}};
    for (const Case& c : keys) {
        SCOPED_TRACE(c.what);
        ZFileLastError = 0;
        // Four different causes, namely a wrong key type, a public half, an absent file and a file
        // that is not PEM, end in the same code and text, so a caller cannot tell a missing key
        // file from an unsuitable one by the error.
        EXPECT_FALSE(SignArchiveFile(path.c_str(), c.key.c_str()));
        EXPECT_EQ(ZFileLastError, ZFILE_ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(ChainHas("not an Ed25519 private key")) << NewestMessage();
    }
    EXPECT_EQ(ReadBytes(path), before);
    // The key is good in these two calls, so the error can come from the archive path alone. A
    // directory is reported as not found, just like an absent file.
    EXPECT_FALSE(SignArchiveFile((Folder() / "absent.kvt").c_str(), key_.privatePem.c_str()));
    EXPECT_EQ(ZFileLastError, ZFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(SignArchiveFile(Folder().c_str(), key_.privatePem.c_str()));
    EXPECT_EQ(ZFileLastError, ZFILE_ERROR_FILE_NOT_FOUND);

    std::array<uint8_t, 32> raw{};
    for (const fs::path& pem : {key_.publicPem, key_.privatePem}) {
        // Cleared before each read, so the private key's pass cannot succeed on the bytes the
        // public key's pass left behind.
        raw.fill(0);
        EXPECT_TRUE(ReadSignaturePublicKey(pem.c_str(), raw.data())) << pem;
        EXPECT_EQ(raw, key_.raw) << pem;
    }
    EXPECT_FALSE(ReadSignaturePublicKey(ecKey.c_str(), raw.data()));
    EXPECT_FALSE(ReadSignaturePublicKey(path.c_str(), raw.data()));

    EXPECT_FALSE(VerifyArchiveSignature(0, key_.raw.data()));
    EXPECT_EQ(ZFileLastError, ZFILE_ERROR_INVALID_HANDLE);
    ScopedArchive archive;
    ASSERT_TRUE(ZFileOpenArchive(&archive.handle, path.c_str(), 1, 0));
    EXPECT_FALSE(VerifyArchiveSignature(archive.handle, nullptr));
    EXPECT_EQ(ZFileLastError, ZFILE_ERROR_INVALID_PARAMETER);
    // A view of the archive is not the archive file it signs.
    ScopedArchive view;
    // The view is declared after the archive it is opened from, so it is destroyed first.
    ASSERT_TRUE(ZFileOpenArchiveView(archive.handle, "dir", 1, &view.handle));
    // The view's handle is a valid one, so the refusal is for an invalid parameter, unlike the
    // invalid handle reported for 0 above.
    EXPECT_FALSE(VerifyArchiveSignature(view.handle, key_.raw.data()));
    EXPECT_EQ(ZFileLastError, ZFILE_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(ChainHas("not an archive file")) << NewestMessage();
}

}  // namespace
