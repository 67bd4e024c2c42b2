#pragma once
#include <memory>
#include <string>
#include <vector>

#include "analytics/Fields.h"

namespace vlx::analytics {

class Sink;

// One analytics event, on the stack of the call that reports it. Until the first SetSinkType
// it has one sink of every registered type; the first named type replaces those. Each field
// goes to every sink in order; the end sends each sink. Without a published instance the
// event has no sinks and does nothing.
class EventLogger {
public:
    EventLogger();
    // Sends every sink, each queuing at most one request.
    ~EventLogger();
    EventLogger(const EventLogger&) = delete;
    EventLogger& operator=(const EventLogger&) = delete;

    // Adds one new sink of the registered type; an unknown type is logged and changes nothing.
    EventLogger& SetSinkType(const std::string& type);

    // The message-type name.
    EventLogger& operator<<(const std::string& messageType);
    EventLogger& operator<<(const char* messageType) { return *this << std::string(messageType); }
    EventLogger& operator<<(const StringField& field);
    EventLogger& operator<<(const Int32Field& field);
    EventLogger& operator<<(const BoolField& field);
    EventLogger& operator<<(const UInt64Field& field);
    EventLogger& operator<<(const SessionInfo& session);
    EventLogger& operator<<(const CustomVariables& variables);

private:
    // Hands the field to the operation of every sink, in order.
    template <typename Field>
    EventLogger& ToEverySink(void (Sink::*operation)(const Field&), const Field& field);

    // Makes the default sinks if they are still owed.
    void MakeDefaultSinks();

    bool usingDefaultSinks_ = true;
    bool defaultsPending_ = false;
    std::vector<std::shared_ptr<Sink>> sinks_;
};

}  // namespace vlx::analytics
