/*
 * Collects the fields of one event in its sinks and sends them when the event is destroyed. The
 * streaming operators all go through ToEverySink, which first makes the default sinks if they are
 * still owed. Fields are not kept for later, so a sink added by SetSinkType misses what was
 * streamed before it; sink types have to be named first.
 */
#include "analytics/EventLogger.h"

#include "analytics/AnalyticsManager.h"
#include "analytics/Sink.h"
#include "analytics/LogLine.h"

namespace vlx::analytics {

// The default sinks are made only when something reaches them: an event that names its sink
// types first would otherwise make them, send them empty (which sends nothing) and drop them.
EventLogger::EventLogger() : defaultsPending_(GetAnalyticsInstance() != nullptr) {}

void EventLogger::MakeDefaultSinks() {
    if (!defaultsPending_) return;
    // Cleared before the sinks are made, so this is attempted once even if the instance is gone.
    defaultsPending_ = false;
    if (AnalyticsInstance* instance = GetAnalyticsInstance()) {
        sinks_ = instance->sinkTypes->CreateAll();
    }
}

EventLogger::~EventLogger() {
    // An event that received no field still owes its default sinks here.
    MakeDefaultSinks();
    if (AnalyticsInstance* instance = GetAnalyticsInstance()) {
        for (const std::shared_ptr<Sink>& sink : sinks_) sink->Send(*instance->processor);
    }
}

EventLogger& EventLogger::SetSinkType(const std::string& type) {
    AnalyticsInstance* instance = GetAnalyticsInstance();
    if (!instance) return *this;
    // Created before the defaults are touched, so an unknown type leaves the event as it was.
    std::shared_ptr<Sink> sink = instance->sinkTypes->Create(type);
    if (!sink) {
        WriteLogLine(vemo::log::kAnalyticsSource, vemo::log::kError,
                     {"Unable to set sink type on logger, sink type unknown. type=", type});
        return *this;
    }
    if (usingDefaultSinks_) {
        defaultsPending_ = false;
        // Defaults exist here only if a field has already reached them; they are sent with what
        // they have. Otherwise the list is empty and they are never made.
        for (const std::shared_ptr<Sink>& old : sinks_) old->Send(*instance->processor);
        sinks_.clear();
        usingDefaultSinks_ = false;
        // Events name one or two sink types.
        sinks_.reserve(2);
    }
    sink->SetOptions(instance->options);
    sinks_.push_back(std::move(sink));
    return *this;
}

template <typename Field>
EventLogger& EventLogger::ToEverySink(void (Sink::*operation)(const Field&), const Field& field) {
    MakeDefaultSinks();
    for (const std::shared_ptr<Sink>& sink : sinks_) (sink.get()->*operation)(field);
    return *this;
}

EventLogger& EventLogger::operator<<(const std::string& messageType) {
    return ToEverySink(&Sink::SetMessageType, messageType);
}

EventLogger& EventLogger::operator<<(const StringField& field) {
    return ToEverySink(&Sink::AddStringField, field);
}

EventLogger& EventLogger::operator<<(const Int32Field& field) {
    return ToEverySink(&Sink::AddInt32Field, field);
}

EventLogger& EventLogger::operator<<(const BoolField& field) {
    return ToEverySink(&Sink::AddBoolField, field);
}

EventLogger& EventLogger::operator<<(const UInt64Field& field) {
    return ToEverySink(&Sink::AddUInt64Field, field);
}

EventLogger& EventLogger::operator<<(const SessionInfo& session) {
    return ToEverySink(&Sink::SetSessionInfo, session);
}

EventLogger& EventLogger::operator<<(const CustomVariables& variables) {
    return ToEverySink(&Sink::AddCustomVariables, variables);
}

}  // namespace vlx::analytics
