#include "agent/GameListMessage.h"

#include "agent/AgentManager.h"
#include "agent/InstallModel.h"
#include "json/Lookup.h"

namespace Agent {

void GameListMessage::OnResult(int /*status*/, const json::Object& reply) {
    uids_.clear();
    for (const json::Object::Member& member : reply) {
        // "client" stands for the desktop application, which is no game of the list.
        if (member.name == "client" || !member.element.Is<json::Object>()) continue;
        std::string link;
        if (!json::TryGetString(member.element.ConstCast<json::Object>(), "link", link)) continue;
        uids_.push_back(member.name);
        Scoped<GameResource> resource;
        manager_.GetGameResource(resource, member.name);
        if (resource && resource->Path() != link) resource->SetPath(link);
    }
    SetState(kMessageNotify);
}

}  // namespace Agent
