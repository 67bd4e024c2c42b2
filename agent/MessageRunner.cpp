/*
 * Carries a message to the agent and back as a state machine. RunAgentMessage repeats
 * StepAgentMessage, which does the work of the message's current state and moves it on: reset,
 * build, send, parse, check, notify, done. Request, reply and document are kept in the runner
 * between steps, so a runner carries one message at a time. A failed send or a 401 leads back to
 * build, after a growing pause, until a send gets through or another thread calls Stop. An agent
 * that cannot be reached ends the run with an exception, which RunAgentMessage turns into an error
 * event.
 */
#include "agent/MessageRunner.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "agent/AgentErrorData.h"
#include "agent/AgentErrors.h"
#include "agent/AgentEvents.h"
#include "agent/AgentExceptions.h"
#include "agent/AgentServer.h"
#include "applog/EntryStream.h"
#include "base/file/File.h"
#include "json/Lookup.h"
#include "json/Reader.h"

namespace Agent {
namespace {

void ReportError(AgentEvents* events, const AgentErrorData& error) {
    if (events != nullptr) events->OnAgentError(error);
}

// Where a completed send goes by its status; 401 is the caller's.
void ApplyStatus(BaseMessage& message, MessageRunner& runner, int status) {
    // 204 and 299 are successes whose bodies are parsed; 300 and 500 reach the last branch and
    // fail without an error event.
    if (status >= 200 && status <= 299) {
        message.SetState(kMessageParse);
    } else if (status == 404) {
        // No state is set here, so OnNotFound has to move the message on; left in the send state,
        // it would be sent again.
        message.OnNotFound();
    } else if (status == 400 || status == 405) {
        // Asked anew at each 400 or 405, so the message has to limit its own retries. These come
        // without a pause, since an answered send clears the failure count.
        if (message.RetryBadRequest()) {
            message.SetState(kMessageBuild);
            return;
        }
        VEMO_LOG(vemo::log::kMainSource, vemo::log::kWarning)
            << "Agent refused " << message.Path() << " with HTTP " << status;
        AgentErrorData error;
        error.target = kAgentTarget;
        error.code = AgentErrors::kRequestRefused;
        ReportError(runner.Events(), error);
        message.SetState(kMessageDone);
    } else {
        message.SetState(kMessageFailed);
    }
}

}  // namespace

uint32_t ReconnectPauseMs(uint32_t failuresInRow, const MessagePauses& pauses) {
    if (failuresInRow < 2) return 0;
    uint64_t pause = pauses.firstMs;
    // With 100 and 2000, six failures give 100 doubled four times, 1600; seven would give 3200 and
    // are cut to 2000. The sum is in 64 bits, so that doubling a value just below a large limit
    // does not wrap.
    for (uint32_t n = 2; n < failuresInRow && pause < pauses.longestMs; ++n) pause *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(pause, pauses.longestMs));
}

bool ReadReplyDocument(std::string_view body, json::Object& document) {
    // Leaves document as it was, so the caller has to pass an empty one; the parse step clears the
    // shared document for this reason.
    if (body.empty()) return true;
    try {
        json::Reader::Read(document, body);
        return true;
    } catch (const json::Exception&) {
        return false;
    }
}

void CheckReply(BaseMessage& message, AgentEvents* events, int status,
                const json::Object& document) {
    int code = 0;
    // An error given as text is not an integer, and 805 or 3004 is outside the ranges, so such
    // replies count as results.
    if (json::TryGetInt(document, "error", code) && AgentErrors::IsAgentErrorReply(code)) {
        message.OnAgentError(events, document);
        message.SetState(kMessageDone);
    } else {
        message.OnResult(status, document);
    }
}

AgentErrorData LaunchErrorData(const std::string& agentPath) {
    AgentErrorData error;
    error.target = kAgentTarget;
    error.code = Quillmar::File::GetType(agentPath.c_str()) == Quillmar::File::kFileMissing
                     ? AgentErrors::kNoAgentExecutable
                     : AgentErrors::kAgentNotAnswering;
    error.details["filename"] = agentPath;
    return error;
}

MessageRunner::MessageRunner(Scoped<AgentServer> server, AgentEvents* events, MessagePauses pauses)
    : server_(std::move(server)),
      events_(events),
      pauses_(pauses),
      wake_(Quillmar::Lock::CreateAutoResetEvent()) {}

MessageRunner::~MessageRunner() {
    Quillmar::Lock::CloseEvent(wake_);
}

void MessageRunner::Stop() {
    // Set before the cancel and the signal. A thread woken by either looks at the flag next, and
    // if it were still unset would take the cancelled send for a failure and reconnect.
    stopped_.store(true, std::memory_order_release);
    control_.Cancel();
    Quillmar::Lock::SignalEvent(wake_);
}

bool MessageRunner::Reconnect() {
    // Done first, so that EnsureAgent connects anew and does not keep the connection whose send
    // failed or whose authorization was refused.
    server_->SetConnected(false);
    // Held at the maximum, since wrapping to 0 would drop the pause.
    if (failuresInRow_ < UINT32_MAX) ++failuresInRow_;
    const uint32_t pause = ReconnectPauseMs(failuresInRow_, pauses_);
    // A stop signals the event, so the pause never outlasts it.
    if (pause > 0 && wake_ != nullptr) Quillmar::Lock::WaitEvent(wake_, pause);
    if (Stopped()) return false;
    server_->EnsureAgent();
    return true;
}

bool StepAgentMessage(BaseMessage& message, MessageRunner& runner) {
    if (runner.Stopped()) return true;
    switch (message.State()) {
        case kMessageReset:
            message.Begin();
            return false;

        case kMessageBuild:
            runner.request_ = AgentRequest();
            message.BuildRequest(runner.request_);
            runner.server_->PrepareRequest(runner.request_);
            // Ties the send to the control that Stop cancels. BuildRequest starts from a fresh
            // record, so this has to be set again for each request.
            runner.request_.control = &runner.control_;
            message.SetState(kMessageSend);
            return false;

        case kMessageSend: {
            runner.reply_.Reset();
            const int sent = SendAgentRequest(runner.request_, runner.reply_);
            // A stop cancels the send: that is no failure of the agent's.
            if (runner.Stopped()) return true;
            if (sent == 1 && runner.reply_.status != 401) {
                // Any answer but a 401 ends the row of failures, even a 500.
                runner.failuresInRow_ = 0;
                ApplyStatus(message, runner, runner.reply_.status);
                return false;
            }
            if (sent != 1) runner.server_->LogTransportChange();
            // 401: the agent wants a new authorization, which its status gives.
            if (!runner.Reconnect()) return true;
            message.SetState(kMessageBuild);
            return false;
        }

        case kMessageParse:
            runner.document_ = json::Object();
            message.SetState(ReadReplyDocument(runner.reply_.body, runner.document_)
                                 ? kMessageCheck
                                 : kMessageFailed);
            return false;

        case kMessageCheck:
            CheckReply(message, runner.events_, runner.reply_.status, runner.document_);
            return false;

        case kMessageNotify:
            if (message.NotifyKind() == kNotifyGamesList) {
                if (runner.events_ != nullptr) runner.events_->OnGamesList(message.GamesList());
            } else if (message.NotifyKind() == kNotifyMessage) {
                message.Notify(runner.events_);
            }
            message.SetState(kMessageDone);
            return false;

        case kMessageDone:
            if (message.IsDone()) message.OnFinished();
            return true;

        case kMessageFailed:
        default:
            // A failed message still passes through done and gets OnFinished. A state without a
            // case of its own ends the same way, so the loop cannot spin on it.
            message.SetState(kMessageDone);
            return false;
    }
}

void RunAgentMessage(const Scoped<BaseMessage>& held, MessageRunner& runner) {
    // held refers to the caller's variable, which may be changed during the run; this copy keeps
    // the message alive.
    const Scoped<BaseMessage> message = held;
    if (!message) return;
    runner.StartRun();
    try {
        while (!StepAgentMessage(*message, runner)) {
        }
    } catch (const AgentLaunchException& failure) {
        // A connection given up because the client is stopping is no error to report.
        if (runner.Stopped()) return;
        const std::string& path = failure.Path();
        VEMO_LOG(vemo::log::kMainSource, vemo::log::kError)
            << "Agent not reachable for " << message->Path() << ": '" << path << "'";
        ReportError(runner.Events(), LaunchErrorData(path));
        // OnLaunchError comes first because it settles the state: a message that it does not leave
        // done gets no OnFinished.
        if (message->OnLaunchError()) message->Notify(runner.Events());
        // A message that settles as done (a simple request) reports its end like any run.
        if (message->IsDone()) message->OnFinished();
    }
}

}  // namespace Agent
