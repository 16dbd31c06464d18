/*
 * Builds the Lumox objects from the setup and turns controls waiting in the digital outputs'
 * buffers into command frames. A control takes two frames: SendControl first yields TC_COMMAND,
 * the master checks the echo and calls again, and then TC_CONFORMATION goes out. CompleteCommands
 * ends the control on the acknowledge, AbortCommand on a failure. These steps share mControlCursor
 * and each output's mControl and mCommandState. In RespondToControl the first flag is success, the
 * second marks a termination instead of a confirmation.
 */
#include "masters/lumox/LumoxAccess.h"

#include <memory>
#include <mutex>

#include <log4cxx/logger.h>

#include "database/ControlResponse.h"
#include "database/ObjectSetupXml.h"
#include "database/ObjectTypes.h"
#include "xmlconfig/Convert.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway::Protocol::Lumox {

namespace Db = Gateway::Database;

namespace {

// The index is the position in the list of that type, so the third DI gets 2. The unique_ptr frees
// the object if push_back throws; after release nothing here deletes it.
template <class T>
T* AppendObject(std::vector<T*>& list, const Db::ObjectSetup& setup, const Db::ObjectLinks& links, int subVersion) {
    auto object = std::make_unique<T>(setup, links, subVersion);
    object->SetIndex(static_cast<uint32_t>(list.size()));
    list.push_back(object.get());
    return object.release();
}

// Takes a control out of its output's buffer (when it is still there).
void Erase(Db::DataEventBufferInterface& buffer, const Gateway::Value::DataAcknowledgement& entry) {
    // Erasing by sequence number suits AbortCommand too, where the control may no longer be at the
    // front. Callers hold the buffer's mutex.
    buffer.EraseById(entry.GetSeq());
}

}  // namespace

LumoxAccess::LumoxAccess(ObjectLocator* locator, Gateway::Value::LatestValues& mainValues,
                         Gateway::Value::LatestValues& outputValues)
    : ProtocolAccess(locator, mainValues, outputValues), mControlCursor(mDO.end()) {}

// mSubVersion must be set before this call, because its value goes into each object's constructor.
void LumoxAccess::RegisterAccess(const XmlConfig::XMLNodeExt& node, const LoggerPtr& setupLogger,
                                 const LoggerPtr& dbLogger, const boost::local_time::time_zone_ptr& timeZone,
                                 std::vector<Db::DbObject*>& all, const std::shared_ptr<Gw::TaskIo>& tasks,
                                 bool ioaBufferInRam, bool aiCnToMemory) {
    const bool isMaster = XmlConfig::IsTrue(node.GetChild("Protocol").GetChild("Type").GetAttribute("isMaster"));
    const XmlConfig::XMLNodeExt objects = node.GetChild("Objects");
    int index = 0;
    for (XmlConfig::XMLNodeExt element = objects.GetChild("Object", &index); !element.isEmpty();
         element = objects.GetChild("Object", &index)) {
        const Gateway::Object::ObjectTypes code =
            Gateway::Object::TypeFromString(Db::Trimmed(element.GetAttribute("type")));
        LOG4CXX_DEBUG(setupLogger, index << ": type - " << static_cast<int>(code)
                                         << " is_gen_objects:" << (isMaster ? 1 : 0));
        if (code == Gateway::Object::Unknown) throw std::runtime_error("unknown object type");
        Db::ObjectLinks links;
        links.setupLogger = setupLogger;
        // "TX" and "ST" have no value of their own and no chain, only their buffer.
        if (code != Gateway::Object::TX_ST) {
            links.holder = RegisterValue(element, setupLogger, isMaster);
            links.chain = RegisterFilter(element, setupLogger, tasks);
        }
        links.buffer = RegisterBuffer(element, ioaBufferInRam, aiCnToMemory);
        links.dbLogger = GetLogger() ? GetLogger() : dbLogger;
        links.eventsLogger = GetEventsLogger();
        links.accessName = GetName();
        links.timeZone = timeZone;
        Db::DbObject* object = nullptr;
        switch (code) {
            case Gateway::Object::DI: object = AppendObject(mDI, Db::ReadObjectSetup(element), links, mSubVersion); break;
            case Gateway::Object::AI: object = AppendObject(mAI, Db::ReadObjectSetup(element), links, mSubVersion); break;
            case Gateway::Object::CN: object = AppendObject(mCN, Db::ReadObjectSetup(element), links, mSubVersion); break;
            case Gateway::Object::DO:
                links.responseChain = RegisterResponseFilter(element, setupLogger, tasks);
                object = AppendObject(mDO, Db::ReadObjectSetup(element), links, mSubVersion);
                break;
            case Gateway::Object::AO:
                links.responseChain = RegisterResponseFilter(element, setupLogger, tasks);
                object = AppendObject(mAO, Db::ReadObjectSetup(element), links, mSubVersion);
                break;
            default: break;  // "TX" and "ST": no Lumox object
        }
        if (object != nullptr) all.push_back(object);
    }
    ResetCursors();
    // Appending to mDO may have reallocated it and invalidated the iterator taken in the
    // constructor.
    mControlCursor = mDO.end();
}

// Scans from the cursor to the end without wrapping and deals with at most one control per call.
// After a 0 with the cursor short of the end, LumoxMaster::SendNext holds its poll back and tries
// again, unless events are being fetched; at the end the poll goes out.
uint8_t LumoxAccess::SendControl(LumoxFunctionCodes& function) {
    if (mControlCursor == mDO.end()) {
        mControlCursor = mDO.begin();
        return 0;
    }
    for (auto it = mControlCursor; it != mDO.end(); ++it) {
        LumoxDigitalOutput& output = **it;
        Db::DataEventBufferInterface* buffer = output.GetBuffer();
        if (buffer == nullptr) continue;
        std::unique_lock<std::mutex> lock(buffer->GetMutex());
        if (buffer->IsEmpty()) continue;
        const Gateway::Value::DataAcknowledgementPtr entry = buffer->Front();
        if (!entry) continue;

        if (Db::IsDeactivation(*entry)) {
            // No selection is held here that it could cancel.
            output.Log("cmd", entry.get(), "refused: deactivation");
            Erase(*buffer, *entry);
            lock.unlock();
            Db::RefuseDeactivation(*entry);
            return 0;
        }
        // A select is confirmed at once without a frame. The buffer is unlocked first, as before
        // every answer in this method.
        if (entry->GetBits().Word() & Gateway::Value::Bitmask::Select_Command) {
            Erase(*buffer, *entry);
            lock.unlock();
            entry->RespondToControl(true, false);
            return 0;
        }
        // The state the control asks for, not the output's current value.
        const uint8_t byte = static_cast<uint8_t>(output.mAddress | (entry->GetBool() ? 0x80 : 0));
        // A byte of 0 could not be told from "nothing to send".
        if (output.mAddress > kLastCommandNumber || byte == 0) {
            // Address 5 gives 0x85 for on and 0x05 for off. Address 0 can only be switched on
            // (0x80): its off byte is 0 and is refused here.
            LOG4CXX_ERROR(GetLogger(), "Do Address is out of bounds: " << static_cast<unsigned>(output.mAddress));
            Erase(*buffer, *entry);
            lock.unlock();
            entry->RespondToControl(false, false);
            return 0;
        }
        mControlCursor = it;
        // SendNext moves off command codes before it calls, so TC_COMMAND here means a call from
        // HandleEcho with the echo already checked. mAnswerFailed stays set for HandleEcho to
        // read; its AbortCommand then finds mControl empty and does not answer again.
        if (function == TC_COMMAND && output.mAnswerFailed) {
            output.Log("cmd", entry.get(), "error");
            Erase(*buffer, *entry);
            lock.unlock();
            output.mControl.reset();
            entry->RespondToControl(false, false);
            return 0;
        }
        output.mCommandByte = byte;
        // The sequence number ties the echo to the control it was sent for. If another entry is at
        // the front by now, that one starts with its own TC_COMMAND instead of being executed.
        const bool echoVerified = function == TC_COMMAND && output.mCommandState == TC_COMMAND && output.mControl &&
                                  output.mControl->GetSeq() == entry->GetSeq();
        if (echoVerified) {
            // The execute: confirmed now, terminated once the outstation acknowledges it.
            output.mCommandState = TC_CONFORMATION;
            function = TC_CONFORMATION;
            output.Log("cmd", entry.get(), "sending");
            // The control leaves the buffer only now; mControl keeps it for the termination.
            Erase(*buffer, *entry);
            lock.unlock();
            entry->RespondToControl(true, false);
            return byte;
        }
        output.mCommandState = TC_COMMAND;
        output.mControl = entry;
        function = TC_COMMAND;
        return byte;
    }
    mControlCursor = mDO.end();
    return 0;
}

LumoxDigitalOutput* LumoxAccess::CursorOutput() const {
    return mControlCursor == mDO.end() ? nullptr : *mControlCursor;
}

// mCommandState stays at TC_CONFORMATION afterwards, so it is the emptied mControl that prevents a
// second termination.
void LumoxAccess::CompleteCommands() {
    for (LumoxDigitalOutput* output : mDO) {
        if (!output->mControl || output->mCommandState != TC_CONFORMATION) continue;
        const Gateway::Value::DataAcknowledgementPtr control = std::move(output->mControl);
        output->mControl.reset();
        control->RespondToControl(true, true);
    }
}

void LumoxAccess::AbortCommands() {
    for (LumoxDigitalOutput* output : mDO) AbortCommand(*output);
}

// The state is saved before it is cleared because it decides the answer. After TC_CONFORMATION the
// control is already confirmed and out of the buffer, so only a negative termination remains.
// Without a control only the state and flag are reset.
void LumoxAccess::AbortCommand(LumoxDigitalOutput& output) {
    const Gateway::Value::DataAcknowledgementPtr control = std::move(output.mControl);
    output.mControl.reset();
    const int32_t state = output.mCommandState;
    output.mCommandState = 0;
    output.mAnswerFailed = false;
    if (!control) return;
    if (state == TC_CONFORMATION) {
        control->RespondToControl(false, true);
        return;
    }
    if (Db::DataEventBufferInterface* buffer = output.GetBuffer()) {
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        Erase(*buffer, *control);
    }
    control->RespondToControl(false, false);
}

}  // namespace Gateway::Protocol::Lumox
