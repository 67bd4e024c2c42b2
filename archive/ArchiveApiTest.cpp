/*
 * Opens, reads, views and closes archives through the public handle functions, using small
 * archives laid out by the fixture. A typical test opens a handle, reads a file back by name to
 * show that the right tables were found, then closes the handle. Slots, base directory and last
 * error are shared by the whole process, so counts are taken relative to openAtStart_ and handles
 * are closed again. Failing opens are checked by the out handle going back to 0 and by the code in
 * ZFileLastError.
 */
#include "archive/ArchiveApi.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/ApiTestSupport.h"
#include "archive/ArchiveGlobals.h"
#include "archive/FileApi.h"

namespace {

using namespace Quillmar::Kelvat;
using namespace archive_api_test;

class ArchiveApiTest : public ReferenceArchiveTest {};

// One file sits at the root, one in dir and one in dir\sub, so a view with the wrong prefix finds
// either nothing or another file's text.
const char* const kSmallLayout =
    R"({"version": 1, "files": [{"name": "a.txt", "data": "alpha"},
                                {"name": "dir\\b.txt", "data": "bravo"},
                                {"name": "dir\\sub\\c.txt", "data": "charlie"}]})";

TEST_F(ArchiveApiTest, ReferenceArchivesOpenByPathAndClose) {
    struct Case {
        const char* preset;
        const char* name;
        const char* content;
    };
    // The last case has two archives in one file. None of the flags below asks for the last one,
    // so the open must settle on the first.
    for (const Case& c : {Case{"v0", "stored.txt", "plain bytes, stored as they are"},
                          {"v1-codecs", "stored.txt", "plain bytes, stored as they are"},
                          {"v2-68", "stored.txt", "plain bytes, stored as they are"},
                          {"v3", "stored.txt", "plain bytes, stored as they are"},
                          {"user-data", "stored.txt", "plain bytes, stored as they are"},
                          {"prefixed", "stored.txt", "plain bytes, stored as they are"},
                          {"back-to-back", "first.txt", "first archive"}}) {
        SCOPED_TRACE(c.preset);
        const std::filesystem::path path = Preset(c.preset);
        // Open for writing, lookups take the archive's lock; nothing is written back.
        for (uint32_t flags :
             {0u, uint32_t{kArchiveReadTablesAtOpen}, uint32_t{kArchiveForWriting}}) {
            ZFileArchiveHandle handle = 0;
            ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 1, flags)) << NewestMessage();
            EXPECT_NE(handle, 0u);
            // The priority fills the upper 16 bits of the handle's high word, so an open with
            // priority 1 gives 1 after the shift.
            EXPECT_EQ(HandleHighWord(handle) >> 16, 1u) << "the priority";
            EXPECT_EQ(ReadWhole(handle, c.name), c.content);
            EXPECT_TRUE(ZFileCloseArchive(handle));
        }
        // Taken before the refused in-place open and compared after the close, which shows that
        // the refusal left the file byte for byte as it was.
        const Bytes bytes = ReadBytes(path);
        ZFileArchiveHandle handle = 0;
        ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 1, kArchiveReadTablesAtOpen));
        // Changing a file in place needs an archive opened for writing.
        HZFILERecord* file = nullptr;
        EXPECT_EQ(ZFileOpenFile(handle, c.name, kOpenFileInPlace, &file), kOpenFailed);
        EXPECT_EQ(file, nullptr);
        EXPECT_TRUE(ZFileCloseArchive(handle));
        EXPECT_TRUE(ReadBytes(path) == bytes) << "the archive file changed";
    }
}

TEST_F(ArchiveApiTest, LastArchiveInAFile) {
    const std::filesystem::path path = Preset("back-to-back");
    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 1, kArchiveOpenLastInFile));
    ScopedArchive archive(handle);
    // The same preset gives first.txt when opened without the flag; here the two results must
    // swap, because only one archive's tables are in use.
    EXPECT_EQ(ReadWhole(handle, "second.txt"), "second archive");
    EXPECT_EQ(ReadWhole(handle, "first.txt"), std::nullopt);
}

// The locator opens its own program file, which carries the setup archive at its end.
TEST_F(ArchiveApiTest, AnArchiveAppendedToAProgramFileOpensAndTheProgramAloneIsNoArchive) {
    const std::filesystem::path program = "/usr/bin/true";
    ASSERT_TRUE(std::filesystem::is_regular_file(program));
    const std::filesystem::path path =
        Layout(R"({"version": 1, "prefix_file": ")" + program.string() +
               R"(", "files": [{"name": "Launcher.db", "data": "launcher data"}]})");
    const Bytes bytes = ReadBytes(path);
    const uintmax_t programSize = std::filesystem::file_size(program);
    ASSERT_GT(bytes.size(), programSize);

    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 1, kArchiveReadTablesAtOpen))
        << NewestMessage();
    {
        ScopedArchive archive(handle);
        EXPECT_EQ(ReadWhole(handle, "Launcher.db"), "launcher data");
        KvtArchive* object = GetArchivePtr(handle, false);
        ASSERT_NE(object, nullptr);
        // The archive starts on a 512-byte boundary at or after the program's end. A program of
        // 35000 bytes, for example, would put it at 35328, which is 69 * 512.
        EXPECT_EQ(object->base % 512, 0u);
        EXPECT_GE(object->base, programSize);
    }

    // Starts at a nonzero value so that the reset to 0 by the failing open can be seen.
    handle = 1;
    EXPECT_FALSE(ZFileOpenArchive(&handle, program.c_str(), 1, kArchiveReadTablesAtOpen));
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_NOT_ARCHIVE);
}

TEST_F(ArchiveApiTest, FailedOpensLeaveNoHandle) {
    const std::filesystem::path good = Preset("v1-codecs");
    Bytes broken = ReadBytes(good);
    broken[0] ^= 0xFF;  // no magic anywhere then
    const std::filesystem::path notArchive = Folder() / "not-archive.kvt";
    WriteBytes(notArchive, broken);

    struct Case {
        std::string path;
        uint32_t code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {(Folder() / "missing.kvt").string(), ZFILE_ERROR_FILE_NOT_FOUND,
         "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - "},
        {"relative-and-missing.kvt", ZFILE_ERROR_FILE_NOT_FOUND,
         "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - relative-and-missing.kvt"},
        {notArchive.string(), ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Emptied for each case, so that NewestMessage cannot return the text of the case before.
        Quillmar::File::ClearFileErrors();
        ZFileArchiveHandle handle = 7;
        EXPECT_FALSE(ZFileOpenArchive(&handle, c.path.c_str(), 1, 0));
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(ZFileLastError.load(), c.code);
        // rfind with position 0 matches only at the start, so the message may go on with a path
        // that differs from run to run.
        EXPECT_EQ(NewestMessage().rfind(c.message, 0), 0u) << NewestMessage();
    }
    // Tables that do not read fail the open with 0x800 and are found out later without it.
    Bytes badTables = ReadBytes(good);
    const uint32_t hashAt = badTables[16] | badTables[17] << 8;
    // Bytes 16 and 17 are the low half of the little-endian hash table position. They are set to a
    // place 4096 bytes past the end of the file: for a size of 2000 that is 6096, or 0x17D0,
    // stored as D0 17. The header itself stays readable, so the failure comes from the tables.
    badTables[16] = static_cast<uint8_t>(badTables.size() + 4096);
    badTables[17] = static_cast<uint8_t>((badTables.size() + 4096) >> 8);
    ASSERT_NE(hashAt, 0u);
    const std::filesystem::path tables = Folder() / "bad-tables.kvt";
    WriteBytes(tables, badTables);
    ZFileArchiveHandle handle = 7;
    EXPECT_FALSE(ZFileOpenArchive(&handle, tables.c_str(), 1, kArchiveReadTablesAtOpen));
    EXPECT_EQ(handle, 0u);

    if (geteuid() != 0) {  // root reads whatever the mode says
        const std::filesystem::path locked = Folder() / "locked.kvt";
        std::filesystem::copy_file(good, locked);
        ASSERT_EQ(chmod(locked.c_str(), 0), 0);
        EXPECT_FALSE(ZFileOpenArchive(&handle, locked.c_str(), 1, 0));
        EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_OPEN_FAILED);
        EXPECT_EQ(NewestMessage(), "ZFileOpenArchive - Open Failed - " + locked.string());
    }
}

TEST_F(ArchiveApiTest, RelativePathsAreFoundBelowTheBaseDirectory) {
    const std::filesystem::path path = Layout(kSmallLayout);
    // Only the bare file name is passed to the open, so it can succeed only by way of this
    // directory.
    ASSERT_TRUE(ZFileSetBaseDirectory(path.parent_path().c_str()));
    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(&handle, path.filename().c_str(), 1, 0)) << NewestMessage();
    ScopedArchive archive(handle);
    EXPECT_EQ(ReadWhole(handle, "a.txt"), "alpha");

    char resolved[kSettingsPathSize];
    // Both separators are accepted, and "x\.." cancels out before the result is compared.
    ASSERT_TRUE(ResolveArchivePath("x\\..\\y/z.kvt", resolved));
    EXPECT_EQ(std::string(resolved), (path.parent_path() / "y/z.kvt").string());
    const std::string tooLong(300, 'n');
    // A refused path must also clear the buffer, which still holds the result of the call before.
    EXPECT_FALSE(ResolveArchivePath(tooLong.c_str(), resolved));
    EXPECT_STREQ(resolved, "");
}

TEST_F(ArchiveApiTest, ADirectoryOpensAsAnArchiveWithoutAHeader) {
    const std::filesystem::path dir = Folder() / "tree";
    std::filesystem::create_directories(dir / "sub");
    WriteBytes(dir / "top.txt", Bytes{'t', 'o', 'p'});
    WriteBytes(dir / "sub" / "deep.txt", Bytes{'d', 'e', 'e', 'p'});
    // A real file next to the tree: a name that managed to climb out of the directory would find
    // it, so the lookups below cannot pass merely because nothing is there.
    WriteBytes(Folder() / "outside.txt", Bytes{'o'});

    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileSetBaseDirectory(Folder().c_str()));
    ASSERT_TRUE(ZFileOpenArchive(&handle, "tree", 2, 0)) << NewestMessage();
    ScopedArchive archive(handle);
    KvtArchive* object = GetArchivePtr(handle, false);
    ASSERT_NE(object, nullptr);
    std::string expected = dir.string() + "/";
    // The object keeps its path with backslashes and a closing separator, unlike the path on disk,
    // so that names can be appended directly.
    for (char& c : expected) {
        if (c == '/') c = '\\';
    }
    EXPECT_EQ(object->path, expected);
    EXPECT_TRUE(IsDirectoryArchive(*object));

    EXPECT_EQ(ReadWhole(handle, "top.txt"), "top");
    EXPECT_EQ(ReadWhole(handle, "sub\\deep.txt"), "deep");
    EXPECT_EQ(FileExistsInArchive(handle, "sub/deep.txt"), kLookupInDirectoryArchive);
    // Names match the disk exactly, and never reach outside the directory.
    for (const char* name : {"TOP.txt", "..\\outside.txt", "sub\\..\\..\\outside.txt",
                             "/etc/passwd", "sub\\\\deep.txt", ""}) {
        // The names cover a wrong case, climbing out directly, climbing out after first going
        // down, an absolute path and a doubled separator. TOP.txt must fail although top.txt was
        // read above.
        EXPECT_EQ(FileExistsInArchive(handle, name), kLookupNotFound) << name;
    }

    // A view of a directory archive is the directory archive of the folder.
    ZFileArchiveHandle view = 0;
    ASSERT_TRUE(ZFileOpenArchiveView(handle, "sub", 3, &view)) << NewestMessage();
    ScopedArchive viewArchive(view);
    KvtArchive* viewObject = GetArchivePtr(view, false);
    ASSERT_NE(viewObject, nullptr);
    EXPECT_TRUE(IsDirectoryArchive(*viewObject));
    EXPECT_EQ(viewObject->path, expected + "sub\\");
    EXPECT_EQ(ReadWhole(view, "deep.txt"), "deep");
}

TEST_F(ArchiveApiTest, ViewsOfViewsPointAtTheArchiveWithBothPrefixes) {
    const std::filesystem::path path = Layout(kSmallLayout);
    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 1, kArchiveReadTablesAtOpen));
    ZFileArchiveHandle dir = 0, sub = 0;
    ASSERT_TRUE(ZFileOpenArchiveView(handle, "dir", 2, &dir)) << NewestMessage();
    ASSERT_TRUE(ZFileOpenArchiveView(dir, "sub/", 2, &sub)) << NewestMessage();

    KvtArchive* subObject = GetArchivePtr(sub, false);
    ASSERT_NE(subObject, nullptr);
    // The parent is the archive itself and not the view dir, so closing dir later cannot cut sub
    // off from its tables.
    EXPECT_EQ(subObject->parentHandle, handle);
    EXPECT_EQ(subObject->path, "dir\\sub\\");
    EXPECT_EQ(ReadWhole(dir, "b.txt"), "bravo");
    EXPECT_EQ(ReadWhole(dir, "sub\\c.txt"), "charlie");
    EXPECT_EQ(ReadWhole(sub, "c.txt"), "charlie");
    EXPECT_EQ(ReadWhole(sub, "b.txt"), std::nullopt);
    // With 0x1 a view's full name is tried on disk below the base directory first.
    std::filesystem::create_directories(Folder() / "dir");
    // Has the same full name as the archived dir\b.txt but other text, so the content read tells
    // which source was used.
    WriteBytes(Folder() / "dir" / "b.txt", Bytes{'d', 'i', 's', 'k'});
    ASSERT_TRUE(ZFileSetBaseDirectory(Folder().c_str()));
    char diskPath[kSettingsPathSize];
    EXPECT_EQ(GetFileBlockEntry(dir, "b.txt", nullptr, kOpenFileOnDiskPath, nullptr, nullptr,
                                nullptr, diskPath, kAnyFileSize),
              kLookupOnDisk);
    EXPECT_EQ(ReadWhole(dir, "b.txt", kOpenFileOnDiskPath), "disk");
    EXPECT_EQ(ReadWhole(dir, "b.txt"), "bravo");

    // The views hold the archive after its own handle is closed.
    EXPECT_TRUE(ZFileCloseArchive(handle));
    // The archive began with three uses: its own handle and the two views. Closing the handle
    // leaves two, closing dir leaves one, and closing sub gives back the last and tears the
    // archive down.
    EXPECT_EQ(ReadWhole(sub, "c.txt"), "charlie");
    EXPECT_TRUE(ZFileCloseArchive(dir));
    EXPECT_EQ(ReadWhole(sub, "c.txt"), "charlie");
    EXPECT_EQ(OpenArchiveCount(), openAtStart_ + 2) << "the view and its archive";
    EXPECT_TRUE(ZFileCloseArchive(sub));
    // The teardown of sub released its parent, whose slot words were then cleared, so the old
    // handle no longer matches.
    EXPECT_EQ(GetArchivePtr(handle, false), nullptr);

    ZFileArchiveHandle none = 5;
    EXPECT_FALSE(ZFileOpenArchiveView(handle, "dir", 2, &none));
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_INVALID_HANDLE);
}

TEST_F(ArchiveApiTest, ClosingTwiceFailsWithAStaleOrInvalidHandle) {
    const std::filesystem::path path = Layout(kSmallLayout);
    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 1, 0));
    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(handle, "a.txt", 0, &file), kOpenedFromArchive);

    // The open file keeps the object, and the slot, alive: the handle is stale.
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_FALSE(ZFileCloseArchive(handle));
    EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_INVALID_HANDLE);
    EXPECT_EQ(NewestMessage(), "ZFileCloseArchive - Stale Archive Handle - " + path.string());

    // Closed archives are left out of lookups through other handles, unless asked for.
    EXPECT_EQ(FileExistsInArchive(0, "a.txt"), kLookupInArchive);
    EXPECT_EQ(
        GetFileBlockEntry(0, "a.txt", nullptr, 0, nullptr, nullptr, nullptr, nullptr, kAnyFileSize),
        kLookupNotFound);
    // Zero-filled and longer than the five bytes read, so the text stays terminated for the string
    // comparison.
    char text[8] = {};
    uint32_t read = 0;
    EXPECT_TRUE(ZFileReadFile(file, text, 5, &read));
    EXPECT_STREQ(text, "alpha");
    // This gives back the last use of the closed archive, so its slot is cleared during this call.
    EXPECT_TRUE(ZFileCloseFile(file));

    // Once the object is gone, the slot no longer knows the handle.
    EXPECT_FALSE(ZFileCloseArchive(handle));
    EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ZFileCloseArchive(0));
}

TEST_F(ArchiveApiTest, OutOfHandles) {
    // A directory archive keeps no archive file open, so opening the same directory again and
    // again runs into the slot limit and not the process's limit on open files.
    const std::filesystem::path dir = Folder() / "d";
    std::filesystem::create_directory(dir);
    std::vector<ZFileArchiveHandle> handles;
    ZFileArchiveHandle handle = 0;
    while (ZFileOpenArchive(&handle, dir.c_str(), 1, 0)) handles.push_back(handle);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_OUT_OF_HANDLES);
    EXPECT_EQ(NewestMessage(), "ZFileOpenArchive - Out of Archive Handles - " + dir.string());
    EXPECT_EQ(static_cast<int>(handles.size()), kArchiveSlotCount - openAtStart_);

    // A view needs a slot as well; an archive file's open leaves none behind when it fails.
    const std::filesystem::path path = Layout(kSmallLayout);
    EXPECT_FALSE(ZFileOpenArchive(&handle, path.c_str(), 1, 0));
    EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_OUT_OF_HANDLES);
    // Frees exactly one slot. The archive takes it, which leaves none for the view although its
    // parent is open and valid.
    ASSERT_TRUE(ZFileCloseArchive(handles.back()));
    handles.pop_back();
    ZFileArchiveHandle archive = 0;
    ASSERT_TRUE(ZFileOpenArchive(&archive, path.c_str(), 1, 0));
    ZFileArchiveHandle view = 0;
    EXPECT_FALSE(ZFileOpenArchiveView(archive, "dir", 1, &view));
    EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_OUT_OF_HANDLES);
    EXPECT_EQ(NewestMessage(),
              "ZFileOpenArchiveView - Out of Archive Handles - " + path.string() + " / dir");

    EXPECT_TRUE(ZFileCloseArchive(archive));
    // Slots outlive the test, so leaving them taken would make later opens in the same process
    // fail.
    for (ZFileArchiveHandle h : handles) EXPECT_TRUE(ZFileCloseArchive(h));
}

// The locator's nested archive: an archive stored as a file of another archive.
TEST_F(ArchiveApiTest, AnArchiveInsideAnArchivedFileOpensFromTheFile) {
    const Bytes inner = ReadBytes(
        Layout(R"({"version": 3, "files": [{"name": "inner.txt", "data": "from the inside"}]})"));
    std::string hex;
    // Two hex digits per byte, high half first: 0x2F becomes "2f". This lets the layout text carry
    // binary data.
    for (uint8_t b : inner) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    const std::filesystem::path outer =
        Layout(R"({"version": 1, "files": [{"name": "SetupWin.kvt", "hex": ")" + hex + R"("}]})");

    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(&handle, outer.c_str(), 1, kArchiveReadTablesAtOpen));
    ScopedArchive outerArchive(handle);
    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(handle, "SetupWin.kvt", 0, &file), kOpenedFromArchive);
    ZFileArchiveHandle nested = 0;
    ASSERT_TRUE(
        ZFileOpenArchiveFromFile(file, "SetupWin.kvt", 2, kArchiveReadTablesAtOpen, &nested))
        << NewestMessage();
    // The archive keeps a reference of its own to the file.
    EXPECT_TRUE(ZFileCloseFile(file));
    EXPECT_EQ(ReadWhole(nested, "inner.txt"), "from the inside");
    // The outer archive has no inner.txt, so the search through handle 0 must have reached the
    // nested archive.
    EXPECT_EQ(ReadWhole(0, "inner.txt"), "from the inside");
    EXPECT_TRUE(ZFileCloseArchive(nested));

    ZFileArchiveHandle none = 3;
    EXPECT_FALSE(ZFileOpenArchiveFromFile(nullptr, "x", 2, 0, &none));
    EXPECT_EQ(none, 0u);
}

}  // namespace
