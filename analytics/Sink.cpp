#include "analytics/Sink.h"

#include <ostream>
#include <utility>

#include "analytics/EventProcessor.h"
#include "analytics/HttpRequest.h"
#include "analytics/LogLine.h"

namespace vlx::analytics {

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

namespace {

using google::protobuf::FieldDescriptor;

// A schema's fields that routing may fill (all but field 1), looked up by name without the
// descriptor pool's hashing: each report routes about ten fields.
struct RoutingTable {
    const google::protobuf::Descriptor* message = nullptr;
    std::vector<std::pair<std::string, const FieldDescriptor*>> fields;
};

RoutingTable MakeRoutingTable(const google::protobuf::Descriptor* message) {
    RoutingTable table{message, {}};
    for (int i = 0; i < message->field_count(); ++i) {
        const FieldDescriptor* field = message->field(i);
        if (field->number() != 1) table.fields.emplace_back(field->name(), field);
    }
    return table;
}

const RoutingTable* FindRoutingTable(const google::protobuf::Descriptor* message) {
    static const RoutingTable tables[] = {
        MakeRoutingTable(VEMO::BI::BootstrapperSelfPatch::descriptor()),
        MakeRoutingTable(VEMO::BI::BootstrapperInstallReport::descriptor()),
        MakeRoutingTable(VEMO::BI::BootstrapperSession::descriptor()),
        MakeRoutingTable(VEMO::BI::BootstrapperError::descriptor()),
        MakeRoutingTable(VEMO::BI::BootstrapperBenchmark::descriptor()),
    };
    for (const RoutingTable& table : tables) {
        if (table.message == message) return &table;
    }
    return nullptr;
}

// The schema's field of that name when its type is of the given kind and it is not field 1.
const FieldDescriptor* RoutedField(const google::protobuf::Message& message, const std::string& name,
                                   FieldDescriptor::CppType kind) {
    const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
    const FieldDescriptor* field = nullptr;
    if (const RoutingTable* table = FindRoutingTable(descriptor)) {
        for (const auto& [fieldName, known] : table->fields) {
            if (fieldName == name) {
                field = known;
                break;
            }
        }
    } else {
        field = descriptor->FindFieldByName(name);
    }
    if (!field || field->number() == 1 || field->cpp_type() != kind) return nullptr;
    return field;
}

}  // namespace

void SetMessageField(google::protobuf::Message& message, const Int32Field& field) {
    const FieldDescriptor* target = RoutedField(message, field.name, FieldDescriptor::CPPTYPE_INT32);
    if (!target) return;
    if (field.value == -1 &&
        message.GetDescriptor() == VEMO::BI::BootstrapperInstallReport::descriptor()) {
        return;
    }
    message.GetReflection()->SetInt32(&message, target, field.value);
}

void SetMessageField(google::protobuf::Message& message, const UInt64Field& field) {
    if (const FieldDescriptor* target =
            RoutedField(message, field.name, FieldDescriptor::CPPTYPE_UINT64)) {
        message.GetReflection()->SetUInt64(&message, target, field.value);
    }
}

void SetMessageField(google::protobuf::Message& message, const BoolField& field) {
    if (const FieldDescriptor* target =
            RoutedField(message, field.name, FieldDescriptor::CPPTYPE_BOOL)) {
        message.GetReflection()->SetBool(&message, target, field.value);
    }
}

void SetMessageField(google::protobuf::Message& message, const StringField& field) {
    if (const FieldDescriptor* target =
            RoutedField(message, field.name, FieldDescriptor::CPPTYPE_STRING)) {
        message.GetReflection()->SetString(&message, target, field.value);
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
        callback = [name, url = submitUrl_](const std::shared_ptr<http::Response>& response) {
            const std::string code = std::to_string(response ? response->GetResultCode() : 0);
            WriteLogLine(vemo::log::kAnalyticsSource, vemo::log::kDebug,
                         {"Analytics response received. result_code=", code, ", type=", name,
                          ", url=", url});
        };
    }
    processor.QueueJob([request = std::move(request), callback = std::move(callback)] {
        request->Perform(callback);
    });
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
    selected_ = messageSink ? std::shared_ptr<ProtobufSinkDispatcher>(std::move(sink), messageSink)
                            : nullptr;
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
    if (field.name == "value") value_ = field.value;
}

void SinkGA::AddCustomVariables(const CustomVariables& field) {
    if (field.name == "custom_variables") customVariables_ = field.variables;
}

}  // namespace vlx::analytics
