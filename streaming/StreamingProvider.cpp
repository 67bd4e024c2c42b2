/*
 * Serves the manifest's files from partial files on disk and hands all other operations to the
 * next provider on the stack. Opening turns a path into a file identity and a manifest entry, and
 * opens of one identity share a single counted record kept in a registry. Reads go through the
 * record's link to its storage unit, which fetches the data. The last close takes the record out
 * of the registry, waits for the unit's queued writes and then frees it. Listings and file
 * information combine the manifest with what the providers below report.
 */
#include "streaming/StreamingProvider.h"

#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "base/file/FileError.h"
#include "base/file/Inode.h"
#include "base/lock/CriticalSection.h"
#include "base/memory/Memory.h"
#include "streaming/Manifest.h"
#include "streaming/StreamingControl.h"
#include "streaming/storage/HttpSource.h"
#include "streaming/storage/PartialFile.h"

namespace Quillmar::Streaming {
namespace {

constexpr size_t kMaxListedName = 1023;

// One block holds the record, its link and its name.
constexpr size_t kLinkOffset =
    (sizeof(File::StreamRecord) + alignof(StreamedFileLink) - 1) / alignof(StreamedFileLink) *
    alignof(StreamedFileLink);
// The link offset above is the record size rounded up to the link's alignment: 100 bytes with
// alignment 8 would give (100 + 7) / 8 * 8 = 104. Characters need no alignment, so the name
// follows the link directly.
constexpr size_t kNameOffset = kLinkOffset + sizeof(StreamedFileLink);

// The lock guards the map and also the open count in each link. A record in the map can be found
// by a new open; one taken out belongs to whoever removed it.
struct Registry {
    Lock::CriticalSection lock;
    std::map<int32_t, File::StreamRecord*> records;  // by file identity
};

Registry& GetRegistry() {
    // Never destroyed: records may be closed from static destructors.
    static Registry* registry = new Registry;
    return *registry;
}

// Returns null when memory runs out. The path is copied with its terminator, so the record does
// not depend on the caller's string.
File::StreamRecord* NewStreamedRecord(const char* path) {
    const size_t nameSize = std::strlen(path) + 1;
    void* block = nullptr;
    // The record itself is never constructed and relies on zeroed memory for the fields not set
    // below; only the link gets a constructor call.
    if (!Memory::Alloc(kNameOffset + nameSize, Memory::kAllocZero, &block, "StreamedRecord")) {
        return nullptr;
    }
    auto* record = static_cast<File::StreamRecord*>(block);
    char* name = static_cast<char*>(block) + kNameOffset;
    std::memcpy(name, path, nameSize);
    record->handle = File::kInvalidHandle;
    record->name = name;
    record->info.name = name;
    record->streamingLink = new (static_cast<char*>(block) + kLinkOffset) StreamedFileLink;
    return record;
}

// Releases the unit (the last reference closes the partial file) and frees the block.
void FreeStreamedRecord(File::StreamRecord* record) {
    auto* link = static_cast<StreamedFileLink*>(record->streamingLink);
    // Matches the placement new in NewStreamedRecord. It has to come before the free because the
    // link lies inside the block.
    link->~StreamedFileLink();
    Memory::Free(record);
}

bool UnitHasPendingWrites(Storage::StorageUnit* unit) {
    // Held for the check alone, so that the lock is free while WaitForUnitWrites waits between
    // checks.
    Lock::CriticalSectionLock hold(Storage::Detail::StorageLock());
    return !unit->pendingWrites.empty();
}

// Lets the storage thread write what was fetched for the unit: a unit dropped with writes
// queued would lose them.
void WaitForUnitWrites(const StreamedFileLink& link) {
    if (!link.unit) return;
    while (UnitHasPendingWrites(link.unit.Get())) {
        // A written batch need not include this unit's writes, so the loop looks again after each
        // one. A false result ends the wait even if writes are still queued.
        if (!Storage::Detail::WaitForWrittenBatch()) break;
    }
}

// The manifest entry of the path while streaming runs, with its identity.
const Manifests::FileItem* FindEntry(const char* path, int32_t* identity = nullptr) {
    ManifestInfo* manifest = GetStreamingManifest();
    // The manifest pointer is null while streaming is off, which makes the entries that use this
    // pass their operation on.
    if (path == nullptr || manifest == nullptr) return nullptr;
    const int32_t id = Inode::GetInode(path);
    if (id == 0) return nullptr;
    if (identity != nullptr) *identity = id;
    return manifest->FindFile(id);
}

void FillEntryInfo(File::FileInfo& info, const char* name, int64_t size) {
    info = File::FileInfo{};
    info.name = name;
    info.size = size;
    info.attributes = File::kAttributeNormal;
    info.normalFile = 1;
    // An entry of size 0 stands for a directory, as in OnGetType.
    info.type = size > 0 ? File::kFileRegular : File::kFileDirectory;
}

// Entries.

bool OnClose(File::FileStackNode* node, File::FileOperation& operation) {
    File::StreamRecord* record = operation.record;
    StreamedFileLink* link = GetStreamedFileLink(record);
    if (link == nullptr) return File::PassOn(node, operation);
    Registry& registry = GetRegistry();
    {
        Lock::CriticalSectionLock hold(registry.lock);
        // With two opens, the first close takes the count from 2 to 1 and leaves the record alone;
        // the second reaches 0 and goes on to free it.
        if (--link->openCount > 0) return true;
        if (link->unit) {
            const auto found = registry.records.find(link->unit.Identity());
            // Only this record's own entry is erased: CloseStreamedRecords may have emptied the
            // map, and the identity may since have been given to another record.
            if (found != registry.records.end() && found->second == record) {
                registry.records.erase(found);
            }
        }
    }
    // Waits outside the registry lock so that other opens and closes are not held up. No open can
    // find the record any more.
    WaitForUnitWrites(*link);
    FreeStreamedRecord(record);
    return true;
}

// The map sorts the names and drops duplicates. Because emplace keeps the first entry, the kind
// reported from below wins over the manifest's for the same name.
struct Listing {
    std::map<std::string, bool> entries;  // name -> directory
};

bool CollectBelow(const File::EnumerateEntry& entry) {
    static_cast<Listing*>(entry.context)->entries.emplace(entry.name, entry.isDirectory);
    return true;
}

// At most kMaxListedName bytes, never cutting a character in two.
std::string ListedName(const std::string& name) {
    if (name.size() <= kMaxListedName) return name;
    // If a three-byte character fills bytes 1022 to 1024, byte 1023 is a continuation byte, so the
    // end steps back to 1022 and the whole character is left out.
    size_t end = kMaxListedName;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

bool OnEnumerate(File::FileStackNode* node, File::FileOperation& operation) {
    ManifestInfo* manifest = GetStreamingManifest();
    if (manifest == nullptr || operation.path == nullptr) return File::PassOn(node, operation);
    const std::vector<std::string> files = manifest->ListFiles(operation.path);
    const std::vector<std::string> folders = manifest->ListDirectories(operation.path);
    // Nothing of ours there: the listing, its order and its failure stay the disk's.
    if (files.empty() && folders.empty()) return File::PassOn(node, operation);

    Listing listing;
    // Works on a copy so that the caller's own callback and context are still there for the merged
    // listing.
    File::FileOperation below = operation;
    below.enumerateContext = &listing;
    below.enumerateCallback = &CollectBelow;
    // The result is ignored: the folder may exist in the manifest alone, and its entries are then
    // the whole listing.
    File::PassOn(node, below);
    for (const std::string& name : files) listing.entries.emplace(name, false);
    for (const std::string& folder : folders) {
        // Only the first name of the folder part lies directly in the folder listed.
        const size_t separator = folder.find('/');
        // "maps/day" gives "maps". Without a separator, find returns npos and substr takes the
        // full name.
        const std::string name = folder.substr(0, separator);
        if (!name.empty()) listing.entries.emplace(name, true);
    }
    if (operation.enumerateCallback == nullptr) return true;
    for (const auto& [name, directory] : listing.entries) {
        const std::string listed = ListedName(name);
        // The entry points into a local string, so the name is valid only during the callback.
        const File::EnumerateEntry entry{operation.path, listed.c_str(),
                                         operation.enumerateContext, directory};
        // A callback that returns false stops the listing, and the operation reports false.
        if (!operation.enumerateCallback(entry)) return false;
    }
    return true;
}

bool OnGetType(File::FileStackNode* node, File::FileOperation& operation) {
    if (operation.path == nullptr) {
        operation.inlineInfo.type = File::kFileMissing;
        return true;
    }
    const Manifests::FileItem* entry = FindEntry(operation.path);
    if (entry == nullptr) return File::PassOn(node, operation);
    operation.inlineInfo.type = entry->size != 0 ? File::kFileRegular : File::kFileDirectory;
    return true;
}

bool OnFlush(File::FileStackNode* node, File::FileOperation& operation) {
    // Writes through a streamed record are refused, so its caller has nothing to flush and the
    // call simply succeeds.
    if (GetStreamedFileLink(operation.record) == nullptr) return File::PassOn(node, operation);
    return true;
}

bool OnGetInfo(File::FileStackNode* node, File::FileOperation& operation) {
    if (operation.path == nullptr) {
        // Without a path the question is about an open record. The answer points into that record,
        // so it lasts only as long as the record does.
        File::StreamRecord* record = operation.record;
        StreamedFileLink* link = GetStreamedFileLink(record);
        if (link == nullptr) return File::PassOn(node, operation);
        record->info.size = link->size;
        operation.info = &record->info;
        return true;
    }
    const Manifests::FileItem* entry = FindEntry(operation.path);
    if (entry == nullptr) return File::PassOn(node, operation);
    FillEntryInfo(operation.inlineInfo, operation.path, entry->size);
    // A local file of that name tells its own information.
    File::FileOperation below = operation;
    // The query below runs on a copy; if it fails, the manifest's answer filled in above stays.
    if (File::PassOn(node, below)) operation = below;
    return true;
}

bool OnOpen(File::FileStackNode* node, File::FileOperation& operation) {
    int32_t identity = 0;
    const Manifests::FileItem* entry = FindEntry(operation.path, &identity);
    if (entry == nullptr) return File::PassOn(node, operation);
    Registry& registry = GetRegistry();
    File::StreamRecord* record = nullptr;
    {
        // Held through StreamingOpen, so two threads opening the same file cannot both create a
        // record for it.
        Lock::CriticalSectionLock hold(registry.lock);
        const auto found = registry.records.find(identity);
        if (found != registry.records.end()) {
            // A later open shares the existing record, and its own open flags have no effect.
            ++static_cast<StreamedFileLink*>(found->second->streamingLink)->openCount;
            operation.record = found->second;
            return true;
        }
        record = NewStreamedRecord(operation.path);
        if (record != nullptr) {
            auto* link = static_cast<StreamedFileLink*>(record->streamingLink);
            link->unit = Storage::StorageUnitRef(identity, false);
            link->size = entry->size;
            // Starts at the next node, so the partial file is opened by the providers below and
            // does not come back to this one.
            const File::FileStack below = File::FileStack::FromNode(node->next);
            if (link->unit && StreamingOpen(record, below, entry->localPath.c_str(), entry->size,
                                            entry->fileVersion, operation.openFlags)) {
                link->openCount = 1;
                registry.records.emplace(identity, record);
                operation.record = record;
                return true;
            }
        }
    }
    // The record never entered the registry, so no one else can hold it. The open is then tried
    // below as for an ordinary file.
    if (record != nullptr) FreeStreamedRecord(record);
    return File::PassOn(node, operation);
}

// Shared by plain read, reopen and write: streamed records are read by offset only, and other
// records go on down the stack.
bool Refuse(File::FileStackNode* node, File::FileOperation& operation) {
    if (GetStreamedFileLink(operation.record) == nullptr) return File::PassOn(node, operation);
    File::SetFileError(File::kErrorUnsupported, 0);
    return false;
}

bool OnReadAt(File::FileStackNode* node, File::FileOperation& operation) {
    StreamedFileLink* link = GetStreamedFileLink(operation.record);
    if (link == nullptr) return File::PassOn(node, operation);
    if (!link->unit || operation.count < 0) return false;
    // As a disk file: a read at or past the end is empty.
    if (operation.count == 0 || operation.offset >= link->unit->size) {
        operation.count = 0;
        return operation.offset >= 0;
    }
    int64_t amount = operation.count;
    // The amount goes in as the bytes wanted and is read back as the count to report.
    if (!link->unit->FetchData(operation.offset, &amount, operation.buffer)) return false;
    operation.count = static_cast<int32_t>(amount);
    return true;
}

bool OnDelete(File::FileStackNode* node, File::FileOperation& operation) {
    // A streamed file stays: its partial file is storage's.
    if (FindEntry(operation.path) != nullptr) return true;
    return File::PassOn(node, operation);
}

bool OnShutdown(File::FileStackNode* node, File::FileOperation& operation) {
    CloseStreamedRecords();
    // When the shutdown came from ShutdownStreaming by way of Uninstall, the initialized flag is
    // already false and this returns at once; otherwise it does the full teardown.
    ShutdownStreaming();
    File::PassOn(node, operation);
    return true;
}

constexpr StreamingProviderTable MakeTable() {
    StreamingProviderTable table{};
    // The table is indexed by opcode / 4, so an opcode of 12 would fill slot 3.
    auto set = [&table](int32_t opcode, File::FileEntry entry) { table.entries[opcode / 4] = entry; };
    set(File::kOpClose, &OnClose);
    set(File::kOpEnumerate, &OnEnumerate);
    set(File::kOpGetType, &OnGetType);
    set(File::kOpFlush, &OnFlush);
    set(File::kOpGetInfo, &OnGetInfo);
    set(File::kOpOpen, &OnOpen);
    set(File::kOpRead, &Refuse);
    set(File::kOpReadAt, &OnReadAt);
    // Below, a reopen would open the partial file by the record's name into a record that has
    // no handle to close.
    set(File::kOpReopen, &Refuse);
    set(File::kOpDelete, &OnDelete);
    set(File::kOpWriteAt, &Refuse);
    set(File::kOpShutdown, &OnShutdown);
    return table;
}

}  // namespace

// Built at compile time, so it can be used during static initialization. Its address identifies
// the provider when it is registered, pushed and popped.
constinit const StreamingProviderTable FileStack_Streaming = MakeTable();

// Gives the size the manifest stated at open, not the amount present locally. Without a unit the
// output is left untouched.
bool StreamedFileLink::SuppliesSize(int64_t* out) const {
    if (!unit) return false;
    if (out != nullptr) *out = size;
    return true;
}

StreamedFileLink* GetStreamedFileLink(File::StreamRecord* record) {
    if (record == nullptr || record->streamingLink == nullptr) return nullptr;
    // The link is held by a base pointer; a link of another type gives null here, and the provider
    // treats that record as not its own.
    return dynamic_cast<StreamedFileLink*>(record->streamingLink);
}

void StreamingProviderTable::Uninstall() {
    // When the provider is not on the default stack there is nothing to take off, so a repeated
    // call does nothing.
    if (!File::PopDefaultProvider(&FileStack_Streaming)) return;
    File::FileStack alone;
    // The shutdown is sent through a separate stack, so it reaches this provider's entry without
    // going to those still on the default stack. If that stack cannot be set up, the records are
    // closed directly.
    if (!File::PushProvider(alone, &FileStack_Streaming)) {
        CloseStreamedRecords();
        return;
    }
    File::FileOperation operation;
    operation.opcode = File::kOpShutdown;
    File::DispatchFileOperation(alone, operation);
}

bool StreamingOpen(File::StreamRecord* record, const File::FileStack& below, const char* localPath,
                   int64_t size, int32_t fileVersion, uint32_t openFlags) {
    StreamedFileLink* link = GetStreamedFileLink(record);
    if (link == nullptr || !link->unit) return false;
    Storage::StorageUnit* unit = link->unit.Get();
    // A unit that already has a store for the same path, size and version keeps it, along with the
    // ranges it holds.
    const bool same = unit->backingStore != nullptr &&
                      unit->backingStore->IsSameFile(localPath, size, fileVersion);
    if (!same) {
        std::unique_ptr<Storage::BackingStore> store;
        // The flag matters only when a store is opened here; a store that is kept retains the
        // layout it has.
        if (openFlags & kOpenSplitLayout) {
            store = Storage::OpenSplitPartialFile(below, localPath, size, fileVersion);
        } else {
            store = Storage::OpenPartialFile(below, localPath, size, fileVersion);
        }
        // Checked before the unit is touched, so a failed open leaves its earlier name and sources
        // as they were.
        if (store == nullptr) {
            File::PushFileError(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file",
                                File::kSourceStreaming);
            return false;
        }
        unit->name = localPath;
        unit->SetSources(size, std::move(store),
                         std::make_unique<Storage::HttpSource>(link->unit.Identity(), size));
    }
    FillEntryInfo(record->info, record->name, size);
    // FillEntryInfo would call a file of size 0 a directory; a record opened here is a regular
    // file whatever its size.
    record->info.type = File::kFileRegular;
    record->infoValid = 1;
    return true;
}

// Closes records whatever their open count, so no caller may use a streamed record afterwards. A
// second call finds an empty registry and does nothing.
void CloseStreamedRecords() {
    Registry& registry = GetRegistry();
    std::map<int32_t, File::StreamRecord*> records;
    {
        Lock::CriticalSectionLock hold(registry.lock);
        // Swapping the map out under the lock hides the records from new opens and lets the
        // waiting below happen without the lock.
        records.swap(registry.records);
    }
    for (const auto& [identity, record] : records) {
        WaitForUnitWrites(*static_cast<StreamedFileLink*>(record->streamingLink));
    }
    for (const auto& [identity, record] : records) FreeStreamedRecord(record);
}

// Counts files, not opens: one file opened three times counts once.
int32_t StreamedRecordCount() {
    Registry& registry = GetRegistry();
    Lock::CriticalSectionLock hold(registry.lock);
    return static_cast<int32_t>(registry.records.size());
}

}  // namespace Quillmar::Streaming
