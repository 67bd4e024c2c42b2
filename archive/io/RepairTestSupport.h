#pragma once
// A streamed storage for repair tests: one disk file is the local copy of a "remote" pristine
// copy. A present bit per byte says which bytes the local copy holds; marking a range remote
// clears its bits, and a read of missing bytes first copies them from the pristine copy into the
// disk file, as a fetch would. Ranges can be made unreadable (a local copy that no longer reads)
// until they are marked remote, or broken for good (a remote that keeps failing).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "archive/StreamedStorage.h"
#include "base/file/File.h"

namespace System_Kelvat::test {

class FakeStreamedStorage {
public:
    static FakeStreamedStorage& Instance() {
        static FakeStreamedStorage storage;
        return storage;
    }

    // Serves path (as the archive library opens it) with the pristine bytes as the remote copy,
    // every byte present. Installs the queries and the read hook.
    void Serve(const std::string& path, std::vector<uint8_t> pristine) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            path_ = path;
            pristine_ = std::move(pristine);
            present_.assign(pristine_.size(), true);
            unreadable_.assign(pristine_.size(), false);
            broken_.assign(pristine_.size(), false);
            fetched_ = 0;
            if (writer_ >= 0) close(writer_);
            // The archive library may hold the file open for reading only.
            writer_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        }
        Quillmar::Kelvat::RegisterStreamedStorageQueries(&kQueries);
        if (!installed_) installed_ = Quillmar::File::PushDefaultProvider(&kProvider);
    }
    void Stop() {
        Quillmar::Kelvat::RegisterStreamedStorageQueries(nullptr);
        if (installed_) Quillmar::File::PopDefaultProvider(&kProvider);
        installed_ = false;
        std::lock_guard<std::mutex> hold(lock_);
        path_.clear();
        if (writer_ >= 0) close(writer_);
        writer_ = -1;
    }

    void MakeUnreadable(uint64_t offset, uint64_t size) { Set(unreadable_, offset, size, true); }
    void Break(uint64_t offset, uint64_t size) { Set(broken_, offset, size, true); }
    bool Present(uint64_t offset, uint64_t size) {
        std::lock_guard<std::mutex> hold(lock_);
        const uint64_t end = std::min<uint64_t>(offset + size, present_.size());
        return std::all_of(present_.begin() + std::min<uint64_t>(offset, end),
                           present_.begin() + end, [](bool b) { return b; });
    }
    // Bytes copied from the remote so far.
    uint64_t Fetched() {
        std::lock_guard<std::mutex> hold(lock_);
        return fetched_;
    }

private:
    FakeStreamedStorage() = default;

    bool Served(const Quillmar::File::StreamRecord* record) {
        return record != nullptr && record->name != nullptr && !path_.empty() &&
               path_ == record->name;
    }
    void Set(std::vector<bool>& bits, uint64_t offset, uint64_t size, bool value) {
        std::lock_guard<std::mutex> hold(lock_);
        const uint64_t end = std::min<uint64_t>(offset + size, bits.size());
        for (uint64_t i = std::min(offset, end); i < end; ++i) bits[i] = value;
    }

    // The fetch of a read: false when a byte of the range cannot be had.
    bool Fetch(uint64_t offset, uint64_t size) {
        std::lock_guard<std::mutex> hold(lock_);
        const uint64_t end = std::min<uint64_t>(offset + size, pristine_.size());
        for (uint64_t i = std::min(offset, end); i < end; ++i) {
            if (broken_[i] || (present_[i] && unreadable_[i])) return false;
        }
        for (uint64_t i = std::min(offset, end); i < end;) {
            if (present_[i]) {
                ++i;
                continue;
            }
            uint64_t run = i;
            while (run < end && !present_[run]) present_[run++] = true;
            const ssize_t length = static_cast<ssize_t>(run - i);
            if (pwrite(writer_, &pristine_[i], length, static_cast<off_t>(i)) != length) {
                return false;
            }
            fetched_ += run - i;
            i = run;
        }
        return true;
    }

    static bool IsStreamed(Quillmar::File::StreamRecord* record) {
        FakeStreamedStorage& self = Instance();
        std::lock_guard<std::mutex> hold(self.lock_);
        return self.Served(record);
    }
    static bool IsLocal(Quillmar::File::StreamRecord* record, int64_t offset, int64_t size) {
        FakeStreamedStorage& self = Instance();
        {
            std::lock_guard<std::mutex> hold(self.lock_);
            if (!self.Served(record)) return true;
        }
        return self.Present(static_cast<uint64_t>(offset), static_cast<uint64_t>(size));
    }
    static bool MarkRemote(Quillmar::File::StreamRecord* record, int64_t offset, int64_t size) {
        FakeStreamedStorage& self = Instance();
        {
            std::lock_guard<std::mutex> hold(self.lock_);
            if (!self.Served(record) || offset < 0 || size < 0) return false;
        }
        self.Set(self.present_, static_cast<uint64_t>(offset), static_cast<uint64_t>(size), false);
        self.Set(self.unreadable_, static_cast<uint64_t>(offset), static_cast<uint64_t>(size),
                 false);
        return true;
    }
    static bool ReadAt(Quillmar::File::FileStackNode* node, Quillmar::File::FileOperation& op) {
        FakeStreamedStorage& self = Instance();
        bool served;
        {
            std::lock_guard<std::mutex> hold(self.lock_);
            served = self.Served(op.record);
        }
        if (served && !self.Fetch(static_cast<uint64_t>(op.offset),
                                  static_cast<uint64_t>(std::max(op.count, 0)))) {
            return false;
        }
        return Quillmar::File::PassOn(node, op);
    }
    static Quillmar::File::FileStackOps MakeProvider() {
        Quillmar::File::FileStackOps table{};
        table.entries[Quillmar::File::kOpReadAt / 4] = &ReadAt;
        return table;
    }

    static constexpr Quillmar::Kelvat::StreamedStorageQueries kQueries{&IsStreamed, &IsLocal,
                                                                       &MarkRemote};
    static inline const Quillmar::File::FileStackOps kProvider = MakeProvider();

    std::mutex lock_;
    std::string path_;
    std::vector<uint8_t> pristine_;
    std::vector<bool> present_;
    std::vector<bool> unreadable_;
    std::vector<bool> broken_;
    uint64_t fetched_ = 0;
    int writer_ = -1;
    bool installed_ = false;
};

}  // namespace System_Kelvat::test
