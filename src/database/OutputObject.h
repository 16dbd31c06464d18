#pragma once
// Output objects: digital and analog outputs that take commands and send responses back.
#include "database/BufferEventListener.h"
#include "database/DbObject.h"
#include "database/Events.h"
#include "database/ObjectSetupXml.h"

#include <boost/signals2/connection.hpp>

#include <optional>
#include <string>
#include <type_traits>

namespace Gateway::Value {
class LatestValues;
}

namespace Gateway::Database {

// What a served output reads back, for every protocol that can read one: the field's read-back
// where the setup binds one, and otherwise the state its last confirmed command left. The setup
// binds a read-back in two ways: an input at the output's served address (a Modbus coil or
// holding register that an input of the same slave also has), which the protocol serves in the
// output's place, or an output whose value is an input's (its MxValue refers to the value an
// input object declares), which the field device keeps and no command changes; an input that
// itself refers to the output's value serves the output's state and binds nothing. Otherwise the
// output's value holder keeps the confirmed state: an answer that ends an activation's execution
// positively (Response, Execution_Finished and Activation; neither Negative_Response nor
// Select_Command) reaching the output's buffer writes the command's value there, valid, and the
// outputs store keeps it across a restart. A refused, failed or timed-out command, a select, a
// confirmation still waiting for its termination and a deactivation change nothing. Before its
// first command an output reads its setup value (or the one the store kept).
class OutputObjectBase : public DbObject {
public:
    OutputObjectBase(const ObjectSetup& setup, const ObjectLinks& links);
    ~OutputObjectBase() override;

    // The store that keeps the outputs' states (the object database's outputs store); null: none.
    static void SetStateStore(Value::LatestValues* store);
    static Value::LatestValues* GetStateStore();
    // Whether the event ends an activation's execution positively.
    static bool IsConfirmedExecution(const Value::EventInterface& event);
    // The value holders that input objects declare: such an input notes its holder while it
    // lives, and an output whose holder is one of them serves the field's read-back.
    static void NoteFieldValue(const ValueHolder* holder, bool present);
    static bool IsFieldValue(const ValueHolder* holder);
    // The state the command of a positive answer leaves: its value, no quality bits, its time.
    void TakeConfirmedState(const Value::EventInterface& answer);

    Filter::FilterInterface* GetResponseFilter() const { return GetResponseChain(); }

    // The command being executed, set and cleared by the master protocol.
    boost::shared_ptr<Value::EventInterface> GetCurrentCommand() const;
    void SetCurrentCommand(const boost::shared_ptr<Value::EventInterface>& command);
    void ClearCurrentCommand() { SetCurrentCommand({}); }

    // Setup of the command: the SubType text (ASDU type), its "time" (default "no") and "exec"
    // ("any" when absent) attributes; all "any" without a SubType, and ASDU type and execution
    // mode "any" when the time mode is "any".
    std::string GetAsduType() const;
    std::string GetTimeMode() const;
    std::string GetExecMode() const;
    // Select before operate: "exec" is "Select".
    bool IsSelect() const { return HasSubType() && GetSubTypeExec() == "Select"; }
    // The SubType's "pulse" attribute, "Inherited-default" when absent.
    std::string GetPulse() const;
    // Function objects ("DO_FN") and their number ("param", plus 20 for a "GI" SubType).
    bool IsFunction() const { return GetTypeText() == "DO_FN"; }
    uint32_t GetFunctionParam() const;
    bool IsIfr() const { return HasIfr(); }
    bool IsInverted() const { return HasInversion(); }

    // Builds the confirmation (termination false) or termination of the command, counts it and
    // sends it back through the response filter chain; false without a response chain.
    bool DoResponse(const Value::EventInterface& command, bool success, bool termination);
    bool Respond(const Value::EventInterface& command, bool success, bool termination) override {
        return DoResponse(command, success, termination);
    }

    bool DoWebApi(const WebRequestPtr& request) override { return BufferWebApi(request); }

protected:
    // Counts, logs and hands a built command to the chain; WARN prefix + text for a std::exception.
    void SendCommand(const boost::shared_ptr<Value::EventInterface>& command, const char* source, const char* text,
                     const char* warnPrefix);
    // The response event made from the command, of the output's own class.
    virtual boost::shared_ptr<Value::EventInterface> MakeResponse(const Value::EventInterface& command) const = 0;

private:
    // Hears of the answers that reach the output's buffer.
    class StateWatch final : public BufferEventListener {
    public:
        explicit StateWatch(OutputObjectBase& owner) : owner_(owner) {}
        ~StateWatch() = default;
        void OnBufferEvent(const Value::EventInterface* event, Event_type type) override;

    private:
        OutputObjectBase& owner_;
    };

    boost::shared_ptr<Value::EventInterface> currentCommand_;
    std::optional<StateWatch> watch_;
    boost::signals2::connection connection_;
};

template <class OUTPUT>
class OutputObject : public OutputObjectBase {
public:
    using EventType = OUTPUT;
    using ValueImpl = typename OUTPUT::ValueType;

    OutputObject(const ObjectSetup& setup, const LoggerPtr& logger, ValueHolder* holder,
                 Filter::FilterInterface* chain, DataEventBufferInterface* buffer,
                 Filter::FilterInterface* responseChain, const LoggerPtr& dbLogger, const LoggerPtr& eventsLogger,
                 const std::string& accessName, const boost::local_time::time_zone_ptr& timeZone)
        : OutputObjectBase(setup, ObjectLinks{logger, holder, chain, buffer, responseChain, dbLogger, eventsLogger,
                                              accessName, timeZone}) {}
    OutputObject(const ObjectSetup& setup, const ObjectLinks& links) : OutputObjectBase(setup, links) {}
    // Configured from its setup element (an XmlConfig::XmlObject converts to it).
    OutputObject(const XmlConfig::XMLNodeExt& element, const LoggerPtr& logger, ValueHolder* holder,
                 Filter::FilterInterface* chain, DataEventBufferInterface* buffer,
                 Filter::FilterInterface* responseChain, const LoggerPtr& dbLogger, const LoggerPtr& eventsLogger,
                 const std::string& accessName, const boost::local_time::time_zone_ptr& timeZone)
        : OutputObject(ReadObjectSetup(element), logger, holder, chain, buffer, responseChain, dbLogger, eventsLogger,
                       accessName, timeZone) {}

    // Builds the command (value, control bits, time, the object's address as its text, the
    // qualifier, the response chain as its way back), counts "control_commands_total", logs it
    // with the two texts and hands it to the chain. Nothing is raised to the caller.
    template <class T, class U, class V>
    void Control(const T& value, const U& flags, const V& time, const char* source, const char* text,
                 uint32_t qualifier = 0) {
        boost::shared_ptr<OUTPUT> command;
        try {
            command = Build(value, static_cast<uint32_t>(flags), time, qualifier);
        } catch (const std::exception& e) {
            LOG4CXX_WARN(GetLogger(), "Control uhandled exception e: " << e.what());
            return;
        }
        SendCommand(command, source, text, "Control uhandled exception e: ");
    }

    // The same with qualifier 0, a label and a source.
    template <class T, class U, class V>
    void ControlT(const T& value, const U& flags, const V& time, const char* label, const char* source) {
        boost::shared_ptr<OUTPUT> command;
        try {
            command = Build(value, static_cast<uint32_t>(flags), time, 0);
        } catch (const std::exception& e) {
            LOG4CXX_WARN(GetLogger(), "ControlT uhandled exception e: " << e.what());
            return;
        }
        SendCommand(command, label, source, "ControlT uhandled exception e: ");
    }

    std::string GetType() const override { return IsDigital() ? "DO" : "AO"; }
    Object::ObjectTypes GetObjectType() const override { return IsDigital() ? Object::DO : Object::AO; }
    static constexpr bool IsDigital() { return std::is_same<ValueImpl, Value::DigitalValueImpl>::value; }

protected:
    boost::shared_ptr<Value::EventInterface> MakeResponse(const Value::EventInterface& command) const override {
        if (const auto* same = dynamic_cast<const OUTPUT*>(&command)) {
            return boost::make_shared<OUTPUT>(*same);
        }
        return boost::shared_ptr<Value::EventInterface>(Value::ConvertValue(GetObjectType(), command));
    }

private:
    template <class T>
    boost::shared_ptr<OUTPUT> Build(const T& value, uint32_t flags, const boost::posix_time::ptime& time,
                                    uint32_t qualifier) const {
        ValueImpl impl;
        if constexpr (std::is_same<ValueImpl, Value::DigitalValueImpl>::value) {
            if constexpr (std::is_same<T, bool>::value) {
                impl = Value::DigitalValueImpl(value ? Value::DigitalValueImpl::On : Value::DigitalValueImpl::Off);
            } else {
                impl = Value::DigitalValueImpl(static_cast<uint32_t>(value));
            }
        } else {
            impl = Value::AnalogValueImpl(static_cast<double>(value));
        }
        auto command = boost::make_shared<OUTPUT>(impl, flags, time, GetResponseFilter());
        command->SetQualifier(qualifier);
        command->SetText(GetAddress());
        return command;
    }
};

using DigitalOutputObject = OutputObject<Value::DigitalControlEvent>;
using AnalogOutputObject = OutputObject<Value::AnalogControlEvent>;

}  // namespace Gateway::Database
