/*
 * Runs the loop of the handler thread and the calls that feed it. Each pass first runs the queued
 * calls, then the policies that are due, then sleeps until the next due time or a signal. Other
 * threads reach the runner by queueing a call, while the version and session queries use the
 * server directly on the caller's thread. The stop flag is never cleared, so a manager runs once:
 * Start, then Stop.
 */
#include "agent/AgentManagerImpl.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "agent/AgentExceptions.h"
#include "agent/GameListMessage.h"
#include "agent/SimpleMessage.h"
#include "applog/EntryStream.h"
#include "json/Element.h"
#include "json/Writer.h"

namespace Agent {
namespace {

// Five minutes: 300 seconds of 1000 ms.
constexpr uint32_t kGamesListIntervalMs = 300000;
constexpr uint32_t kRefreshWithinMs = 100;

}  // namespace

// The runner is built from the member server_, because the parameter has been moved from by then;
// this needs server_ to stay declared before runner_.
AgentManagerImpl::AgentManagerImpl(Scoped<AgentServer> server, AgentManagerOptions options)
    : server_(std::move(server)),
      policies_(new PolicyHandler(std::move(options.clock))),
      runner_(std::make_unique<MessageRunner>(server_, this, options.pauses)) {
    // No thread has stored its id yet, so this is queued rather than run and waits for the first
    // pass of RunLoop.
    SetBetaOptIn(true);
}

AgentManagerImpl::~AgentManagerImpl() {
    Stop();
}

// The policy is stored before the thread exists, so the first pass already sees it. After Stop no
// thread is created, and a second Start keeps the running one.
void AgentManagerImpl::Start() {
    if (!GamesListDisabled()) {
        policies_->SetPolicy(kGamesListPolicyName,
                             policies_->NewPolicy(kGamesListIntervalMs, NewGamesListMessage()));
    }
    if (thread_ == nullptr && !Stopping()) {
        if (!Quillmar::Thread::CreateNamedThread(&thread_, &PolicyHandlerThreadEntry, this,
                                                 "Policy Handler Thread")) {
            VEMO_LOG(vemo::log::kBSAgentManagerSource, vemo::log::kError)
                << "Policy Handler Thread could not be started";
            // Left null so that Stop has nothing to join and a later Start can try again.
            thread_ = nullptr;
        }
    }
}

void AgentManagerImpl::Stop() {
    if (thread_ != nullptr) {
        // Set before the signal, so that the woken loop finds it and leaves.
        stop_.store(true, std::memory_order_release);
        policies_->Signal();
        // A request or a connection attempt in progress would otherwise hold the join up.
        runner_->Stop();
        if (server_) server_->CancelConnect();
        Quillmar::Thread::JoinThread(thread_);
        Quillmar::Thread::ReleaseThread(thread_);
        thread_ = nullptr;
    }
    // Also set when no thread ever ran, which keeps a later Start from creating one.
    stop_.store(true, std::memory_order_release);
    if (server_) {
        // Comes after the join because the thread uses both server and runner. Clearing server_
        // makes a second Stop, such as the destructor's, skip this block.
        server_->Shutdown();
        server_ = nullptr;
        runner_.reset();
    }
}

intptr_t AgentManagerImpl::PolicyHandlerThreadEntry(void* manager) {
    static_cast<AgentManagerImpl*>(manager)->RunLoop();
    return 0;
}

// Outside RunLoop the stored id is the default one, which equals no running thread's, so the
// answer is then false for every caller.
bool AgentManagerImpl::IsOnHandlerThread() const {
    return threadId_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void AgentManagerImpl::RunLoop() {
    threadId_.store(std::this_thread::get_id(), std::memory_order_release);
    std::deque<Call> calls;
    while (!Stopping()) {
        // Takes the waiting calls as one batch; a call posted while the batch runs waits for the
        // next pass.
        calls_.Swap(calls);
        for (Call& call : calls) {
            // A stop drops the rest of the batch without running it.
            if (Stopping()) break;
            call();
        }
        // The next Swap must be given an empty deque, not the calls that already ran.
        calls.clear();
        if (Stopping()) break;
        RunDuePolicies();
        if (Stopping()) break;
        policies_->Wait(policies_->WaitMs());
    }
    threadId_.store(std::thread::id(), std::memory_order_release);
}

void AgentManagerImpl::RunDuePolicies() {
    std::vector<Scoped<Policy>> due;
    policies_->CollectDuePolicies(due);
    if (due.empty()) return;
    // Earliest due time first; the name order stands among equal ones.
    std::vector<std::pair<uint64_t, Scoped<Policy>>> order;
    order.reserve(due.size());
    // Due times are read once, before any message runs, so the sort works on fixed values. With a
    // due at 500, b at 300 and c at 500, the order becomes b, a, c.
    for (Scoped<Policy>& policy : due) order.emplace_back(policies_->DueTime(policy), policy);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [dueTime, policy] : order) {
        if (Stopping()) return;
        RunAgentMessage(policy->message, *runner_);
        policies_->FinishRun(policy);
    }
}

void AgentManagerImpl::PostToHandlerThread(Call call) {
    // Pushed before the signal, so that the woken thread finds the call.
    calls_.Push(std::move(call));
    policies_->Signal();
}

// On the thread the body overtakes calls still in the queue; from elsewhere it takes its place
// behind them.
void AgentManagerImpl::RunOnHandlerThread(Call body) {
    if (IsOnHandlerThread()) {
        body();
    } else {
        PostToHandlerThread(std::move(body));
    }
}

void AgentManagerImpl::RefreshGames() {
    RunOnHandlerThread([this] {
        const Scoped<Policy> policy = policies_->Lookup(kGamesListPolicyName);
        // The lookup finds nothing when Start stored no games-list policy, and the refresh then
        // does nothing. A false result means the policy was made due, and the signal keeps the
        // loop from sleeping past it.
        if (policy && !policies_->TriggerUnlessRecent(policy, kRefreshWithinMs)) {
            policies_->Signal();
        }
    });
}

void AgentManagerImpl::PostToAgent(const std::string& path, const std::string& body,
                                   std::function<void(int result)> completion) {
    RunOnHandlerThread([this, path, body, completion = std::move(completion)] {
        // Checked when the call runs, not when it is posted, since Stop resets the runner.
        if (!runner_) return;
        const Scoped<BaseMessage> message(
            new SimpleMessage(body.empty() ? "GET" : "POST", path, body, completion));
        RunAgentMessage(message, *runner_);
    });
}

// The first request that succeeds sets the flag, whichever value it carried, and later calls
// return at once. After a failure the flag stays clear, so another call sends again.
void AgentManagerImpl::SetBetaOptIn(bool optIn) {
    if (BetaOptedIn()) return;
    json::Object request;
    request["opt_in_feedback"] = json::Boolean(optIn);
    std::string body;
    json::Writer(body).WriteObject(request);
    PostToAgent("/agent", body, [this](int result) {
        if (result == 0) {
            VEMO_LOG(vemo::log::kBSAgentManagerSource, vemo::log::kInfo)
                << "Agent opted into beta successfully";
            betaOptedIn_.exchange(true, std::memory_order_acq_rel);
        } else {
            VEMO_LOG(vemo::log::kBSAgentManagerSource, vemo::log::kError)
                << "Agent beta optin failed: " << result;
        }
    });
}

std::string& AgentManagerImpl::GetAgentVersion(std::string& version) {
    version.clear();
    if (!server_) return version;
    try {
        // Marking the server unconnected makes EnsureAgent ask the agent again instead of relying
        // on the earlier connection. A launch failure becomes an OnAgentError, and the version the
        // server holds is still returned.
        server_->SetConnected(false);
        server_->EnsureAgent();
    } catch (const AgentLaunchException& failure) {
        OnAgentError(LaunchErrorData(failure.Path()));
    }
    version = server_->GetVersion();
    return version;
}

std::string& AgentManagerImpl::GetAgentSession(std::string& session) {
    session.clear();
    if (!server_) return session;
    try {
        server_->SetConnected(false);
        server_->EnsureAgent();
    } catch (const AgentLaunchException& failure) {
        OnAgentError(LaunchErrorData(failure.Path()));
    }
    session = server_->GetSession();
    return session;
}

std::string& AgentManagerImpl::GetAgentUserId(std::string& userId) {
    userId = server_ ? server_->GetUserId() : std::string();
    return userId;
}

void AgentManagerImpl::TrackInitialGames(const std::vector<std::string>& uids) {
    if (initialTracked_) return;
    for (const std::string& uid : uids) {
        // emplace keeps a true that MarkGameReported stored before the list came.
        if (!IsDesktopAppOrClientUid(uid)) initialGames_.emplace(uid, false);
    }
    initialTracked_ = true;
}

void AgentManagerImpl::CheckInitialGamesReported() {
    if (!initialTracked_ || initialAllReported_) return;
    // all_of is true for an empty map, so a first list holding just velmora counts as reported at
    // once.
    initialAllReported_ = std::all_of(initialGames_.begin(), initialGames_.end(),
                                      [](const auto& game) { return game.second; });
    if (initialAllReported_) {
        Notify([](AgentListener* listener) { listener->OnInitialGamesReported(); });
    }
}

void AgentManagerImpl::MarkGameReported(const std::string& uid) {
    if (IsDesktopAppOrClientUid(uid) || initialAllReported_) return;
    // A game outside the first list is added as true, so it cannot hold the completion back.
    initialGames_[uid] = true;
    if (initialTracked_) CheckInitialGamesReported();
}

Scoped<BaseMessage> AgentManagerImpl::NewGamesListMessage() {
    return Scoped<BaseMessage>(new GameListMessage(*this));
}

// Changes the flag alone: a games-list policy that Start has already stored stays, so call this
// before Start to prevent it.
void AgentManagerImpl::SetGamesListDisabled(bool disabled) {
    gamesListDisabled_.store(disabled, std::memory_order_release);
}

}  // namespace Agent
