#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The certificate table of a program file in the PE/COFF layout: where the download service
// stamps the session token. Portable: the file is read as bytes, whatever system runs us.
namespace Bootstrapper {

// Certificate type of the entry holding the session token.
inline constexpr uint16_t kSessionTokenCertificateType = 5;

struct CertificateEntry {
    uint32_t length = 0;  // as in the entry's header, the 8 header bytes included
    uint16_t revision = 0;
    uint16_t type = 0;        // certificate type
    std::string data;         // the entry without its header: length - 8 bytes
    uint64_t fileOffset = 0;  // where the entry's header starts in the file
};

// Reads every entry of the file's certificate table, from 32-bit (PE32) and 64-bit (PE32+)
// headers alike. True when the whole table was read; it then holds at least one entry.
//
// Entries must be 8 to (what remains of the table) bytes long and start on 8-byte
// boundaries; every offset is checked against the file's size before anything is read or
// allocated, so a forged table costs no more than the file's size. On false, entries is
// empty and error is set to one of these, each ending in a line feed:
//   "Failed to open file for read. file=<path>, error=<system error number>"
//   "Failed to read DOS header in file"            (under 64 bytes, or no "MZ")
//   "Failed to read NT header from file"           (the headers do not fit in the file, or
//                                                   their optional header is of neither kind)
//   "Header signature doesn't match expected value (expected: 0x4550, got: 0x<hex>)"
//   "File does not contain any certificates"       (no security directory, or it is empty)
//   "Failed to seek to certificate data directory in file"  (the table starts past the end)
//   "Failed to read certificate header from file"
//   "Certificate data is present, but invalid. Executable contents may have been modified
//    after certificates were embedded. offset=<in the table>, expected header size=8,
//    parsed header size=<length read>"   (one line; a length under 8 or beyond the table)
//   "Failed to read certificate data from file at offset <the entry's file offset>"
bool ReadCertificateTable(const std::string& path, std::vector<CertificateEntry>& entries,
                          std::string& error);

// The data of the first entry of kSessionTokenCertificateType in the file's table, up to its
// first zero byte. Empty when the file has none or its table cannot be read; failure then
// holds "Failed to extract certificate information. reason=" and ReadCertificateTable's
// error text, for the caller's log (and is left empty otherwise).
std::string ReadSessionTokenFromFile(const std::string& path, std::string* failure = nullptr);

// ReadSessionTokenFromFile of the running program's own file. A program file that is not in
// the PE layout (an ELF file, say) has no token: "Failed to read DOS header in file".
std::string ReadSessionTokenFromCertificate(std::string* failure = nullptr);

}  // namespace Bootstrapper
