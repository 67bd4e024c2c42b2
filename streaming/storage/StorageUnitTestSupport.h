/*
 * Builds a real streaming unit on top of two test doubles and lets a test watch the traffic
 * between them. MakeUnit hands the unit a CountingSource, which answers reads from a byte pattern,
 * and a RecordingStore, which passes calls to a real partial file and logs its block writes in a
 * shared StoreLog. A test waits on that log, then compares the stored bytes with the pattern. The
 * other fixture helpers need MakeUnit to have run, because store_ and unit_ are unset until then.
 * Log and source have their own mutexes, so they can be inspected while other threads work.
 */
#pragma once
// Test code only: a remote source that serves bytes from memory and counts what it was asked,
// and a backing store around a real partial file that reports its block writes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file/File.h"
#include "base/file/FileError.h"
#include "base/file/Inode.h"
#include "streaming/storage/PartialFile.h"
#include "streaming/storage/StorageTestSupport.h"
#include "streaming/storage/StorageUnit.h"
#include "tests/support/TempFolder.h"

namespace Quillmar::Storage::Testing {

struct SourceRead {
    void* destination;
    int64_t offset;
    int64_t length;
    // Leaves destination out, so expected reads can be written down by offset and length without
    // knowing which buffer was filled.
    bool operator==(const SourceRead& other) const {
        return offset == other.offset && length == other.length;
    }
};

class CountingSource : public StorageSource {
public:
    explicit CountingSource(std::string bytes) : bytes_(std::move(bytes)) {}
    bool Read(void* buffer, int64_t offset, int64_t length) override {
        std::lock_guard<std::mutex> hold(lock_);
        // Recorded before the checks, so refused reads count as well.
        reads_.push_back({buffer, offset, length});
        // All or nothing: with 100000 bytes, offset 98304 and length 1696 end exactly at the size
        // and succeed, while length 1697 is refused and the buffer stays untouched.
        if (fail_ || offset < 0 || length < 0 ||
            offset + length > static_cast<int64_t>(bytes_.size())) {
            return false;
        }
        std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(length));
        return true;
    }
    // This and the next two give fixed answers and leave the range as it was; only Read does work
    // here.
    bool FindMissing(BlockRange&) override { return false; }
    bool MissingRunLength(BlockRange&) override { return false; }
    int32_t AlignRange(BlockRange&) override { return 0; }

    // Returns a copy taken under the lock, so the caller can walk it while further reads are being
    // added.
    std::vector<SourceRead> Reads() {
        std::lock_guard<std::mutex> hold(lock_);
        return reads_;
    }
    void SetFailing(bool fail) {
        std::lock_guard<std::mutex> hold(lock_);
        fail_ = fail;
    }

private:
    std::mutex lock_;
    const std::string bytes_;
    std::vector<SourceRead> reads_;
    bool fail_ = false;
};

// What a RecordingStore saw; outlives the store, which its unit deletes.
struct StoreLog {
    struct Write {
        int64_t offset;
        uint32_t length;
        // Lets a test tell which thread carried out the write.
        std::thread::id thread;
    };
    // Guards the fields below; a test that sets failWrites or reads destroyed directly must hold
    // it.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Write> writes;
    bool failWrites = false;
    bool destroyed = false;

    // Waits for the count of block writes; the bound is only a guard against a hang.
    bool WaitForWrites(size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        // Returns at once when enough writes are already logged. The destructor's notify also
        // wakes it, but only the count decides, so the result is false if the writes never come.
        return changed.wait_for(hold, std::chrono::seconds(60),
                                [&] { return writes.size() >= count; });
    }
    std::vector<Write> Writes() {
        std::lock_guard<std::mutex> hold(lock);
        return writes;
    }
};

// A partial file whose block writes are logged (and refused when asked).
class RecordingStore : public BackingStore {
public:
    RecordingStore(std::unique_ptr<PartialFileBase> file, std::shared_ptr<StoreLog> log)
        : file_(std::move(file)), log_(std::move(log)) {}
    ~RecordingStore() override {
        // The file goes first, so whoever sees destroyed set knows the partial file object is
        // already gone.
        file_.reset();
        std::lock_guard<std::mutex> hold(log_->lock);
        log_->destroyed = true;
        log_->changed.notify_all();
    }

    bool WriteBlocks(const void* bytes, int64_t offset, uint32_t length) override {
        bool fail;
        {
            std::lock_guard<std::mutex> hold(log_->lock);
            // Copied in a short scope so that the lock is not held during the file write, and the
            // log stays readable meanwhile.
            fail = log_->failWrites;
        }
        // A refused write stops at the && and never reaches the file.
        const bool ok = !fail && file_->WriteBlocks(bytes, offset, length);
        std::lock_guard<std::mutex> hold(log_->lock);
        // Logged after the file call, so a woken waiter finds the write finished. Failed writes
        // are logged too, with nothing in the entry to tell them apart.
        log_->writes.push_back({offset, length, std::this_thread::get_id()});
        log_->changed.notify_all();
        return ok;
    }

    // From here on calls are plain forwarding. WriteData goes through unlogged and ignores
    // failWrites, so WaitForWrites does not count it.
    bool Read(void* b, int64_t o, int64_t l) override { return file_->Read(b, o, l); }
    bool FindMissing(BlockRange& r) override { return file_->FindMissing(r); }
    bool MissingRunLength(BlockRange& r) override { return file_->MissingRunLength(r); }
    int32_t AlignRange(BlockRange& r) override { return file_->AlignRange(r); }
    int32_t GetBlockSize() override { return file_->GetBlockSize(); }
    int64_t GetPresentSize() override { return file_->GetPresentSize(); }
    bool Flush() override { return file_->Flush(); }
    bool Close() override { return file_->Close(); }
    bool WriteData(const void* b, int64_t o, uint32_t l) override { return file_->WriteData(b, o, l); }
    void MarkPresent(int64_t o, uint32_t l) override { file_->MarkPresent(o, l); }
    bool IsRangePresent(int64_t o, int64_t l) override { return file_->IsRangePresent(o, l); }
    int64_t PresentRunLength(int64_t o, int64_t l) override { return file_->PresentRunLength(o, l); }
    bool MarkRangeMissing(int64_t o, int64_t l) override { return file_->MarkRangeMissing(o, l); }
    bool IsFullyPresent() override { return file_->IsFullyPresent(); }
    bool IsReadOnly() override { return file_->IsReadOnly(); }
    bool FindMissingRun(int64_t o, int64_t l, MissingRun& r) override {
        return file_->FindMissingRun(o, l, r);
    }
    bool IsSameFile(const char* n, int64_t s, int32_t v) override { return file_->IsSameFile(n, s, v); }
    bool MatchesVersion(int32_t v) override { return file_->MatchesVersion(v); }
    void OnBlocksChanged(int32_t f, int32_t l) override { file_->OnBlocksChanged(f, l); }

    // Reaches the file past the log and past failWrites; the reference lasts only as long as the
    // store.
    PartialFileBase& File() { return *file_; }

private:
    std::unique_ptr<PartialFileBase> file_;
    std::shared_ptr<StoreLog> log_;
};

// Storage running, and one streamed file of kUnitSize bytes whose unit has a partial file
// (written through a RecordingStore) and a counting remote source holding the file's bytes.
class StorageUnitFixture : public ::testing::Test {
protected:
    static constexpr int64_t kUnitSize = 100000;  // 7 blocks, the last 1696 bytes

    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        File::ClearFileErrors();
        ASSERT_TRUE(InitializeStorage());
        ASSERT_TRUE(IsStorageRunning());
    }
    void TearDown() override {
        // The unit reference is dropped while storage still runs; log_ keeps the StoreLog readable
        // afterwards.
        unit_.Reset();
        ShutdownStorage();
    }

    // Makes the unit of a file of size bytes under the name, its sources installed.
    StorageUnit& MakeUnit(int64_t size = kUnitSize, const std::string& name = "file.bin") {
        remoteBytes_ = Pattern(static_cast<size_t>(size), 5);
        const std::string path = folder_.Path() + "/" + name;
        identity_ = Inode::GetInode(path);
        unit_ = StorageUnitRef(identity_, false);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns
        // void.
        EXPECT_TRUE(unit_);
        auto file = OpenPartialFile(File::GetStackBelowStreaming(), path.c_str(), size, 1);
        EXPECT_NE(file, nullptr);
        auto store = std::make_unique<RecordingStore>(std::move(file), log_);
        // Taken before the move below, which leaves the unique_ptr empty. From then on store_ and
        // remote_ only observe.
        store_ = store.get();
        auto remote = std::make_unique<CountingSource>(remoteBytes_);
        remote_ = remote.get();
        unit_->SetSources(size, std::move(store), std::move(remote));
        return *unit_.Get();
    }

    // Writes the blocks [first, last] straight into the partial file, as if fetched before.
    void MakePresent(int32_t first, int32_t last) {
        const int64_t begin = int64_t{first} * 16384;
        // The last block may be short: for block 6 of a 100000-byte file, begin is 98304 and end
        // is min(114688, 100000), giving 1696 bytes.
        const int64_t end = std::min<int64_t>(int64_t{last + 1} * 16384, unit_->size);
        // Goes through File(), so these blocks do not show up in the log, and they match what the
        // remote source would serve.
        ASSERT_TRUE(store_->File().WriteBlocks(remoteBytes_.data() + begin, begin,
                                               static_cast<uint32_t>(end - begin)));
    }

    std::string StoredBytes(int64_t offset, int64_t length) {
        std::string out(static_cast<size_t>(length), '\0');
        EXPECT_TRUE(store_->File().Read(out.data(), offset, length));
        return out;
    }

    // Declared first and so destroyed last, after the unit reference that may still need the files
    // in it.
    tests::TempFolder folder_{"vastmoor-units"};
    std::shared_ptr<StoreLog> log_ = std::make_shared<StoreLog>();
    std::string remoteBytes_;
    int32_t identity_ = 0;
    StorageUnitRef unit_;
    RecordingStore* store_ = nullptr;
    CountingSource* remote_ = nullptr;
};

}  // namespace Quillmar::Storage::Testing
