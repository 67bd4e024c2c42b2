/*
 * Brings streaming up and down in a fixed order and answers range questions about streamed files.
 * Starting loads the manifest, then storage, then the request queue, and installs the file
 * provider last; a step that fails undoes the ones before it. The running state is published
 * through atomics: the manifest and queue pointers are set before the provider can be reached, and
 * the initialized flag is set last and cleared first. The queries go from a record to its link,
 * its storage unit and that unit's backing store, which knows the ranges held.
 */
#include "streaming/StreamingControl.h"

#include <atomic>
#include <string>

#include "archive/StreamedStorage.h"
#include "archive/ZFile.h"
#include "base/file/File.h"
#include "base/file/FileError.h"
#include "base/file/Inode.h"
#include "base/lock/CallOnce.h"
#include "base/string/String.h"
#include "base/using/Using.h"
#include "streaming/Manifest.h"
#include "streaming/RequestQueue.h"
#include "streaming/StreamingProvider.h"

namespace Quillmar::Streaming {
namespace {

// The file layer shuts down only after streaming has.
Using::ScopedUse g_fileUse{"Quillmar::File"};

// Reset after a failed start and after a shutdown, so that a later InitializeStreaming runs Start
// again.
Lock::OnceFlag g_once;
std::atomic<bool> g_initialized{false};
std::atomic<IQueue*> g_queue{nullptr};
std::atomic<ManifestInfo*> g_manifest{nullptr};

struct StartArguments {
    const char* source;
    const char* workingDirectory;
};

// The counts are the prefix lengths with both slashes, so "https:/x" is taken for a local path.
bool IsUrl(const char* source) {
    return String::EqualNI(source, "http://", 7) || String::EqualNI(source, "https://", 8);
}

// The absolute folder local paths resolve against: the working directory given when it is a
// directory, else the manifest file's folder; empty for the process's own.
std::string ResolveBase(const char* source, const char* workingDirectory) {
    if (workingDirectory != nullptr && workingDirectory[0] != '\0') {
        const std::string absolute = File::GetAbsolutePath(workingDirectory);
        if (!absolute.empty() && File::IsDirectory(absolute.c_str())) return absolute;
    }
    // A given working directory that is not a directory ends up here without a message, and the
    // manifest's folder takes over.
    if (source == nullptr || IsUrl(source)) return {};
    const std::string absolute = File::GetAbsolutePath(source);
    const size_t separator = absolute.find_last_of('/');
    if (absolute.empty() || separator == std::string::npos) {
        File::PushFileError(0, "InitializeStreaming - Failed to change working directory",
                            File::kSourceFile);
        return {};
    }
    // "/data/list.txt" has its last separator at 5 and gives "/data"; "/list.txt" has it at 0,
    // where substr would give an empty string, which means no base at all.
    return separator == 0 ? std::string("/") : absolute.substr(0, separator);
}

void SetStreamingActive(uint8_t value) {
    Lock::CriticalSectionLock hold(Kelvat::ZFileSettingsLock());
    Kelvat::ZFileGetSettings().streamingActive.store(value);
}

// Registered by address, so it needs static lifetime. ShutdownStreaming does not withdraw it, so
// the queries must also give an answer while streaming is off.
const Kelvat::StreamedStorageQueries kQueries{&IsStreamedFile, &IsStreamedRangeLocal,
                                              &MarkStreamedRangeRemote};

BasicQueue& TheQueue() {
    // Never destroyed: its worker is stopped by ShutdownStreaming, not by exit.
    static BasicQueue* queue = new BasicQueue;
    return *queue;
}

// Runs inside CallOnce and returns nothing; InitializeStreaming learns the outcome from
// g_initialized, which is set only when every step succeeded.
void Start(void* argument) {
    const auto* arguments = static_cast<const StartArguments*>(argument);
    const std::string base = ResolveBase(arguments->source, arguments->workingDirectory);
    ManifestInfo* manifest = ManifestInfo::Instance();
    if (!manifest->Load(arguments->source, base.empty() ? nullptr : base.c_str())) {
        manifest->Clear();
        File::PushFileError(0, "InitializeStreaming - Could not load manifest", File::kSourceStreaming);
        return;
    }
    if (!Storage::InitializeStorage()) {
        ManifestInfo::Free();
        File::PushFileError(0, "InitializeStreaming - Could not initialize storage",
                            File::kSourceStreaming);
        return;
    }
    BasicQueue& queue = TheQueue();
    if (!queue.Start(false)) {
        Storage::ShutdownStorage();
        ManifestInfo::Free();
        File::PushFileError(0, "InitializeStreaming - Could not start the request queue",
                            File::kSourceStreaming);
        return;
    }
    if (URL::ServerList* servers = manifest->GetServerList()) servers->Shuffle();
    File::RegisterStreamingProvider(&FileStack_Streaming);
    Kelvat::RegisterStreamedStorageQueries(&kQueries);
    // Both pointers must be in place before the provider goes on the default stack: its entries
    // find the manifest through GetStreamingManifest and pass everything on while that is null.
    g_manifest.store(manifest);
    g_queue.store(&queue);
    if (!File::PushDefaultProvider(&FileStack_Streaming)) {
        // The pointers are withdrawn before what they point to is stopped or freed.
        g_queue.store(nullptr);
        g_manifest.store(nullptr);
        queue.Stop();
        Storage::ShutdownStorage();
        ManifestInfo::Free();
        File::PushFileError(0, "InitializeStreaming - Could not install the file provider",
                            File::kSourceStreaming);
        return;
    }
    SetStreamingActive(1);
    g_initialized.store(true);
}

// Null for a record without a link and for a link without a unit, so callers need just one test.
StreamedFileLink* UnitLink(File::StreamRecord* record) {
    StreamedFileLink* link = GetStreamedFileLink(record);
    return link != nullptr && link->unit ? link : nullptr;
}

}  // namespace

bool InitializeStreaming(const char* source, const char* workingDirectory) {
    StartArguments arguments{source, workingDirectory};
    // While streaming runs, Start is skipped and the new arguments are ignored; the call still
    // returns true.
    Lock::CallOnce(g_once, &Start, &arguments);
    if (g_initialized.load()) return true;
    // A failed start may be tried again.
    Lock::ResetOnceFlag(g_once);
    return false;
}

void ShutdownStreaming() {
    // The exchange lets one call do the teardown. It also ends the nested call that Uninstall
    // causes when the provider's shutdown entry calls back into this function.
    if (!g_initialized.exchange(false)) return;
    if (IQueue* queue = g_queue.exchange(nullptr)) queue->Stop();
    // Loaded, not exchanged: the manifest pointer stays published until storage has stopped, and
    // is cleared just before the manifest is freed.
    if (ManifestInfo* manifest = g_manifest.load()) manifest->CancelDownloads();
    // Records first: their units' writes are written and their partial files closed while the
    // storage thread still runs.
    CloseStreamedRecords();
    StreamingProviderTable::Uninstall();
    Storage::ShutdownStorage();
    g_manifest.store(nullptr);
    ManifestInfo::Free();
    SetStreamingActive(0);
    // Identities key both the manifest lookup and the record registry, so they are dropped only
    // after both have been emptied.
    Inode::Clear();
    Lock::ResetOnceFlag(g_once);
}

bool IsStreamingInitialized() {
    return g_initialized.load();
}

IQueue* GetRequestQueue() {
    return g_queue.load();
}

// ShutdownStreaming frees the manifest, so the pointer must not be kept across it.
ManifestInfo* GetStreamingManifest() {
    return g_manifest.load();
}

bool IsStreamedFile(File::StreamRecord* record) {
    return UnitLink(record) != nullptr;
}

bool IsStreamedRangeLocal(File::StreamRecord* record, int64_t offset, int64_t size) {
    if (!g_initialized.load() || size == 0) return true;
    StreamedFileLink* link = UnitLink(record);
    if (link == nullptr) return true;
    Storage::BackingStore* store = link->unit->backingStore.get();
    // A unit whose backing store is not open yet holds nothing, so its ranges count as not local.
    return store != nullptr && store->IsRangePresent(offset, size);
}

bool MarkStreamedRangeRemote(File::StreamRecord* record, int64_t offset, int64_t size) {
    StreamedFileLink* link = UnitLink(record);
    if (link == nullptr) return false;
    Storage::BackingStore* store = link->unit->backingStore.get();
    return store != nullptr && store->MarkRangeMissing(offset, size);
}

bool RequestStreamedRange(File::StreamRecord* record, int64_t offset, int64_t size,
                          int32_t* status, int32_t priority) {
    IQueue* queue = g_queue.load();
    if (queue == nullptr) return false;
    StreamedFileLink* link = GetStreamedFileLink(record);
    const bool hasUnit = link != nullptr && link->unit;
    const Storage::StorageUnitRef none;
    // A record without a unit still gets a request, made with an empty reference. The state the
    // request starts in picks the branch below, and each branch falls through to the single
    // release at the end.
    QueueRequest* request = MakeQueueRequest(hasUnit ? link->unit : none, offset, size);
    request->priority = priority;
    bool result = false;
    switch (request->state.load()) {
        case QueueRequestState::kPresent:
            queue->NotifyPresent(request);
            result = true;
            break;
        case QueueRequestState::kMissing:
            queue->Submit(request);
            result = WaitForQueueRequest(request, status);
            break;
        default:
            queue->NotifyNotStreamed(request);
            // Without a unit there is nothing to fetch: status 0 and true. With a unit that does
            // not stream the range: status 3 and false.
            if (status != nullptr) *status = hasUnit ? 3 : 0;
            result = !hasUnit;
            break;
    }
    ReleaseQueueRequest(request);
    return result;
}

bool IsManifestFile(const char* path) {
    ManifestInfo* manifest = g_manifest.load();
    if (!g_initialized.load() || manifest == nullptr || path == nullptr) return false;
    const int32_t identity = Inode::GetInode(path);
    // Identity 0 means the path has none, so it is not looked up.
    return identity != 0 && manifest->FindFile(identity) != nullptr;
}

}  // namespace Quillmar::Streaming
