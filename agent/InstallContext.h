#pragma once
#include <string>

#include "agent/AgentEnums.h"
#include "agent/AgentTypes.h"
#include "agent/Scoped.h"

namespace Agent {

// The application's side of one install that needs the user's input. The manager files it
// under Uid(), calls OnRegistered and then starts the install with Field2 to Field5 and
// GetInstallType; the other calls come on the "Policy Handler Thread". Every slot has a
// default (empty texts, a download, nothing done), so an implementation overrides what it has.
class InstallContext {
public:
    virtual ~InstallContext() = default;

    // The uid under which the context is filed.
    virtual const std::string& Uid() const { return Empty(); }
    // The install's instructions patch URL.
    virtual const std::string& Field2() const { return Empty(); }
    // The instructions product.
    virtual const std::string& Field3() const { return Empty(); }
    // The dataset entry.
    virtual const std::string& Field4() const { return Empty(); }
    // A spare text, kept with the operation and sent nowhere.
    virtual const std::string& Field5() const { return Empty(); }
    // Not InstallType(): that name is the enumeration's.
    virtual InstallType GetInstallType() const { return kInstallDownload; }

    // The context has been filed.
    virtual void OnRegistered() {}
    // The agent asks for the install form to be filled in.
    virtual void OnInstallForm(const Scoped<InstallForm>& /*form*/) {}
    // The install went back to its start without a form.
    virtual void OnInstallReset() {}
    // The agent accepted the posted form.
    virtual void OnInstallFormAccepted() {}

private:
    static const std::string& Empty() {
        static const std::string empty;
        return empty;
    }
};

}  // namespace Agent
