#pragma once
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analytics/AnalyticsSettings.h"
#include "analytics/Fields.h"
#include "bootstrapperbenchmark.pb.h"
#include "bootstrappererror.pb.h"
#include "bootstrappersession.pb.h"
#include "installreport.pb.h"
#include "selfPatch.pb.h"

namespace vlx::analytics {

class RequestProcessor;
class ProtobufSinkDispatcher;

// One destination's view of an event. A sink keeps the fields whose name and kind it knows and
// ignores every other; Send turns what it kept into at most one queued request. A sink belongs
// to the thread running its event. The base ignores everything.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void SetOptions(const SinkOptions& options);
    virtual void SetMessageType(const std::string& name);
    virtual void AddInt32Field(const Int32Field& field);
    virtual void AddUInt64Field(const UInt64Field& field);
    virtual void AddBoolField(const BoolField& field);
    virtual void AddStringField(const StringField& field);
    virtual void AddCustomVariables(const CustomVariables& field);
    virtual void SetSessionInfo(const SessionInfo& info);
    virtual void Send(RequestProcessor& processor);
    // This sink as a message sink, or null: SinkBI selects only those.
    virtual ProtobufSinkDispatcher* AsMessageSink() { return nullptr; }
};

using SinkFactory = std::function<std::shared_ptr<Sink>()>;

// Makes sinks by name. Filled while the root is built and only read afterwards, so concurrent
// Create calls need no lock.
class SinkRegistry {
public:
    SinkRegistry();
    // A name already present keeps its first factory.
    void Register(const std::string& name, SinkFactory factory);
    // Empty for an unknown name.
    std::shared_ptr<Sink> Create(const std::string& name) const;
    // One new sink from every factory, in the map's iteration order.
    std::vector<std::shared_ptr<Sink>> CreateAll() const;

private:
    std::unordered_map<std::string, SinkFactory> factories_;
};

// The base of the five message sinks: the send path they share.
class ProtobufSinkDispatcher : public Sink {
public:
    explicit ProtobufSinkDispatcher(std::string submitUrl) : submitUrl_(std::move(submitUrl)) {}

    // Posts the message to the submit URL through the processor's queue. Does not test the
    // enabled option; SinkBI does. A message that cannot be serialised is dropped silently.
    void Send(RequestProcessor& processor) override;
    ProtobufSinkDispatcher* AsMessageSink() override { return this; }

    virtual bool IsInitialized() const = 0;
    // Writes the encoded message; *size is its encoded size whether or not writing succeeds.
    virtual bool SerializeTo(std::ostream& out, size_t* size) const = 0;
    // Replaces *bytes with the encoded message.
    virtual bool SerializeToString(std::string* bytes) const = 0;
    // "VEMO.BI." and the message name.
    virtual std::string GetMessageTypeName() const = 0;
    virtual std::string GetDebugString() const = 0;
    virtual bool HandlesResponse() const = 0;
    virtual bool LogsPacket() const = 0;

    const std::string& SubmitUrl() const { return submitUrl_; }

private:
    std::string submitUrl_;
};

// Routing of a field into a telemetry message: the field of the schema with the same name and a
// type of the same kind receives the value. Field 1 (the session id) comes only from the
// session record. The install report's agent versions stay absent for -1 ("unknown").
class MessageRouting {
public:
    // The schema's fields by name and its reflection, looked up once: a report routes about
    // ten fields, each through the descriptor pool otherwise.
    explicit MessageRouting(const google::protobuf::Message& prototype);

    // The message must be of the prototype's type.
    void Set(google::protobuf::Message& message, const Int32Field& field) const;
    void Set(google::protobuf::Message& message, const UInt64Field& field) const;
    void Set(google::protobuf::Message& message, const BoolField& field) const;
    void Set(google::protobuf::Message& message, const StringField& field) const;

private:
    const google::protobuf::FieldDescriptor* Find(
        const std::string& name, google::protobuf::FieldDescriptor::CppType kind) const;

    const google::protobuf::Descriptor* message_;
    const google::protobuf::Reflection* reflection_;
    bool keepsUnknownInt32_;
    std::vector<std::pair<std::string, const google::protobuf::FieldDescriptor*>> fields_;
};

// Writes the encoded message; *size is its encoded size whether or not writing succeeds.
bool SerializeMessage(const google::protobuf::Message& message, std::ostream& out, size_t* size);

// The sink of one telemetry message T. The message starts empty, so a request carries only the
// fields of its own event.
template <typename T>
class ProtobufSink final : public ProtobufSinkDispatcher {
public:
    using ProtobufSinkDispatcher::ProtobufSinkDispatcher;

    void SetOptions(const SinkOptions& options) override { options_ = options; }
    void SetSessionInfo(const SessionInfo& info) override { message_.set_session_id(info.sessionId); }
    void AddInt32Field(const Int32Field& field) override { Routing().Set(message_, field); }
    void AddUInt64Field(const UInt64Field& field) override { Routing().Set(message_, field); }
    void AddBoolField(const BoolField& field) override { Routing().Set(message_, field); }
    void AddStringField(const StringField& field) override { Routing().Set(message_, field); }

    bool IsInitialized() const override { return message_.IsInitialized(); }
    bool SerializeTo(std::ostream& out, size_t* size) const override {
        return SerializeMessage(message_, out, size);
    }
    bool SerializeToString(std::string* bytes) const override {
        return message_.SerializeToString(bytes);
    }
    std::string GetMessageTypeName() const override { return T::descriptor()->full_name(); }
    std::string GetDebugString() const override { return message_.DebugString(); }
    bool HandlesResponse() const override { return options_.handleResponse != 0; }
    bool LogsPacket() const override { return options_.logPacket != 0; }

    const T& Message() const { return message_; }

private:
    // Never destroyed: a report during static destruction still routes its fields.
    static const MessageRouting& Routing() {
        static const MessageRouting& routing = *new MessageRouting(T::default_instance());
        return routing;
    }

    T message_;
    SinkOptions options_;
};

using SelfPatchSink = ProtobufSink<VEMO::BI::BootstrapperSelfPatch>;
using InstallReportSink = ProtobufSink<VEMO::BI::BootstrapperInstallReport>;
using SessionSink = ProtobufSink<VEMO::BI::BootstrapperSession>;
using ErrorSink = ProtobufSink<VEMO::BI::BootstrapperError>;
using BenchmarkSink = ProtobufSink<VEMO::BI::BootstrapperBenchmark>;

// Registers "BootstrapperSelfPatch", "BootstrapperInstallReport", "BootstrapperSession",
// "BootstrapperError" and "BootstrapperBenchmark", in that order, each making a fresh message
// sink on the submit URL.
void RegisterProtobufSinks(const std::string& submitUrl, SinkRegistry& messageTypes);

// The telemetry sink "BI": the event's message type selects a fresh message sink from the
// registry, and every field goes to it. Fields before the message type are lost.
class SinkBI final : public Sink {
public:
    explicit SinkBI(std::shared_ptr<const SinkRegistry> messageTypes, SinkOptions options = {})
        : messageTypes_(std::move(messageTypes)), options_(options) {}

    void SetOptions(const SinkOptions& options) override { options_ = options; }
    void SetMessageType(const std::string& name) override;
    void AddInt32Field(const Int32Field& field) override;
    void AddUInt64Field(const UInt64Field& field) override;
    void AddBoolField(const BoolField& field) override;
    void AddStringField(const StringField& field) override;
    void SetSessionInfo(const SessionInfo& info) override;
    // Sends only when enabled and a message type was selected.
    void Send(RequestProcessor& processor) override;

    // The selected message sink, if any.
    const std::shared_ptr<ProtobufSinkDispatcher>& Selected() const { return selected_; }

private:
    std::shared_ptr<const SinkRegistry> messageTypes_;
    std::shared_ptr<ProtobufSinkDispatcher> selected_;
    SinkOptions options_;
};

// The web-analytics sink "GA": collects a page view or an event and sends it as one beacon
// (Beacon.cpp). Sends nothing before a run has started (session id still the not-set marker).
// The beacon host (with ":port" when not 80) and the domain hash default to the build's.
class SinkGA final : public Sink {
public:
    SinkGA(std::string accountId, std::string cookieDomain, std::string pagePrefix,
           std::string beaconHost = DefaultAnalyticsSettings().beaconHost,
           std::string domainHash = DefaultAnalyticsSettings().domainHash)
        : accountId_(std::move(accountId)),
          cookieDomain_(std::move(cookieDomain)),
          pagePrefix_(std::move(pagePrefix)),
          beaconHost_(std::move(beaconHost)),
          domainHash_(std::move(domainHash)) {}

    void SetOptions(const SinkOptions& options) override { options_ = options; }
    void AddStringField(const StringField& field) override;
    void AddInt32Field(const Int32Field& field) override;
    void AddCustomVariables(const CustomVariables& field) override;
    void SetSessionInfo(const SessionInfo& info) override { session_ = info; }
    void Send(RequestProcessor& processor) override;

private:
    std::string accountId_;
    std::string cookieDomain_;
    std::string pagePrefix_;
    std::string beaconHost_;
    std::string domainHash_;
    std::string pageview_;
    std::string category_;
    std::string action_;
    std::string label_;
    std::vector<CustomVariable> customVariables_;
    int32_t value_ = -1;  // -1: no value
    SessionInfo session_;
    SinkOptions options_;
};

}  // namespace vlx::analytics
