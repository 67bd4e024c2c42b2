// Any bytes opened as an archive and extracted into a folder in which links to a bait folder
// were planted as leftovers: nothing is ever written outside the folder or through a link, no
// link is made, the bait stays as it was, and failures are the extractor's own codes.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "archive/ArchiveApi.h"
#include "bootstrap/BootstrapperException.h"
#include "tests/support/FuzzSupport.h"
#include "update/Extractor.h"

namespace {

namespace fs = std::filesystem;

constexpr char kBaitText[] = "bait";
// Entries above this fail with 12 instead of filling the disk.
constexpr uint64_t kFreeSpace = 64ull << 20;

// The bait sits beside run, so a name that climbs out of out lands in run or above it. The
// destructor takes an error code because a throw from it would end the process.
struct Place {
    fs::path root, bait, run, archive, out;
    Place() {
        std::string pattern = (fs::temp_directory_path() / "extractor-fuzz.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) __builtin_trap();
        root = pattern;
        bait = root / "bait";
        run = root / "run";
        archive = run / "archive.kvt";
        out = run / "out";
        fs::create_directories(bait);
        fs::create_directories(run);
        std::ofstream(bait / "keep", std::ios::binary) << kBaitText;
    }
    ~Place() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Place& place() {
    // Made on the first input and kept, so mkdtemp runs once; each input renews only out and the
    // archive.
    static Place made;
    return made;
}

// An exception of another type is not caught below, so it ends the run just as another code does.
bool IsExtractorCode(int code) {
    return code == 12 || (code >= 50 && code <= 55) || code == 73;
}

void CheckNothingEscaped(const Place& where, bool extracted) {
    size_t baitEntries = 0;
    for (const auto& entry : fs::directory_iterator(where.bait)) {
        FUZZ_CHECK(entry.path().filename() == "keep");
        ++baitEntries;
    }
    FUZZ_CHECK(baitEntries == 1);
    std::ifstream in(where.bait / "keep", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FUZZ_CHECK(text == kBaitText);
    // A mode change made through a planted link would show on the bait folder even with its
    // content intact.
    FUZZ_CHECK((fs::status(where.bait).permissions() & fs::perms::owner_write) != fs::perms::none);

    for (const auto& entry : fs::directory_iterator(where.run)) {
        FUZZ_CHECK(entry.path() == where.archive || entry.path() == where.out);
    }
    // An archive that did not open leaves the three planted links in out, and the walk below would
    // fail on them.
    if (!extracted) return;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(where.out, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        FUZZ_CHECK(!it->is_symlink());
    }
    FUZZ_CHECK(!error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Place& where = place();
    std::error_code ignored;
    fs::remove_all(where.out, ignored);
    fs::create_directories(where.out);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // it is opened as an archive; null data writes zero bytes.
    std::ofstream(where.archive, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(data ? size : 0));
    // These are the names the extractor itself would use for the entries Agent and Readme.txt, so
    // clearing leftovers has to unlink them without touching the bait.
    fs::create_directory_symlink(where.bait, where.out / "Agent.temp");
    fs::create_directory_symlink(where.bait, where.out / "Agent.trash");
    fs::create_symlink(where.bait / "keep", where.out / "Readme.txt.temp");

    Quillmar::Kelvat::ZFileArchiveHandle handle = 0;
    const bool opened = Quillmar::Kelvat::ZFileOpenArchive(&handle, where.archive.c_str(), 1, 0);
    if (opened) {
        Bootstrapper::ExtractionContext context;
        context.extractionDirectory = where.out.string();
        context.archive = handle;
        context.wait = [](int32_t) {};
        context.freeSpace = [](const std::string&) { return kFreeSpace; };
        try {
            Bootstrapper::Extractor::ExtractArchive(context, "");
        } catch (const Bootstrapper::BootstrapperException& e) {
            FUZZ_CHECK(IsExtractorCode(e.Code()));
        }
        // Runs after a caught failure too, and takes the handle from the context because
        // extraction can put a view there.
        Quillmar::Kelvat::ZFileCloseArchive(context.archive);
    }
    CheckNothingEscaped(where, opened);
    return 0;
}
