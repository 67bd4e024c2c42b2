#pragma once
#include <cstdint>
#include <memory>

#include "archive/io/IOStack.h"
#include "base/file/StreamRecord.h"

// Whether the stored bytes of an archived file, or of a range of an open file, are already
// local when the file (or its archive's file) is streamed. These only ask the streamed-storage
// queries: they never fetch, repair, mark or read, and take no archive lock; archive references
// are held only while they compute.
namespace System_Kelvat {

// A file as the locality questions see it; also the state of a patch-chain walk.
struct LocalityFileInfo {
    // Where the file was found, else its archive's handle; 0 when neither exists.
    uint64_t handle = 0;
    // The stream of the owning archive's underlying file, else the file's own; may be null.
    Quillmar::File::StreamRecord* stream = nullptr;
    KvtBlockEntry entry;
    // Where the archive holding the entry starts in its underlying file: entry positions are
    // relative to it, stream ranges are not.
    uint64_t base = 0;
};

class LocalityHelper {
public:
    // What a helper needs to know of one file.
    class Source {
    public:
        virtual ~Source() = default;
        // In: a logical range; out: the stored range, relative to the start of the file's
        // stored data. False when the file has no stack or the span query fails.
        virtual bool GetStoredSpan(uint64_t* offset, uint64_t* length) = 0;
        virtual const char* GetName() = 0;
        virtual uint64_t GetHandle() = 0;
        virtual IOStack* GetStack() = 0;
        virtual const LocalityFileInfo& GetFileInfo() = 0;
        // The stream of the owning archive's underlying file; null for a file of no archive or
        // of an archive without an underlying file.
        virtual Quillmar::File::StreamRecord* GetArchiveStreamRecord() = 0;
        // The file's own stream (a disk file's); else null.
        virtual Quillmar::File::StreamRecord* GetStreamRecord() = 0;
    };

    // Over one open file, which it does not own and which must outlive it. Its span queries
    // are always streamed ones, so they never fetch.
    class HZFileSource : public Source {
    public:
        explicit HZFileSource(HZFILERecord* file);
        bool GetStoredSpan(uint64_t* offset, uint64_t* length) override;
        const char* GetName() override;
        uint64_t GetHandle() override;
        IOStack* GetStack() override;
        const LocalityFileInfo& GetFileInfo() override;
        Quillmar::File::StreamRecord* GetArchiveStreamRecord() override;
        Quillmar::File::StreamRecord* GetStreamRecord() override;

    private:
        HZFILERecord* file_;
        LocalityFileInfo info_;
        bool infoFilled_ = false;
        bool streamed_ = true;
    };

    // The helper owns the source; the range is logical.
    LocalityHelper(std::unique_ptr<Source> source, uint64_t offset, uint64_t length);
    virtual ~LocalityHelper();
    LocalityHelper(const LocalityHelper&) = delete;
    LocalityHelper& operator=(const LocalityHelper&) = delete;

    virtual bool IsPatchLocal() = 0;
    virtual bool IsWholeFileLocal() = 0;
    virtual bool OnEmptyRange() = 0;
    // A compressed file whose range could not be mapped; its answer is the helper's.
    virtual bool OnSpanFailure();
    // The (possibly mapped and cut) range of the helper.
    virtual bool IsRangeLocal() = 0;
    // Patch files ask their chain, the whole file asks the whole file, a compressed file's range
    // is mapped to its stored range, an uncompressed one is cut at the file's end.
    bool IsLocal();

protected:
    std::unique_ptr<Source> source_;
    IOStack* stack_;
    uint64_t offset_;
    uint64_t length_;
};

// The logical-range question: whole files and patch files are local when their whole chain is,
// an empty range is local, and a range needs its stored bytes and the piece digests over them.
class IsLogicalLocalHelper : public LocalityHelper {
public:
    using LocalityHelper::LocalityHelper;
    bool IsPatchLocal() override;
    bool IsWholeFileLocal() override;
    bool OnEmptyRange() override;
    bool IsRangeLocal() override;
};

// 1 when the file's stored data and piece digests (every level's, for a patch file) are local,
// 0 when not, -1 when its patch chain cannot be followed. No file is local.
int32_t IsArchivedFileLocal(HZFILERecord* file);

// Whether the logical range [offset, offset + length) of the file is local. No file is local.
bool IsRangeOfFileLocal(HZFILERecord* file, uint64_t offset, uint64_t length);

// The chain of the name found through handle: 1 every level local, 0 one level not local (the
// walk stops there, so a level's patch file is opened only once the level is local), -1 the name
// or a level's source not found, or a patch file that cannot be opened or names no other source.
int32_t PatchChainLocality(uint64_t handle, const char* name);

// size plus the piece digests that follow size stored bytes in the archive of handle (a view's
// are its parent's); size itself without pieces or when the handle does not resolve.
uint64_t AddDigestListSize(uint64_t size, uint64_t handle);

// Looks the entry up (GetFileEntry) and, when found, makes it the state: the handle it was found
// through (else the archive's own), the stream of the archive's underlying file (else none) and
// the block entry. False, the state unchanged, when not found.
bool FindLocalityEntry(LocalityFileInfo& state, uint64_t handle, const char* name,
                       const uint8_t expectedMd5[16], uint32_t flags);

// The state's entry is a patch file: opens it through its chain data, closes it and moves the
// state to its source, searched in the archives of lower priority. False, the state unchanged,
// when that cannot be done.
bool StepToPatchSource(LocalityFileInfo& state, const char* name);

}  // namespace System_Kelvat
