/*
 * Walks the certificate table of a PE file and takes the session token out of it.
 * ReadCertificateTable opens the file and hands it to a FileReader; ReadTable then goes from the
 * DOS header to the NT headers, the security directory and the entries, each found through values
 * read before it. Offsets are held in 64 bits and compared with the file's size before a read, so
 * 32-bit values from the file cannot wrap the sums. The token functions sit on top and take the
 * first entry of the token type.
 */
#include "bootstrap/CertificateTable.h"

#include <utility>

#include "base/file/File.h"
#include "base/file/FileError.h"
#include "base/system/System.h"

namespace Bootstrapper {
namespace {

namespace File = Quillmar::File;

constexpr uint32_t kDosHeaderSize = 64;
constexpr uint32_t kDosMagic = 0x5A4D;  // "MZ"
constexpr uint32_t kNtOffsetField = 60;
constexpr uint32_t kNtSignature = 0x4550;  // "PE\0\0"
constexpr uint32_t kFileHeaderSize = 20;
// The optional header follows the 4 signature bytes and the file header, so it starts 24 bytes
// into the NT headers.
constexpr uint32_t kOptionalHeaderStart = 4 + kFileHeaderSize;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kSecurityDirectory = 4;
constexpr uint32_t kCertificateHeaderSize = 8;

// Where the two optional-header layouts keep the directory count and the directories, and how
// long the NT headers are with all sixteen directories.
struct HeaderLayout {
    uint32_t directoryCountOffset;
    uint32_t directoriesOffset;
    uint32_t ntHeadersSize;
};
// Offsets count from the signature. The lengths add up as 24 + 96 + 16 * 8 = 248 and 24 + 112 + 16
// * 8 = 264.
constexpr HeaderLayout kLayoutPe32{kOptionalHeaderStart + 92, kOptionalHeaderStart + 96, 248};
constexpr HeaderLayout kLayoutPe32Plus{kOptionalHeaderStart + 108, kOptionalHeaderStart + 112, 264};

// Little-endian whatever the host's byte order: the bytes 4D 5A give 0x5A4D.
uint16_t Read16(const unsigned char* p) {
    return uint16_t(p[0] | p[1] << 8);
}
// Each byte is widened before its shift; as an int, a top byte of 0x80 or more would not fit after
// moving 24 bits.
uint32_t Read32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Owns the open record and closes it in the destructor; a copy would close it a second time.
class FileReader {
public:
    explicit FileReader(File::StreamRecord* record) : record_(record) {}
    ~FileReader() { File::Close(record_); }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool Size(uint64_t* size) {
        File::FileInfo info;
        // A negative size must be refused before the cast, which would turn it into a huge one
        // that passes the bounds checks.
        if (!File::GetInfoByStream(record_, &info) || info.size < 0) return false;
        *size = uint64_t(info.size);
        return true;
    }

    // Exactly size bytes at offset, in pieces the file API's count can hold.
    bool ReadExact(uint64_t offset, uint64_t size, void* buffer) {
        constexpr uint64_t kPiece = 1u << 20;
        auto* out = static_cast<unsigned char*>(buffer);
        // A size of 0 reads nothing and succeeds, which an entry of just its 8 header bytes relies
        // on.
        while (size > 0) {
            const uint64_t piece = size < kPiece ? size : kPiece;
            if (!File::ReadAt(int32_t(piece), record_, out, int64_t(offset))) return false;
            out += piece;
            offset += piece;
            size -= piece;
        }
        return true;
    }

private:
    File::StreamRecord* record_;
};

// Returns false in every case, so a caller can set the text and leave in one statement.
bool Fail(std::string& error, std::string text) {
    error = std::move(text);
    error += '\n';
    return false;
}

std::string Hex(uint32_t value) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Runs at least once, so 0 still gives a digit. Nothing is padded: 0x01004550 comes out as
    // 0x1004550.
    do {
        text.insert(text.begin(), kDigits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

bool ReadTable(FileReader& file, std::vector<CertificateEntry>& entries, std::string& error) {
    uint64_t fileSize = 0;
    unsigned char dos[kDosHeaderSize];
    if (!file.Size(&fileSize) || fileSize < kDosHeaderSize ||
        !file.ReadExact(0, kDosHeaderSize, dos) || Read16(dos) != kDosMagic) {
        return Fail(error, "Failed to read DOS header in file");
    }

    // Both layouts are read as far as the shorter one first, so that the signature is told
    // before the kind of optional header.
    const uint64_t ntOffset = Read32(dos + kNtOffsetField);
    unsigned char nt[kLayoutPe32Plus.ntHeadersSize];
    if (ntOffset + kLayoutPe32.ntHeadersSize > fileSize ||
        !file.ReadExact(ntOffset, kLayoutPe32.ntHeadersSize, nt)) {
        return Fail(error, "Failed to read NT header from file");
    }
    const uint32_t signature = Read32(nt);
    if (signature != kNtSignature) {
        return Fail(error,
                    "Header signature doesn't match expected value (expected: 0x4550, got: " +
                        Hex(signature) + ")");
    }
    const uint16_t magic = Read16(nt + kOptionalHeaderStart);
    if (magic != kMagicPe32 && magic != kMagicPe32Plus) {
        return Fail(error, "Failed to read NT header from file");
    }
    const HeaderLayout& layout = magic == kMagicPe32Plus ? kLayoutPe32Plus : kLayoutPe32;
    // PE32+ has 16 bytes more than the 248 already read; they go right behind those in nt, which
    // is sized for the longer layout.
    if (layout.ntHeadersSize > kLayoutPe32.ntHeadersSize) {
        const uint32_t rest = layout.ntHeadersSize - kLayoutPe32.ntHeadersSize;
        if (ntOffset + layout.ntHeadersSize > fileSize ||
            !file.ReadExact(ntOffset + kLayoutPe32.ntHeadersSize, rest,
                            nt + kLayoutPe32.ntHeadersSize)) {
            return Fail(error, "Failed to read NT header from file");
        }
    }

    // Fewer directories than the security one: what would be there belongs to the sections.
    const unsigned char* security = nt + layout.directoriesOffset + kSecurityDirectory * 8;
    const uint32_t directoryCount = Read32(nt + layout.directoryCountOffset);
    // The count must be above 4, the index of the security directory: a count of 4 covers indexes
    // 0 to 3. The directory's first 4 bytes are used as a position in the file, the next 4 as the
    // table's size.
    const uint64_t tableOffset = directoryCount > kSecurityDirectory ? Read32(security) : 0;
    const uint64_t tableSize = directoryCount > kSecurityDirectory ? Read32(security + 4) : 0;
    if (tableOffset == 0 || tableSize == 0) {
        return Fail(error, "File does not contain any certificates");
    }
    // A table starting exactly at the end of the file passes here and fails at its first entry's
    // header.
    if (tableOffset > fileSize) {
        return Fail(error, "Failed to seek to certificate data directory in file");
    }

    uint64_t position = 0;  // within the table
    while (position < tableSize) {
        const uint64_t entryOffset = tableOffset + position;
        unsigned char header[kCertificateHeaderSize];
        if (tableSize - position < kCertificateHeaderSize ||
            entryOffset + kCertificateHeaderSize > fileSize ||
            !file.ReadExact(entryOffset, kCertificateHeaderSize, header)) {
            return Fail(error, "Failed to read certificate header from file");
        }
        CertificateEntry entry;
        entry.length = Read32(header);
        entry.revision = Read16(header + 4);
        entry.type = Read16(header + 6);
        entry.fileOffset = entryOffset;
        // The lower bound keeps length - 8 from wrapping, and keeps the walk moving: a length of 0
        // would stay on the same entry forever.
        if (entry.length < kCertificateHeaderSize || entry.length > tableSize - position) {
            return Fail(error,
                        "Certificate data is present, but invalid. Executable contents may have "
                        "been modified after certificates were embedded. offset=" +
                            std::to_string(position) +
                            ", expected header size=" + std::to_string(kCertificateHeaderSize) +
                            ", parsed header size=" + std::to_string(entry.length));
        }
        const uint64_t dataSize = entry.length - kCertificateHeaderSize;
        if (entryOffset + entry.length > fileSize) {
            return Fail(error, "Failed to read certificate data from file at offset " +
                                   std::to_string(entryOffset));
        }
        entry.data.resize(dataSize);
        if (!file.ReadExact(entryOffset + kCertificateHeaderSize, dataSize, entry.data.data())) {
            return Fail(error, "Failed to read certificate data from file at offset " +
                                   std::to_string(entryOffset));
        }
        entries.push_back(std::move(entry));
        // Rounds up to a multiple of 8: a length of 134 moves on by 141 & ~7 = 136. If the table's
        // size leaves out the last entry's padding, position ends up past tableSize, which is why
        // the loop tests with < and not !=.
        position += (uint64_t(entries.back().length) + 7) & ~uint64_t(7);
    }
    return true;
}

}  // namespace

bool ReadCertificateTable(const std::string& path, std::vector<CertificateEntry>& entries,
                          std::string& error) {
    entries.clear();
    File::StreamRecord* record = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting,
                    &record)) {
        const File::FileErrorState* state = File::GetFileErrorState();
        const uint32_t os = state != nullptr ? state->lastOsError : 0;
        return Fail(error,
                    "Failed to open file for read. file=" + path + ", error=" + std::to_string(os));
    }
    // From here on the reader's destructor closes the record, on both returns.
    FileReader file(record);
    if (!ReadTable(file, entries, error)) {
        // ReadTable may have stored entries before it met the bad one; a partial table is not
        // handed out.
        entries.clear();
        return false;
    }
    return true;
}

std::string ReadSessionTokenFromFile(const std::string& path, std::string* failure) {
    if (failure != nullptr) failure->clear();
    std::vector<CertificateEntry> entries;
    std::string error;
    if (!ReadCertificateTable(path, entries, error)) {
        if (failure != nullptr)
            *failure = "Failed to extract certificate information. reason=" + error;
        return {};
    }
    for (const CertificateEntry& entry : entries) {
        if (entry.type != kSessionTokenCertificateType) continue;
        // Without a zero byte find gives npos and substr keeps all the data. The first entry of
        // the type decides, even when its token is empty.
        return entry.data.substr(0, entry.data.find('\0'));
    }
    return {};
}

std::string ReadSessionTokenFromCertificate(std::string* failure) {
    char path[260];
    if (!Quillmar::System::GetExecutablePath(path, sizeof path)) {
        // An unknown path looks to the caller like a file without a token: an empty result and an
        // empty failure.
        if (failure != nullptr) failure->clear();
        return {};
    }
    return ReadSessionTokenFromFile(path, failure);
}

}  // namespace Bootstrapper
