#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agent/AgentManager.h"
#include "agent/InstallContext.h"
#include "agent/InstallModel.h"
#include "base/lock/Event.h"
#include "base/time/Time.h"
#include "bootstrap/BootstrapPorts.h"

namespace Bootstrapper {

class AgentWaitState;

// The bootstrapper's side of the desktop application's install: fills in what the agent's form
// leaves open, hands the form to the window when the user must confirm it, and submits the
// request again whenever it changed.
//
// Three threads change the request (the "Bootstrapper" thread, the agent client's thread and
// the window thread). Each takes the context's lock, writes, marks it changed and then signals;
// a submission hands the client a copy made under the lock, never the request itself.
class SimpleInstallContext : public Agent::InstallContext {
public:
    // A tome path that is not empty makes an install from that installer tome.
    SimpleInstallContext(const std::string& tomePath, BootstrapController* controller,
                         Agent::AgentManager* client, std::string uid, std::string patchUrl,
                         std::string productCode, std::string locale, std::string region,
                         std::function<Quillmar::Time::Timestamp()> now);
    ~SimpleInstallContext() override;
    SimpleInstallContext(const SimpleInstallContext&) = delete;
    SimpleInstallContext& operator=(const SimpleInstallContext&) = delete;

    const std::string& Uid() const override { return uid_; }
    const std::string& Field2() const override { return patchUrl_; }
    const std::string& Field3() const override { return productCode_; }
    const std::string& Field4() const override { return locale_; }
    const std::string& Field5() const override { return region_; }
    Agent::InstallType GetInstallType() const override;

    // Agent client's thread.
    void OnInstallForm(const Agent::Scoped<Agent::InstallForm>& form) override;
    void OnInstallFormAccepted() override;

    // Returns when the agent accepted the form, the install completed, the user quit, or an
    // error was seen on a quiet moment. Submits each change; after 5 s of silence submits the
    // request again with finalized false.
    void WaitForConfiguration(AgentWaitState& state);

    // Nothing when the folder is the held one in any letter case.
    void SetGameDir(const std::string& directory);
    // "all" or "none".
    void SetShortcut(bool on);
    // Adds a language not yet in the list; the first becomes the primary one. Submits nothing.
    void AddLanguage(const std::string& language);
    // Marks the request final and to be submitted.
    void Confirm();

    Agent::RequestFields Request() const;

    // Forgets the process's last periodic submission (a new run in the same process).
    static void ForgetLastSubmission();

private:
    void MarkChanged();  // under lock_
    void Submit();

    BootstrapController* const controller_;
    const std::string uid_;
    const std::string patchUrl_;
    const std::string productCode_;
    const std::string locale_;
    const std::string region_;
    bool changed_ = false;   // under lock_
    bool accepted_ = false;  // under lock_
    Agent::RequestFields request_;  // under lock_
    Agent::AgentManager* const client_;
    const std::function<Quillmar::Time::Timestamp()> now_;
    mutable std::mutex lock_;
    Quillmar::Lock::EventHandle event_;
};

}  // namespace Bootstrapper
