#pragma once
// The object container of a Lumox master: its digital inputs, digital outputs, analog inputs,
// analog outputs and counters, made from the setup, and the choice of the next command frame
// from the controls its digital outputs hold.
#include <cstdint>
#include <vector>

#include "database/ProtocolAccess.h"
#include "masters/lumox/LumoxFrames.h"
#include "masters/lumox/LumoxObjects.h"

namespace Gateway::Protocol::Lumox {

class LumoxAccess : public Gateway::Database::ProtocolAccess<LumoxDigitalInput, LumoxDigitalOutput, LumoxAnalogInput,
                                                             LumoxAnalogOutput, LumoxCounter> {
public:
    using OutputList = std::vector<LumoxDigitalOutput*>;

    LumoxAccess(ObjectLocator* locator, Gateway::Value::LatestValues& mainValues,
                Gateway::Value::LatestValues& outputValues);

    // Creates one object per "Object" of the node's "Objects", in setup order: DI, AI and CN
    // inputs, DO (also "DO_FN", "DO_P139") and AO outputs, each with the access's sub-version.
    // "TX" and "ST" elements get their value, chain and buffer registered but no object; a type
    // the object database does not know raises std::runtime_error "unknown object type".
    void RegisterAccess(const XmlConfig::XMLNodeExt& node, const LoggerPtr& setupLogger, const LoggerPtr& dbLogger,
                        const boost::local_time::time_zone_ptr& timeZone, std::vector<Gateway::Database::DbObject*>& all,
                        const std::shared_ptr<Gw::TaskIo>& tasks, bool ioaBufferInRam, bool aiCnToMemory);

    // The data byte of the next command frame, with `function` set to its code (TC_COMMAND or
    // TC_CONFORMATION), or 0 when no frame is to be sent. On entry `function` holds the code of
    // the last frame the master sent: TC_CONFORMATION follows only a TC_COMMAND whose echo was
    // verified, for the same control.
    uint8_t SendControl(LumoxFunctionCodes& function);

    // The output at the control cursor, or null.
    LumoxDigitalOutput* CursorOutput() const;
    // The acknowledge of TC_CONFORMATION: the control in the exchange is terminated positively.
    void CompleteCommands();
    // An exchange that ends without its execute acknowledged (a time-out, an echo that was
    // not followed by TC_CONFORMATION): a control whose TC_COMMAND went out is taken out of the
    // buffer and answered with a negative confirmation, one whose TC_CONFORMATION went out with
    // a negative termination; the output's command state returns to 0.
    void AbortCommands();
    void AbortCommand(LumoxDigitalOutput& output);

    // Where SendControl resumes; the master sets it to the first output after registration.
    OutputList::const_iterator mControlCursor;
    // The master's sub-version, given to every object the access creates.
    int32_t mSubVersion = 6;
};

}  // namespace Gateway::Protocol::Lumox
