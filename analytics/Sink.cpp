/*
 * Turns the fields of one analytics event into a protobuf message and queues it as an HTTP post.
 * SinkBI asks a SinkRegistry for a fresh message sink by type name and forwards fields to it;
 * MessageRouting places each value by name and kind through protobuf reflection. SetMessageType
 * therefore has to come before the fields. ProtobufSinkDispatcher::Send encodes the finished
 * message and queues a job that holds no reference to the sink. SinkGA only stores its fields
 * here.
 */
#include "analytics/Sink.h"

#include <ostream>
#include <utility>

#include "analytics/EventProcessor.h"
#include "analytics/HttpRequest.h"
#include "analytics/LogLine.h"

namespace vlx::analytics {

// Empty bodies let a derived sink override only the kinds it takes: SinkBI leaves custom variables
// to this default, SinkGA leaves bools and 64-bit integers.
void Sink::SetOptions(const SinkOptions&) {}
void Sink::SetMessageType(const std::string&) {}
void Sink::AddInt32Field(const Int32Field&) {}
void Sink::AddUInt64Field(const UInt64Field&) {}
void Sink::AddBoolField(const BoolField&) {}
void Sink::AddStringField(const StringField&) {}
void Sink::AddCustomVariables(const CustomVariables&) {}
void Sink::SetSessionInfo(const SessionInfo&) {}
void Sink::Send(RequestProcessor&) {}

SinkRegistry::SinkRegistry() : factories_(11) {
    factories_.max_load_factor(1.0f);
}

void SinkRegistry::Register(const std::string& name, SinkFactory factory) {
    factories_.emplace(name, std::move(factory));
}

std::shared_ptr<Sink> SinkRegistry::Create(const std::string& name) const {
    auto found = factories_.find(name);
    // Calling an empty std::function would throw, so a name registered without a factory acts like
    // an unknown one.
    if (found == factories_.end() || !found->second) return nullptr;
    return found->second();
}

std::vector<std::shared_ptr<Sink>> SinkRegistry::CreateAll() const {
    std::vector<std::shared_ptr<Sink>> sinks;
    sinks.reserve(factories_.size());
    for (const auto& [name, factory] : factories_) {
        if (factory) sinks.push_back(factory());
    }
    return sinks;
}

using google::protobuf::FieldDescriptor;

// keepsUnknownInt32_ reads message_, so message_ has to stay declared before it in the class.
// Comparing descriptor pointers is enough because a generated type has a single descriptor.
MessageRouting::MessageRouting(const google::protobuf::Message& prototype)
    : message_(prototype.GetDescriptor()),
      reflection_(prototype.GetReflection()),
      keepsUnknownInt32_(message_ != VEMO::BI::BootstrapperInstallReport::descriptor()) {
    for (int i = 0; i < message_->field_count(); ++i) {
        const FieldDescriptor* field = message_->field(i);
        // With field 1 left out of the table, an event field named like it finds no target and
        // cannot overwrite the session id.
        if (field->number() != 1) fields_.emplace_back(field->name(), field);
    }
}

const FieldDescriptor* MessageRouting::Find(const std::string& name,
                                            FieldDescriptor::CppType kind) const {
    for (const auto& [fieldName, field] : fields_) {
        // The first name match settles the search, as names are unique within a message: a string
        // sent for an int32 field yields null, not a conversion.
        if (fieldName == name) return field->cpp_type() == kind ? field : nullptr;
    }
    return nullptr;
}

void MessageRouting::Set(google::protobuf::Message& message, const Int32Field& field) const {
    const FieldDescriptor* target = Find(field.name, FieldDescriptor::CPPTYPE_INT32);
    // A skipped -1 does not clear: in an install report, 24 followed by -1 leaves 24. Other
    // messages store -1 like any value.
    if (target && (field.value != -1 || keepsUnknownInt32_)) {
        reflection_->SetInt32(&message, target, field.value);
    }
}

void MessageRouting::Set(google::protobuf::Message& message, const UInt64Field& field) const {
    if (const FieldDescriptor* target = Find(field.name, FieldDescriptor::CPPTYPE_UINT64)) {
        reflection_->SetUInt64(&message, target, field.value);
    }
}

void MessageRouting::Set(google::protobuf::Message& message, const BoolField& field) const {
    if (const FieldDescriptor* target = Find(field.name, FieldDescriptor::CPPTYPE_BOOL)) {
        reflection_->SetBool(&message, target, field.value);
    }
}

void MessageRouting::Set(google::protobuf::Message& message, const StringField& field) const {
    if (const FieldDescriptor* target = Find(field.name, FieldDescriptor::CPPTYPE_STRING)) {
        reflection_->SetString(&message, target, field.value);
    }
}

bool SerializeMessage(const google::protobuf::Message& message, std::ostream& out, size_t* size) {
    *size = message.ByteSizeLong();
    // Through a string: a stream adaptor would allocate an 8 KiB buffer for every message.
    std::string bytes;
    if (!message.SerializeToString(&bytes)) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

namespace {

template <typename T>
void RegisterMessage(SinkRegistry& registry, const std::string& submitUrl) {
    // The key is the bare name, such as BootstrapperError, without the package. The URL is
    // captured by copy because the factory outlives this call.
    registry.Register(T::descriptor()->name(),
                      [submitUrl] { return std::make_shared<ProtobufSink<T>>(submitUrl); });
}

}  // namespace

void RegisterProtobufSinks(const std::string& submitUrl, SinkRegistry& messageTypes) {
    RegisterMessage<VEMO::BI::BootstrapperSelfPatch>(messageTypes, submitUrl);
    RegisterMessage<VEMO::BI::BootstrapperInstallReport>(messageTypes, submitUrl);
    RegisterMessage<VEMO::BI::BootstrapperSession>(messageTypes, submitUrl);
    RegisterMessage<VEMO::BI::BootstrapperError>(messageTypes, submitUrl);
    RegisterMessage<VEMO::BI::BootstrapperBenchmark>(messageTypes, submitUrl);
}

void ProtobufSinkDispatcher::Send(RequestProcessor& processor) {
    // A message with a required field unset ends here, with no request and no log line.
    if (!IsInitialized()) return;
    std::string body;
    if (!SerializeToString(&body)) return;
    std::shared_ptr<http::Request> request = processor.CreateRequest(submitUrl_, HTTP_POST);
    if (!request) return;
    request->Prepare();
    request->DisableRedirects();
    std::string name = GetMessageTypeName();
    request->AddHeader("ir-exchange", "BIAPI");
    request->AddHeader("irrh-x-proto-message-type", name);
    request->SetBody(body.data(), body.size());
    http::ResponseCallback callback;
    if (HandlesResponse()) {
        // Name and URL are copied because the response may arrive after the sink is gone. A null
        // response is logged as result_code=0.
        callback = [name, url = submitUrl_](const std::shared_ptr<http::Response>& response) {
            const std::string code = std::to_string(response ? response->GetResultCode() : 0);
            WriteLogLine(vemo::log::kAnalyticsSource, vemo::log::kDebug,
                         {"Analytics response received. result_code=", code, ", type=", name,
                          ", url=", url});
        };
    }
    // The job takes over request and callback; request is null in this method from here on.
    processor.QueueJob([request = std::move(request), callback = std::move(callback)] {
        request->Perform(callback);
    });
    // Either line is written once the job is queued, whatever comes of the request. The debug text
    // is built only when the packet is logged.
    if (LogsPacket()) {
        const std::string packet = GetDebugString();
        WriteLogLine(vemo::log::kAnalyticsSource, vemo::log::kDebug,
                     {"Analytics request sent. type=", name, ", packet=", packet});
    } else {
        WriteLogLine(vemo::log::kAnalyticsSource, vemo::log::kDebug,
                     {"Analytics request sent. type=", name});
    }
}

void SinkBI::SetMessageType(const std::string& name) {
    std::shared_ptr<Sink> sink = messageTypes_->Create(name);
    ProtobufSinkDispatcher* messageSink = sink ? sink->AsMessageSink() : nullptr;
    // The aliasing constructor keeps the whole sink alive while pointing at its message-sink part.
    // An unknown name, or a sink that is no message sink, clears the earlier selection, and later
    // fields are then dropped.
    selected_ = messageSink ? std::shared_ptr<ProtobufSinkDispatcher>(std::move(sink), messageSink)
                            : nullptr;
    // Options are handed over only here: a later SinkBI::SetOptions still affects the enabled test
    // in Send, but not the selected sink's packet logging or response handling.
    if (selected_) selected_->SetOptions(options_);
}

void SinkBI::AddInt32Field(const Int32Field& field) {
    if (selected_) selected_->AddInt32Field(field);
}
void SinkBI::AddUInt64Field(const UInt64Field& field) {
    if (selected_) selected_->AddUInt64Field(field);
}
void SinkBI::AddBoolField(const BoolField& field) {
    if (selected_) selected_->AddBoolField(field);
}
void SinkBI::AddStringField(const StringField& field) {
    if (selected_) selected_->AddStringField(field);
}
void SinkBI::SetSessionInfo(const SessionInfo& info) {
    if (selected_) selected_->SetSessionInfo(info);
}

void SinkBI::Send(RequestProcessor& processor) {
    if (options_.enabled && selected_) selected_->Send(processor);
}

void SinkGA::AddStringField(const StringField& field) {
    if (field.name == "pageview") pageview_ = field.value;
    else if (field.name == "category") category_ = field.value;
    else if (field.name == "action") action_ = field.value;
    else if (field.name == "label") label_ = field.value;
}

void SinkGA::AddInt32Field(const Int32Field& field) {
    // -1 also marks "no value", so an event value of -1 looks the same as none.
    if (field.name == "value") value_ = field.value;
}

void SinkGA::AddCustomVariables(const CustomVariables& field) {
    if (field.name == "custom_variables") customVariables_ = field.variables;
}

}  // namespace vlx::analytics
