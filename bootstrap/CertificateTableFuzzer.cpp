// The certificate table of any file: the entries read are the file's own bytes, laid end to
// end on 8-byte steps inside it, or the read fails with one of its listed texts and nothing;
// the session token read from the same file agrees with the table.
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/CertificateTable.h"
#include "tests/support/FuzzSupport.h"
#include "tests/support/TempFolder.h"

namespace {

constexpr char kInvalidEntry[] =
    "Certificate data is present, but invalid. Executable contents may have been modified "
    "after certificates were embedded. offset=";

// The text for a failed open is not in the list, as the file has just been written. Prefixes are
// compared because some texts go on with numbers or a path of digits that depend on the input; the
// closing line feed is checked apart.
bool IsListedError(const std::string& error) {
    static const char* const kPrefixes[] = {
        "Failed to read DOS header in file\n",
        "Failed to read NT header from file\n",
        "Header signature doesn't match expected value (expected: 0x4550, got: 0x",
        "File does not contain any certificates\n",
        "Failed to seek to certificate data directory in file\n",
        "Failed to read certificate header from file\n",
        kInvalidEntry,
        "Failed to read certificate data from file at offset ",
    };
    if (error.empty() || error.back() != '\n') return false;
    for (const char* prefix : kPrefixes) {
        if (std::string_view(error).starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Made once and kept for later runs, each of which overwrites the same Program.exe.
    static tests::TempFolder folder("vastmoor-fuzz");
    const std::string path = folder.Path() + "/Program.exe";
    // A null data pointer gives an empty view.
    const std::string_view bytes(reinterpret_cast<const char*>(data), data ? size : 0);
    {
        // The stream closes at the end of this block, which flushes the bytes before the file is
        // opened for reading.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        FUZZ_CHECK(out.good());
    }

    std::vector<Bootstrapper::CertificateEntry> entries;
    std::string error;
    const bool read = Bootstrapper::ReadCertificateTable(path, entries, error);
    std::string failure;
    const std::string token = Bootstrapper::ReadSessionTokenFromFile(path, &failure);
    if (!read) {
        FUZZ_CHECK(entries.empty());
        FUZZ_CHECK(IsListedError(error));
        FUZZ_CHECK(token.empty());
        FUZZ_CHECK(failure == "Failed to extract certificate information. reason=" + error);
        return 0;
    }
    FUZZ_CHECK(!entries.empty());
    FUZZ_CHECK(failure.empty());
    std::string wantToken;
    bool tokenFound = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Bootstrapper::CertificateEntry& entry = entries[i];
        FUZZ_CHECK(entry.length >= 8 && entry.data.size() == entry.length - 8);
        // The sum is taken in 64 bits and cannot wrap. It has to hold before the substr below,
        // which throws when its start is past the end.
        FUZZ_CHECK(entry.fileOffset + entry.length <= size);
        FUZZ_CHECK(bytes.substr(entry.fileOffset + 8, entry.data.size()) == entry.data);
        if (i > 0) {
            const Bootstrapper::CertificateEntry& before = entries[i - 1];
            // After a length of 134 the next entry must start 136 bytes on.
            FUZZ_CHECK(entry.fileOffset == before.fileOffset + ((uint64_t(before.length) + 7) & ~7ull));
        }
        // The flag ends the search, not a filled wantToken: a first entry with an empty token
        // still hides the later ones.
        if (!tokenFound && entry.type == Bootstrapper::kSessionTokenCertificateType) {
            tokenFound = true;
            wantToken = entry.data.substr(0, entry.data.find('\0'));
        }
    }
    // Without an entry of the type both sides are empty.
    FUZZ_CHECK(token == wantToken);
    return 0;
}
