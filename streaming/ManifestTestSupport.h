#pragma once
// Test code only: the messages of the calling thread's error chain, a generator and clock that
// tests drive, and the requests a download server logged.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file/FileError.h"
#include "streaming/Manifest.h"

namespace Quillmar::Streaming::Testing {

struct Message {
    std::string text;
    int32_t code;
    int32_t source;
};

// Oldest first.
inline std::vector<Message> Messages() {
    std::vector<Message> messages;
    const File::FileErrorState* state = File::GetFileErrorState();
    for (const File::ErrorChainNode* node = state ? state->head : nullptr; node; node = node->next) {
        messages.insert(messages.begin(), Message{node->raw, node->code, node->source});
    }
    return messages;
}

// The lines of a download server's access log that begin with start, once there are at least
// count (nginx writes a line once a request has ended, which may be after the client has its
// answer); whatever there is after 30 s.
inline std::vector<std::string> AccessLogLines(const std::string& log, const std::string& start,
                                               size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> lines;
    for (;;) {
        lines.clear();
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(start, 0) == 0) lines.push_back(line);
        }
        if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline int CountMessages(const std::string& part) {
    int count = 0;
    for (const Message& message : Messages()) count += message.text.find(part) != std::string::npos;
    return count;
}

// Answers from a list, then repeats its last answer; records what it was asked.
class ScriptedRandom : public ManifestRandomNumberGenerator {
public:
    explicit ScriptedRandom(std::vector<int64_t> answers) : answers_(std::move(answers)) {}
    int64_t Random(int64_t n) override {
        std::lock_guard<std::mutex> lock(lock_);
        asked_.push_back(n);
        const size_t at = std::min(next_++, answers_.size() - 1);
        return answers_[at];
    }
    std::vector<int64_t> Asked() {
        std::lock_guard<std::mutex> lock(lock_);
        return asked_;
    }

private:
    std::mutex lock_;
    std::vector<int64_t> answers_;
    std::vector<int64_t> asked_;
    size_t next_ = 0;
};

// A fixed time, and waits that return at once, each recorded with the download time-out in
// force when it began.
class RecordingClock : public ManifestClock {
public:
    struct WaitRecord {
        uint32_t milliseconds;
        uint32_t timeout;
    };

    RecordingClock(Time::Timestamp now, const ManifestInfo* info) : now_(now), info_(info) {}
    Time::Timestamp Now() override { return now_; }
    bool Wait(Lock::EventHandle, uint32_t milliseconds) override {
        waits_.push_back({milliseconds, info_ ? info_->DownloadTimeout() : 0});
        return false;
    }
    const std::vector<WaitRecord>& Waits() const { return waits_; }

private:
    Time::Timestamp now_;
    const ManifestInfo* info_;
    std::vector<WaitRecord> waits_;
};

}  // namespace Quillmar::Streaming::Testing
