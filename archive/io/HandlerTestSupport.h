#pragma once
// Archives of the reference writer opened with the pieces below the archive API, for the
// handler and verification tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "applog/TestSupport.h"
#include "archive/ArchiveHeader.h"
#include "archive/KvtArchive.h"
#include "archive/Tables.h"
#include "archive/io/ArchivedFile.h"
#include "archive/io/IOStack.h"
#include "archive/io/IOStackManager.h"
#include "archive/io/KelvatHandlers.h"
#include "base/file/FileError.h"

namespace System_Kelvat::test {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}
inline void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The code of the newest message on the calling thread's error chain that contains the text;
// -1 when none does.
inline int32_t ChainCode(const char* text) {
    const Quillmar::File::FileErrorState* state = Quillmar::File::GetFileErrorState();
    for (auto* node = state ? state->head : nullptr; node != nullptr; node = node->next) {
        if (node->raw != nullptr && std::strstr(node->raw, text) != nullptr) return node->code;
    }
    return -1;
}
inline bool ChainHas(const char* text) {
    return ChainCode(text) >= 0;
}

// tools/kvt_reference.py, writing into a folder of the test's own.
class ReferenceTool {
public:
    ReferenceTool() {
        const char* sourceDir = std::getenv("VASTMOOR_SOURCE_DIR");
        if (sourceDir != nullptr) {
            tool_ = (std::filesystem::path(sourceDir) / "tools/kvt_reference.py").string();
        }
    }
    bool Available() const { return !tool_.empty(); }

    std::filesystem::path Preset(const std::string& name) { return Write({"--preset", name}); }
    std::filesystem::path Layout(const std::string& json) { return Write({"--layout", json}); }

    // The reference reader's content of a file; nothing when it refuses the file.
    std::optional<Bytes> Read(const std::filesystem::path& archive, const std::string& name) {
        const std::filesystem::path out = folder_ / ("content-" + std::to_string(++made_));
        if (!vemo::log::test::RunProgram({"/usr/bin/python3", "-B", tool_, "read", archive.string(),
                                          name, "--out", out.string()})) {
            return std::nullopt;
        }
        return ReadBytes(out);
    }
    // The names the reference reader lists (from "(listfile)").
    std::vector<std::string> Names(const std::filesystem::path& archive) {
        std::vector<std::string> names;
        const auto listing =
            vemo::log::test::RunProgram({"/usr/bin/python3", "-B", tool_, "list", archive.string()});
        if (!listing) return names;
        for (size_t at = 0; (at = listing->find("\"name\": \"", at)) != std::string::npos;) {
            std::string name;
            for (at += 9; at < listing->size() && (*listing)[at] != '"'; ++at) {
                if ((*listing)[at] == '\\') ++at;  // the tool's names escape only backslashes
                name += (*listing)[at];
            }
            names.push_back(name);
        }
        return names;
    }
    std::filesystem::path Place(const Bytes& bytes) {
        const std::filesystem::path path = folder_ / ("edited-" + std::to_string(++made_));
        WriteBytes(path, bytes);
        return path;
    }

private:
    std::filesystem::path Write(const std::vector<std::string>& what) {
        const std::filesystem::path path = folder_ / ("archive-" + std::to_string(++made_));
        std::vector<std::string> args{"/usr/bin/python3", "-B", tool_, "write", "--out", path.string()};
        args.insert(args.end(), what.begin(), what.end());
        EXPECT_TRUE(vemo::log::test::RunProgram(args)) << what.back();
        return path;
    }

    std::string tool_;
    vemo::log::test::TempFolder folder_;
    int made_ = 0;
};

// The services the archive API registers, made from the archive object alone: every use is
// granted, the archive file is the object's own, the piece size comes from its header.
inline ArchivedFileServices ReferenceServices() {
    ArchivedFileServices services;
    services.acquireArchive = [](Quillmar::Kelvat::KvtArchive*, uint64_t) { return true; };
    services.releaseArchive = [](Quillmar::Kelvat::KvtArchive*, uint64_t) {};
    services.createHandler = &CreateKelvatHandler;
    services.createErrorHandler = &CreateKvtErrorHandler;
    services.md5PieceSize = [](Quillmar::Kelvat::KvtArchive* archive) {
        return archive != nullptr ? Quillmar::Kelvat::ReadTableLayout(*archive).md5PieceSize : 0u;
    };
    services.archiveFile = [](Quillmar::Kelvat::KvtArchive* archive) {
        return archive != nullptr ? archive->archiveFile.get() : nullptr;
    };
    services.repairDisabled = [] { return true; };
    return services;
}

// Registers ReferenceServices for the test's life and puts the earlier ones back after.
class ScopedReferenceServices {
public:
    ScopedReferenceServices() : saved_(GetArchivedFileServices()) {
        RegisterArchivedFileServices(ReferenceServices());
    }
    ~ScopedReferenceServices() { RegisterArchivedFileServices(saved_); }
    ScopedReferenceServices(const ScopedReferenceServices&) = delete;
    ScopedReferenceServices& operator=(const ScopedReferenceServices&) = delete;

private:
    ArchivedFileServices saved_;
};

// An archive object over a disk file (or a stack of the test's), header found and tables read.
class OpenedArchive {
public:
    explicit OpenedArchive(const std::filesystem::path& path, uint32_t flags = 0)
        : OpenedArchive(OpenDisk(path), path.filename().string(), flags) {}
    OpenedArchive(HZFILERecord* file, const std::string& name, uint32_t flags = 0)
        : archive_(Quillmar::Kelvat::NewKvtArchive(1)) {
        if (file == nullptr) return;
        archive_->archiveFile = {file, &CloseFileRecord};
        std::snprintf(archive_->name, sizeof archive_->name, "%s", name.c_str());
        Quillmar::Kelvat::ZFileArchiveHandle handle = 1;
        ok_ = System_ZFile::s_OpenArchive(archive_, flags, &handle) &&
              Quillmar::Kelvat::InitializeTables(*archive_);
    }
    ~OpenedArchive() { Quillmar::Kelvat::DeleteUnclaimedArchive(archive_); }
    OpenedArchive(const OpenedArchive&) = delete;
    OpenedArchive& operator=(const OpenedArchive&) = delete;

    bool ok() const { return ok_; }
    Quillmar::Kelvat::KvtArchive* get() const { return archive_; }

    // The block entry and index of a name; false when it is not in the tables.
    bool Find(const std::string& name, KvtBlockEntry* entry, uint32_t* index) const {
        int32_t found = -1;
        if (!archive_->hashEntries.empty()) {
            const int32_t slot = Quillmar::Kelvat::FindHashEntry(*archive_, name, true);
            if (slot >= 0) found = static_cast<int32_t>(archive_->hashEntries[slot].blockIndex);
        } else if (archive_->het && archive_->bet) {
            found = Quillmar::Kelvat::FindHetEntry(Quillmar::Kelvat::KvtNameHash64(name),
                                                   *archive_->het, *archive_->bet);
        }
        if (found < 0) return false;
        *index = static_cast<uint32_t>(found);
        return Quillmar::Kelvat::GetBlockEntry(*archive_, *index, entry);
    }

    // Opens the file through OpenArchivedFile with the entry as found, or as the caller edited
    // it. Null on failure.
    HZFILERecord* Open(const std::string& name, uint32_t flags = 0,
                       void (*edit)(KvtBlockEntry&) = nullptr) const {
        KvtBlockEntry entry;
        uint32_t index = 0;
        if (!Find(name, &entry, &index)) return nullptr;
        if (edit != nullptr) edit(entry);
        HZFILERecord* file = nullptr;
        return OpenArchivedFile(name.c_str(), 0, archive_, entry, index, flags, &file) ? file : nullptr;
    }

private:
    static HZFILERecord* OpenDisk(const std::filesystem::path& path) {
        HZFILERecord* file = nullptr;
        return OpenDiskFile(path.c_str(), 0, &file) ? file : nullptr;
    }

    Quillmar::Kelvat::KvtArchive* archive_;
    bool ok_ = false;
};

// The reads that reached a RecordedDisk: offset and count.
inline std::vector<std::pair<int64_t, uint32_t>> g_diskReads;
inline bool RecordingRead(const LayerTables* below, IOOperation& op) {
    g_diskReads.emplace_back(op.offset, op.count);
    return CallLayer(below, op);
}
// Stands in for the lock layer's bit.
inline constexpr LayerTables kRecordingLayer = {kLayerLock, nullptr, {{}, {}, {&RecordingRead}}};

// A disk file whose reads are recorded in g_diskReads; the files opened must be closed first.
class RecordedDisk {
public:
    HZFILERecord* Open(const std::filesystem::path& path) {
        LayerSet layers = DefaultLayerSet();
        layers.lock = &kRecordingLayer;
        if (!BuildLayerSet(&table_, kLayerDirect | kLayerLock, layers)) return nullptr;
        path_ = path.string();
        IOOperation open;
        open.path = path_.c_str();
        open.fileOpenMode = DiskFileOpenMode(0);
        HZFILERecord* disk = nullptr;
        return OpenStackOn(table_.Top(), kLayerDirect | kLayerLock, open, &disk) ? disk : nullptr;
    }

private:
    ComposedTable table_;
    std::string path_;
};

// The block entry of a name in an archive file, found as OpenedArchive finds it.
inline bool FindEntry(const std::filesystem::path& path, const std::string& name, KvtBlockEntry* entry) {
    OpenedArchive archive(path);
    uint32_t index = 0;
    return archive.ok() && archive.Find(name, entry, &index);
}

// Reads the whole file in steps of `step` bytes (0: one read); nothing when a read fails.
inline std::optional<Bytes> ReadAll(HZFILERecord* file, uint32_t step = 0) {
    const uint64_t size = GetSize(file);
    Bytes out(size);
    for (uint64_t at = 0; at < size;) {
        uint32_t count = static_cast<uint32_t>(step == 0 ? size - at : std::min<uint64_t>(step, size - at));
        const uint32_t asked = count;
        if (!ReadAt(file, out.data() + at, static_cast<int64_t>(at), &count) || count != asked) {
            return std::nullopt;
        }
        at += count;
    }
    return out;
}

// Closes an archived file at the end of a scope.
struct FileCloser {
    void operator()(HZFILERecord* file) const { CloseFileRecord(file); }
};
using OpenFile = std::unique_ptr<HZFILERecord, FileCloser>;

}  // namespace System_Kelvat::test
