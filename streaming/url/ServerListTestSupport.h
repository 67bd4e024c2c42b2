#pragma once
// Test code only: a server list held for a scope and name lookups answered from a table.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/lock/Event.h"
#include "streaming/url/Dns.h"
#include "streaming/url/ServerList.h"

namespace Quillmar::URL {

// Answers lookups from a table for the scope; names not in it fail.
class ScopedResolver {
public:
    explicit ScopedResolver(std::map<std::string, std::vector<std::string>> table)
        : table_(std::move(table)) {
        previous_ = SetHostResolver([this](const std::string& host, std::vector<std::string>* out) {
            asked_.push_back(host);
            const auto found = table_.find(host);
            if (found == table_.end()) return false;
            *out = found->second;
            return true;
        });
    }
    ~ScopedResolver() { SetHostResolver(std::move(previous_)); }
    ScopedResolver(const ScopedResolver&) = delete;
    ScopedResolver& operator=(const ScopedResolver&) = delete;
    const std::vector<std::string>& Asked() const { return asked_; }

private:
    std::map<std::string, std::vector<std::string>> table_;
    std::vector<std::string> asked_;
    HostResolver previous_;
};

// A list held for the scope of a test. Its end is signalled when the last reference goes, so
// a test can wait for the requests it abandoned to let go of it.
class ObservedList : public ServerList {
public:
    explicit ObservedList(Lock::EventHandle gone) : gone_(gone) {}
    ~ObservedList() override { Lock::SignalEvent(gone_); }

private:
    Lock::EventHandle gone_;
};

struct HeldList {
    HeldList() : gone(Lock::CreateAutoResetEvent()), list(new ObservedList(gone)) {
        list->AddRef();
    }
    // Waits for the list to be deleted; false when it was not within the time.
    bool ReleaseAndWait(uint32_t timeoutMs) {
        ServerList* held = std::exchange(list, nullptr);
        if (held == nullptr) return true;
        held->Release();
        return Lock::WaitEvent(gone, timeoutMs);
    }
    // A list that outlives the wait keeps its event: it signals it when it goes.
    ~HeldList() {
        if (ReleaseAndWait(60000)) Lock::CloseEvent(gone);
    }
    HeldList(const HeldList&) = delete;
    HeldList& operator=(const HeldList&) = delete;
    ServerList* operator->() const { return list; }
    Lock::EventHandle gone;
    ServerList* list;
};

}  // namespace Quillmar::URL
