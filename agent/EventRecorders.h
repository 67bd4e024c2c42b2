/*
 * Turns callbacks into text lines appended to a caller's Log, so a test can compare which calls
 * came, in what order and with which values. Listener lines start with "listener: " and context
 * lines with "context ", the uid and ": ", so both recorders can share one Log and keep their
 * relative order. Neither owns the Log or the optional mutex, so both must outlive the recorders.
 * When several threads are involved, the recorders and whoever reads the Log need the same mutex.
 */
#pragma once
// Test code only. A listener and an install context that write every call they get, with its
// values, into a log of lines.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/AgentListener.h"
#include "agent/InstallContext.h"
#include "agent/InstallModel.h"

namespace Agent::test {

using Log = std::vector<std::string>;

inline std::string Fresh(bool freshInstall) {
    return freshInstall ? "fresh" : "known";
}

// The comma goes in only once joined holds text: {"a", "b"} gives "a,b", and an empty list gives
// "", which leaves the OnGamesList line ending in a space.
inline std::string Join(const std::vector<std::string>& uids) {
    std::string joined;
    for (const std::string& uid : uids) joined += (joined.empty() ? "" : ",") + uid;
    return joined;
}

// Writes every call it gets into the shared log, with the values it was given.
class RecordingListener : public AgentListener {
public:
    // With a lock, every write takes it (for a log read on another thread).
    explicit RecordingListener(Log& log, std::mutex* lock = nullptr) : log_(log), lock_(lock) {}

    void OnInitialGamesReported() override { Write("OnInitialGamesReported"); }
    void OnStatusCode(const std::string& uid, int status) override {
        Write("OnStatusCode " + uid + " " + std::to_string(status));
    }
    // Only target and code reach the line; error.details is left out, so two errors that differ in
    // their details alone log the same text.
    void OnAgentError(const AgentErrorData& error) override {
        Write("OnAgentError " + error.target + " " + std::to_string(error.code));
    }
    void OnAgentErrorCleared(const std::string& uid, int code) override {
        Write("OnAgentErrorCleared " + uid + " " + std::to_string(code));
    }
    void OnInstallFormAccepted(const std::string& uid) override {
        Write("OnInstallFormAccepted " + uid);
    }
    // The holder is dereferenced unchecked, so it must hold a progress record.
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress) override {
        Write("OnProgress " + uid + " " + std::to_string(progress->state));
    }
    void OnOperationStatus(const std::string& uid, AgentOpType type,
                           OperationStatus status) override {
        // Both enums are logged as numbers: uid "a" with type 1 and status 2 gives "listener:
        // OnOperationStatus a 1 2". Renumbering either enum changes the expected lines.
        Write("OnOperationStatus " + uid + " " + std::to_string(type) + " " +
              std::to_string(status));
    }
    void OnGamesList(const std::vector<std::string>& uids) override {
        Write("OnGamesList " + Join(uids));
    }
    void OnGameData(const std::string& uid, const Scoped<GameData>& data) override {
        Write("OnGameData " + uid + " " + data->PolicyName().Text());
    }
    void OnGameEvent(const std::string& uid) override { Write("OnGameEvent " + uid); }
    void OnGameText(const std::string& uid, const std::string& text) override {
        Write("OnGameText " + uid + " " + text);
    }
    void OnProgressStateReached(const std::string& uid, bool freshInstall) override {
        Write("OnProgressStateReached " + uid + " " + Fresh(freshInstall));
    }
    void OnOperationCompleted(const std::string& uid, bool freshInstall) override {
        Write("OnOperationCompleted " + uid + " " + Fresh(freshInstall));
    }
    void OnGameFlag(const std::string& uid, bool freshInstall) override {
        Write("OnGameFlag " + uid + " " + Fresh(freshInstall));
    }
    void OnState1002Entered(const std::string& uid) override { Write("OnState1002Entered " + uid); }
    void OnState1002Left(const std::string& uid) override { Write("OnState1002Left " + uid); }
    void OnBackfillStarted(const std::string& uid) override { Write("OnBackfillStarted " + uid); }
    void OnBackfillCompleted(const std::string& uid) override {
        Write("OnBackfillCompleted " + uid);
    }
    void OnPlayableChanged(const std::string& uid) override { Write("OnPlayableChanged " + uid); }
    void OnDesktopAppCompleted(const std::string& uid, const std::string& version) override {
        Write("OnDesktopAppCompleted " + uid + " " + version);
    }
    void OnBackfillProgress(const std::string& uid,
                            const Scoped<InstallProgressInfo>& progress) override {
        Write("OnBackfillProgress " + uid + " " + std::to_string(progress->state));
    }

private:
    void Write(const std::string& line) {
        // Declared outside the if so that a lock taken there is held through push_back; with no
        // mutex it stays empty and locks nothing.
        std::unique_lock<std::mutex> hold;
        if (lock_ != nullptr) hold = std::unique_lock<std::mutex>(*lock_);
        log_.push_back("listener: " + line);
    }
    Log& log_;
    std::mutex* lock_;
};

// Answers the getters with fixed values and logs the On... callbacks, each of which then runs the
// test's hook.
class RecordingContext : public InstallContext {
public:
    RecordingContext(std::string uid, Log& log, std::mutex* lock = nullptr)
        : uid_(std::move(uid)), log_(log), lock_(lock) {}

    const std::string& Uid() const override { return uid_; }
    const std::string& Field2() const override { return patchUrl_; }
    const std::string& Field4() const override { return entry_; }
    InstallType GetInstallType() const override { return kInstallFromTome; }

    void OnRegistered() override { Write("OnRegistered"); }
    void OnInstallForm(const Scoped<InstallForm>& form) override {
        Write("OnInstallForm " + form->gameDir.defaultDir);
    }
    void OnInstallReset() override { Write("OnInstallReset"); }
    void OnInstallFormAccepted() override { Write("OnInstallFormAccepted"); }

    // Runs inside each of the three callbacks above.
    std::function<void()> during;

private:
    void Write(const std::string& line) {
        {
            // The inner block ends the lock before the hook runs. The mutex is not recursive, so a
            // hook that logs through either recorder on the same mutex would otherwise deadlock.
            std::unique_lock<std::mutex> hold;
            if (lock_ != nullptr) hold = std::unique_lock<std::mutex>(*lock_);
            log_.push_back("context " + uid_ + ": " + line);
        }
        // The line is already in the log here, so whatever the hook logs comes after the callback
        // that triggered it. An empty hook is skipped, since calling an empty std::function
        // throws.
        if (during) during();
    }
    const std::string uid_;
    const std::string patchUrl_ = "http://127.0.0.1:1/patch";
    const std::string entry_ = "enus";
    Log& log_;
    std::mutex* lock_;
};

}  // namespace Agent::test
