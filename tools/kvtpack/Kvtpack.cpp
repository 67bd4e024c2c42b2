// kvtpack: makes, fills, signs, lists and verifies archives through the archive library.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/Enumerator.h"
#include "archive/FileApi.h"
#include "archive/Listfile.h"
#include "archive/Signature.h"
#include "archive/TableWriter.h"
#include "archive/ZFile.h"
#include "archive/io/PatchChain.h"
#include "base/file/FileError.h"
#include "base/hash/Md5.h"
#include "tools/kvtpack/Kvtpack.h"

namespace Kvtpack {

namespace fs = std::filesystem;
namespace Kelvat = Quillmar::Kelvat;

namespace {

// Turns a command line into one archive operation: main splits the words after the command into
// positional arguments and options, and the commands here check them with Expect before any
// archive is touched. A failure prints its message where it is found and travels up as false or an
// empty optional until a command turns it into an exit status. Listing and verifying hold the
// archive in an OpenArchive, which closes it on every return, and take the file names from the
// listfile, so an incomplete listfile makes both fail. Creating and signing work on a path,
// without an open handle.
constexpr char kUsage[] = R"(Usage: kvtpack COMMAND ARCHIVE [ARGUMENTS] [OPTIONS]

Commands:
  create ARCHIVE [--version 0|1|3] [--sector-size BYTES] [--piece-size BYTES]
      Makes a new archive holding only an empty listfile. Defaults: version 1, sector size
      4096, no MD5 pieces (a piece size needs version 3). ARCHIVE must not exist.
  add ARCHIVE FOLDER [--prefix NAME] [--codecs LIST]
      Stores every file below FOLDER, named relative to it with '\' separators (below NAME
      when given), replacing files of the same name, and makes the archive's signature entry
      anew, unsigned. Every name is checked before the archive is touched.
  add-patch ARCHIVE NAME PATCH
      Stores the chunked patch PATCH ("PTCH", "MD5_", "XFRM" chunks) as the patch file NAME,
      replacing a file of that name: read through its chain, NAME is the patch applied to the
      file of the same name and the patch's source MD5 in an archive of lower priority. The
      listed size and MD5 are the patched file's. Makes the signature entry anew, unsigned.
  sign ARCHIVE PRIVATE-KEY
      Signs the archive with an Ed25519 private key in a PEM file.
  pack ARCHIVE FOLDER [create options] [add options] [--key PRIVATE-KEY]
      create, add and (with --key) sign in one go.
  list ARCHIVE
      One line a file: size, stored size, block flags, MD5 (or -), name; tab-separated.
  verify ARCHIVE (--key PUBLIC-KEY | --unsigned) [--over LOWER,...]
      Checks the signature against an Ed25519 public key (a PEM file, a file of its 32 raw
      bytes, or 64 hex digits), reads every file whole and compares each MD5 the archive holds
      (of a patch file: the MD5 its metadata gives its patch). With --over, the archives
      below ARCHIVE (comma-separated, lowest first) are opened too and patch files are read
      through their chains, each to the MD5 of the patched file.
      --unsigned checks the files only.
  help
      This text.

A codec list is a comma-separated list of entries, each a name or a number (0x02), with an
optional :LEVEL: zlib, bzip2, lzma, sparse, sparse+zlib, sparse+bzip2. "stored" stores files
as they are. The default is zlib.

Exit status: 0 done, 1 the work failed (the reason on standard error), 2 bad usage.
)";

}  // namespace

// ---- messages ---------------------------------------------------------------------------

void Fail(const std::string& text) {
    // Only prints: the caller still has to return its own failure value.
    std::fprintf(stderr, "kvtpack: %s\n", text.c_str());
}

namespace {

// The archive library's reason for its last failure on this thread.
std::string LibraryReason() {
    // Each pointer on the way to the text is checked, so a failure without recorded text still
    // gives a message with its error number.
    const Quillmar::File::FileErrorState* state = Quillmar::File::GetFileErrorState();
    std::string reason = state != nullptr && state->head != nullptr && state->head->raw != nullptr
                             ? state->head->raw
                             : "no reason given";
    return reason + " (error " + std::to_string(Kelvat::ZFileLastError.load()) + ")";
}

}  // namespace

// Returns kExitFailed so that a command can report and leave in one statement; helpers that return
// bool ignore the value. The reason is the one the library holds at the time of this call, not one
// tied to a particular operation.
int FailInLibrary(const std::string& what) {
    Fail(what + ": " + LibraryReason());
    return kExitFailed;
}

namespace {

// Writes the high half of each byte first, in lowercase: 0x3a gives 3 from the shift and 10 from
// the mask, so "3a". The result is always twice as long as the input.
std::string Hex(const uint8_t* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// ---- arguments --------------------------------------------------------------------------

// Options that take no value.
bool IsSwitch(const std::string& name) {
    // Parse asks this for options written without '='. A new option without a value must be added
    // here, or it would swallow the word that follows it.
    return name == "--unsigned" || name == "--help";
}

// Takes "--version=3" and "--version 3" alike, storing "3" under "--version". Options and
// positional arguments may be mixed in any order. Names are not checked here but in Expect, which
// knows what the command accepts.
std::optional<Arguments> Parse(int argc, char** argv, int first) {
    Arguments args;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        // A bare "--" is an ordinary positional argument and does not end the options; words with
        // a single dash are positional too.
        if (arg.rfind("--", 0) != 0 || arg == "--") {
            args.positional.push_back(arg);
            continue;
        }
        std::string value;
        // Only the first '=' separates, so a path that contains one survives as a value.
        if (const size_t equals = arg.find('='); equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        } else if (!IsSwitch(arg)) {
            if (i + 1 >= argc) {
                Fail(arg + " needs a value");
                return std::nullopt;
            }
            // The next word is taken whatever it looks like, even when it starts with "--".
            value = argv[++i];
        }
        // emplace leaves an existing entry alone and reports it, so "--key=a --key b" is an error
        // and not a silent choice of one of them.
        if (!args.options.emplace(arg, value).second) {
            Fail(arg + " is given twice");
            return std::nullopt;
        }
    }
    return args;
}

}  // namespace

// The number of positional arguments must match exactly, while the known options are only allowed,
// not required. A command that needs one has to check for it itself, as Verify does. Callers
// answer false with kExitUsage, since the message is already out.
bool Expect(const Arguments& args, size_t positional, const std::vector<std::string>& known) {
    if (args.positional.size() != positional) {
        Fail("expected " + std::to_string(positional) + " argument(s), got " +
             std::to_string(args.positional.size()) + " (see kvtpack help)");
        return false;
    }
    for (const auto& [name, value] : args.options) {
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            Fail("unknown option " + name + " (see kvtpack help)");
            return false;
        }
    }
    return true;
}

// Gives nullopt unless the whole text is one number that fits 32 bits. "0x10" is 16 and "010" is
// 10; a sign, a space, "4096k" and 4294967296 are all refused.
std::optional<uint32_t> ParseNumber(const std::string& text) {
    // Decimal, or hex after 0x; a leading zero is no octal marker.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // A lone "0x" is too short to count as hex, so it is read as decimal and refused at the 'x'.
    const std::string_view digits = std::string_view(text).substr(hex ? 2 : 0);
    uint32_t value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    // from_chars stops quietly at the first character it cannot use, so the end pointer is what
    // reveals trailing text.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// An absent option is a success that leaves *value alone, so the caller must put the default there
// first. False means that the option was given but is malformed.
bool NumberOption(const Arguments& args, const std::string& name, uint32_t* value) {
    const auto found = args.options.find(name);
    if (found == args.options.end()) return true;
    const std::optional<uint32_t> number = ParseNumber(found->second);
    if (!number) {
        Fail(name + " takes a number, not \"" + found->second + "\"");
        return false;
    }
    *value = *number;
    return true;
}

// An absent option and one given an empty value both come back as an empty string; a command that
// must tell them apart looks at args.options.
std::string TextOption(const Arguments& args, const std::string& name) {
    const auto found = args.options.find(name);
    return found == args.options.end() ? std::string() : found->second;
}

// ---- an open archive --------------------------------------------------------------------

OpenArchive::~OpenArchive() {
    // Zero marks an archive that is not open, either because opening failed or because Close has
    // already run. The result of closing is lost here, so code that cares about it must call
    // Close.
    if (handle_ != 0) Kelvat::ZFileCloseArchive(handle_);
}

bool OpenArchive::Open(const std::string& path, uint32_t flags, uint32_t priority) {
    // A packer never repairs what it reads.
    {
        // The settings are shared, so they are changed under their lock. The inner scope releases
        // it before the archive is opened, and the setting stays in force afterwards.
        Quillmar::Lock::CriticalSectionLock lock(Kelvat::ZFileSettingsLock());
        Kelvat::ZFileGetSettings().repairDisabled = 1;
    }
    // Taken as given, never looked for below the program's folder.
    const std::string absolute = fs::absolute(path).string();
    // A missing file or a folder gets this plain message instead of the library's reason.
    if (!fs::is_regular_file(absolute)) {
        Fail(path + ": no such archive file");
        return false;
    }
    if (!Kelvat::ZFileOpenArchive(&handle_, absolute.c_str(), priority, flags)) {
        // Whatever a failed open may have left in the handle must not reach the destructor.
        handle_ = 0;
        FailInLibrary(path + ": cannot open the archive");
        return false;
    }
    return true;
}

bool OpenArchive::Close() {
    // The handle is cleared before the library is called, so the destructor does not close it a
    // second time even when closing reports a failure.
    const Kelvat::ZFileArchiveHandle handle = handle_;
    handle_ = 0;
    return Kelvat::ZFileCloseArchive(handle);
}

namespace {

// A listed name with its own copy of the block entry, so List and Verify can work through the
// files after the enumeration is closed.
struct Listed {
    std::string name;
    Kelvat::KvtBlockEntry entry;
};

// The listfile's files in its order. False when the enumeration fails; *complete is false when
// the listfile misses files.
bool ListFiles(Kelvat::ZFileArchiveHandle handle, std::vector<Listed>* files, bool* complete) {
    Kelvat::Enumerator* opened = nullptr;
    if (!Kelvat::ZFileOpenArchiveEnumerator(handle, "", Kelvat::kEnumRecurse | Kelvat::kEnumFiles,
                                            &opened)) {
        FailInLibrary("cannot list the archive");
        return false;
    }
    // Takes over the enumerator once opening has succeeded, so every return from the loop closes
    // it.
    std::unique_ptr<Kelvat::Enumerator, bool (*)(Kelvat::Enumerator*)> enumerator(
        opened, &Kelvat::ZFileCloseArchiveEnumerator);
    char name[Kelvat::kSettingsPathSize];
    while (true) {
        // Each round overwrites the same buffer, which is why the name is copied into a Listed
        // before the next call.
        const Kelvat::ZFileEnumResult result = enumerator->Next(name, sizeof name);
        if (result == Kelvat::kEnumEnd || result == Kelvat::kEnumEndIncomplete) {
            *complete = result == Kelvat::kEnumEnd;
            return true;
        }
        // Gives up instead of skipping the name, since a skipped file would be missing from the
        // listing and go unchecked in Verify.
        if (result != Kelvat::kEnumFile) {
            Fail("the archive's listfile holds a name too long to list");
            return false;
        }
        Listed listed{name, {}};
        // A name in the listfile without an entry in the archive fails the whole listing, so every
        // returned item has a real entry.
        if (!Kelvat::GetFileEntry(handle, name, nullptr, 0, nullptr, nullptr, &listed.entry)) {
            FailInLibrary(std::string("no entry for the listed name ") + name);
            return false;
        }
        files->push_back(std::move(listed));
    }
}

// An MD5 of sixteen zero bytes counts as none recorded: List then prints "-", and Verify reads the
// file without comparing it.
bool HasMd5(const Kelvat::KvtBlockEntry& entry) {
    return std::any_of(std::begin(entry.md5), std::end(entry.md5),
                       [](uint8_t b) { return b != 0; });
}

// Reads the file whole through the library (a patch file through its chain with flag 0x2000);
// its MD5 into digest.
bool ReadThrough(Kelvat::ZFileArchiveHandle handle, const std::string& name, uint64_t size,
                 uint8_t digest[16], uint32_t flags = 0) {
    System_Kelvat::HZFILERecord* file = nullptr;
    // The call tells where the file was opened from, and anything other than the archive itself
    // counts as a failure, so the digest is of archived content.
    if (Kelvat::ZFileOpenFile(handle, name.c_str(), flags, &file) != Kelvat::kOpenedFromArchive) {
        Kelvat::ZFileCloseFile(file);
        FailInLibrary(name + ": cannot open");
        return false;
    }
    Quillmar::Hash::Md5Context context;
    Quillmar::Hash::Md5Init(context);
    // One buffer of 1,048,576 bytes serves for the whole file, so memory use does not grow with
    // the file's size.
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t total = 0;
    bool read = true;
    while (true) {
        uint32_t got = 0;
        // Cleared before each read, so that an error number left by an earlier call is not
        // reported as the reason for this one.
        Kelvat::ZFileLastError = 0;
        // Reading no bytes is a failure while fewer than size bytes have arrived. With size 100
        // and total 60, a read of 0 ends here and the message says 60 of 100.
        if (!Kelvat::ZFileReadFile(file, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                   &got) ||
            (got == 0 && total < size)) {
            read = false;
            break;
        }
        // The loop runs until a read brings nothing, not merely until size is reached, so a file
        // longer than its entry says is caught by the comparison of total and size below.
        if (got == 0) break;
        Quillmar::Hash::Md5Update(context, buffer.data(), got);
        total += got;
    }
    Kelvat::ZFileCloseFile(file);
    if (!read || total != size) {
        FailInLibrary(name + ": does not read whole (" + std::to_string(total) + " of " +
                      std::to_string(size) + " bytes)");
        return false;
    }
    // digest is written only on success; after a false return its content must not be used.
    Quillmar::Hash::Md5Final(context, digest);
    return true;
}

// ---- commands ---------------------------------------------------------------------------

int List(const Arguments& args) {
    if (!Expect(args, 1, {})) return kExitUsage;
    OpenArchive archive;
    if (!archive.Open(args.positional[0], Kelvat::kArchiveReadTablesAtOpen)) return kExitFailed;
    std::vector<Listed> files;
    bool complete = true;
    if (!ListFiles(archive.Handle(), &files, &complete)) return kExitFailed;
    for (const Listed& file : files) {
        // "0x", eight digits and the terminating null take 11 of the 16 bytes.
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%08x", file.entry.flags);
        // The string made by Hex lives until the end of this statement, so its c_str() is still
        // valid while printf runs. The casts make the sizes match %llu whatever type the entry
        // uses.
        std::printf("%llu\t%llu\t%s\t%s\t%s\n",
                    static_cast<unsigned long long>(file.entry.fileSize),
                    static_cast<unsigned long long>(file.entry.storedSize), flags,
                    HasMd5(file.entry) ? Hex(file.entry.md5, 16).c_str() : "-", file.name.c_str());
    }
    // The rows found so far are already on standard output, and the exit status tells a script
    // that they are not the whole archive.
    if (!complete) {
        Fail("the archive's listfile does not name every file; the others are not listed");
        return kExitFailed;
    }
    return kExitDone;
}

// An empty file gives an empty vector and not nullopt, so callers have to judge the size
// themselves.
std::optional<std::vector<uint8_t>> ReadWholeDiskFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Recognises the form by content, in the order PEM, raw bytes, hex digits. Raw and hex cannot be
// confused, because one is 32 bytes long and the other 64. On failure key may already be partly
// written.
bool ReadPublicKey(const std::string& path, uint8_t key[Kelvat::kSignaturePublicKeySize]) {
    const std::optional<std::vector<uint8_t>> bytes = ReadWholeDiskFile(path);
    if (!bytes) {
        Fail(path + ": cannot read the key");
        return false;
    }
    const std::string text(bytes->begin(), bytes->end());
    // Once the PEM marker is found the file is judged as PEM alone, and a failure is not retried
    // as another form.
    if (text.find("-----BEGIN") != std::string::npos) {
        if (Kelvat::ReadSignaturePublicKey(path.c_str(), key)) return true;
        FailInLibrary(path + ": not an Ed25519 key");
        return false;
    }
    // Tested before the trimming below, since the last byte of a raw key may happen to be a
    // whitespace character. A raw key followed by a newline has 33 bytes and is refused.
    if (bytes->size() == Kelvat::kSignaturePublicKeySize) {
        std::memcpy(key, bytes->data(), Kelvat::kSignaturePublicKeySize);
        return true;
    }
    std::string hex = text;
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.pop_back();
    if (hex.size() == 2 * Kelvat::kSignaturePublicKeySize) {
        bool valid = true;
        for (size_t i = 0; i < Kelvat::kSignaturePublicKeySize && valid; ++i) {
            unsigned value = 0;
            // Both characters are tested first because sscanf alone is too lenient: it would read
            // "5g" as 5 and skip a leading space. For "3a7f", i = 1 takes characters 2 and 3 and
            // gives 0x7f.
            valid = std::isxdigit(static_cast<unsigned char>(hex[2 * i])) &&
                    std::isxdigit(static_cast<unsigned char>(hex[2 * i + 1])) &&
                    std::sscanf(hex.c_str() + 2 * i, "%2x", &value) == 1;
            key[i] = static_cast<uint8_t>(value);
        }
        if (valid) return true;
    }
    Fail(path + ": not a public key (a PEM file, 32 raw bytes or 64 hex digits)");
    return false;
}

// A patch file's source lies in another archive: alone its stored patch can be checked
// against the MD5 of its metadata.
bool VerifyPatchFile(Kelvat::ZFileArchiveHandle handle, const std::string& name) {
    // The library allocates the buffer, and it has to go back through ZFileFreeWholeFile.
    void* whole = nullptr;
    uint64_t size = 0;
    if (!Kelvat::ZFileReadWholeFile(handle, name.c_str(), &whole, &size, 0, 0)) {
        FailInLibrary(name + ": does not read whole");
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(whole);
    System_Kelvat::DeltaMetadata metadata;
    // The order matters: the size test keeps the parser within the buffer and the subtraction from
    // wrapping around below zero. The recorded patch size must then account for every byte after
    // the metadata.
    bool sound =
        size >= System_Kelvat::kDeltaMetadataSize &&
        System_Kelvat::ParseDeltaMetadata(bytes, System_Kelvat::kDeltaMetadataSize, &metadata) &&
        metadata.deltaSize == size - System_Kelvat::kDeltaMetadataSize;
    uint8_t digest[16] = {};
    // deltaSize comes from the file, so it is used as a length only after it has been matched with
    // the real size.
    if (sound) {
        Quillmar::Hash::ComputeMd5(digest, bytes + System_Kelvat::kDeltaMetadataSize,
                                   metadata.deltaSize);
    }
    // Freed before the results are judged, so both failure returns below need no cleanup; from
    // here on only digest and metadata are used.
    Kelvat::ZFileFreeWholeFile(whole);
    if (!sound) {
        Fail(name + ": a patch file without sound metadata");
        return false;
    }
    if (std::memcmp(digest, metadata.md5, sizeof digest) != 0) {
        Fail(name + ": its patch's MD5 " + Hex(digest, 16) + " is not the recorded " +
             Hex(metadata.md5, 16));
        return false;
    }
    return true;
}

// The archives of --over, comma-separated, lowest priority first; false with a message.
bool OpenLowerArchives(const std::string& list, std::vector<std::unique_ptr<OpenArchive>>* out) {
    // An empty list leaves out empty, which Verify takes to mean that no chains can be read.
    if (list.empty()) return true;
    size_t start = 0;
    while (true) {
        // For "a,b" the first round takes "a" and moves start to 2. The second finds no comma, so
        // the length is huge and substr cuts it at the end of the list, giving "b".
        const size_t comma = list.find(',', start);
        out->push_back(std::make_unique<OpenArchive>());
        // Taken after the push, so the first archive gets priority 1, the second 2, and later ones
        // in the list rank higher.
        const uint32_t priority = static_cast<uint32_t>(out->size());
        if (!out->back()->Open(list.substr(start, comma - start), Kelvat::kArchiveReadTablesAtOpen,
                               priority)) {
            return false;
        }
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Checks the arguments, then the signature, then the files one by one, and stops at the first
// failure. A mismatch therefore says nothing about the files after it.
int Verify(const Arguments& args) {
    if (!Expect(args, 1, {"--key", "--unsigned", "--over"})) return kExitUsage;
    const bool unsigned_ = args.options.count("--unsigned") != 0;
    // The two sides are equal when both options are given or neither is, and both cases are
    // refused.
    if (unsigned_ == (args.options.count("--key") != 0)) {
        Fail("verify needs either --key PUBLIC-KEY or --unsigned");
        return kExitUsage;
    }
    uint8_t key[Kelvat::kSignaturePublicKeySize] = {};
    // The key is read before any archive is opened. A bad key file is failed work, not bad usage,
    // so the status is 1.
    if (!unsigned_ && !ReadPublicKey(TextOption(args, "--key"), key)) return kExitFailed;

    const std::string& path = args.positional[0];
    // Declared before archive and so destroyed after it: the lower archives stay open for as long
    // as chains may be read through them.
    std::vector<std::unique_ptr<OpenArchive>> lower;
    if (!OpenLowerArchives(TextOption(args, "--over"), &lower)) return kExitFailed;
    const bool chains = !lower.empty();
    OpenArchive archive;
    // One above the highest lower archive: with two of them at 1 and 2, this one gets 3. Without
    // --over it is simply 1.
    if (!archive.Open(path, Kelvat::kArchiveReadTablesAtOpen,
                      static_cast<uint32_t>(lower.size() + 1))) {
        return kExitFailed;
    }
    if (!unsigned_ && !Kelvat::VerifyArchiveSignature(archive.Handle(), key)) {
        return FailInLibrary(path + ": the signature does not verify");
    }
    std::vector<Listed> files;
    bool complete = true;
    if (!ListFiles(archive.Handle(), &files, &complete)) return kExitFailed;
    if (!complete) {
        Fail(path + ": the listfile does not name every file, so not every file can be checked");
        return kExitFailed;
    }
    size_t withMd5 = 0;
    for (const Listed& file : files) {
        const bool patch = (file.entry.flags & Kelvat::kBlockPatch) != 0;
        // The entry's MD5 describes the patched file, which cannot be built without the lower
        // archives, so the stored patch is checked against its own metadata instead. It still
        // counts as a file with a matching MD5.
        if (patch && !chains) {
            if (!VerifyPatchFile(archive.Handle(), file.name)) return kExitFailed;
            ++withMd5;
            continue;
        }
        uint8_t digest[16];
        // Files without an MD5 are read as well, so content that cannot be read fails the check
        // even where there is nothing to compare.
        if (!ReadThrough(archive.Handle(), file.name, file.entry.fileSize, digest,
                         patch ? uint32_t{Kelvat::kOpenFileApplyPatchChain} : 0u)) {
            return kExitFailed;
        }
        if (!HasMd5(file.entry)) continue;
        ++withMd5;
        if (std::memcmp(digest, file.entry.md5, sizeof digest) != 0) {
            Fail(file.name + ": its content's MD5 " + Hex(digest, 16) + " is not the recorded " +
                 Hex(file.entry.md5, 16));
            return kExitFailed;
        }
    }
    // The two counts differ by the files without a recorded MD5: five files, two of them without
    // one, print 5 and 3.
    std::printf("%s: %s; %zu file(s) read whole, %zu matching their MD5\n", path.c_str(),
                unsigned_ ? "signature not checked" : "signature good", files.size(), withMd5);
    return kExitDone;
}

}  // namespace

// Options that are absent keep the defaults of CreateSettings, and the first malformed one ends
// the check with a single message. Only the form of the numbers is checked here; whether the
// values suit each other is left to CreateEmptyArchive.
bool ReadCreateSettings(const Arguments& args, CreateSettings* settings) {
    return NumberOption(args, "--version", &settings->version) &&
           NumberOption(args, "--sector-size", &settings->sectorSize) &&
           NumberOption(args, "--piece-size", &settings->pieceSize);
}

bool CreateArchive(const std::string& path, const CreateSettings& settings) {
    // Anything at that path, a folder included, is refused, so an existing archive is not
    // overwritten.
    if (fs::exists(path)) {
        Fail(path + ": already exists");
        return false;
    }
    if (!Kelvat::CreateEmptyArchive(fs::absolute(path).c_str(), settings.version,
                                    settings.sectorSize, settings.pieceSize)) {
        FailInLibrary(path + ": cannot create the archive");
        return false;
    }
    return true;
}

namespace {

// A malformed number gives the usage status, while a path that exists or a refusal by the library
// gives the failure status.
int Create(const Arguments& args) {
    if (!Expect(args, 1, {"--version", "--sector-size", "--piece-size"})) return kExitUsage;
    CreateSettings settings;
    if (!ReadCreateSettings(args, &settings)) return kExitUsage;
    return CreateArchive(args.positional[0], settings) ? kExitDone : kExitFailed;
}

}  // namespace

// Works on the file by path, so it needs no OpenArchive. The message names the key file's path and
// not its content.
bool SignArchive(const std::string& path, const std::string& key) {
    if (!Kelvat::SignArchiveFile(fs::absolute(path).c_str(), key.c_str())) {
        FailInLibrary(path + ": cannot sign with " + key);
        return false;
    }
    return true;
}

namespace {

// The private key is the second positional argument here; this command accepts no options, so
// --key is an error.
int Sign(const Arguments& args) {
    if (!Expect(args, 2, {})) return kExitUsage;
    return SignArchive(args.positional[0], args.positional[1]) ? kExitDone : kExitFailed;
}

}  // namespace
}  // namespace Kvtpack

int main(int argc, char** argv) {
    using namespace Kvtpack;
    // Without a command the help text is an error message, on standard error with status 2; when
    // asked for, it goes to standard output with status 0.
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "help" || command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return kExitDone;
    }
    // Starts at index 2, after the program and the command, so positional[0] is the archive for
    // the commands here.
    const std::optional<Arguments> args = Parse(argc, argv, 2);
    if (!args) return kExitUsage;
    // Checked before the command's name, so --help prints the text after any command, even an
    // unknown one.
    if (args->options.count("--help") != 0) {
        std::fputs(kUsage, stdout);
        return kExitDone;
    }
    if (command == "create") return Create(*args);
    if (command == "add") return Add(*args);
    if (command == "add-patch") return AddPatch(*args);
    if (command == "sign") return Sign(*args);
    if (command == "pack") return Pack(*args);
    if (command == "list") return List(*args);
    if (command == "verify") return Verify(*args);
    Fail("unknown command \"" + command + "\" (see kvtpack help)");
    return kExitUsage;
}
