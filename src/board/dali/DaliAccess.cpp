/*
 * Turns the setup's object elements into DALI objects and their address numbers into request words
 * for the bus master. RegisterAccess walks the elements, gathers the links of each object, makes
 * it through Keep and, for an input, stores the transaction of its cyclic query in the object.
 * Commands come later through SendCommand and SendLevel, which return the transaction that the
 * caller follows. The address byte and the two control bytes are fixed in the constructor, before
 * any frame is built.
 */
#include "board/dali/DaliAccess.h"

#include "database/ObjectSetupXml.h"
#include "database/ObjectTypes.h"
#include "xmlconfig/Convert.h"

#include <sstream>
#include <stdexcept>

namespace Gateway::Protocol::Dali {

namespace Db = Gateway::Database;

// The dump runs in the constructor body, after the base T is complete, so it shows the object as
// the setup and links left it.
template <class T>
DaliObject<T>::DaliObject(const Db::ObjectSetup& setup, const Db::ObjectLinks& links) : T(setup, links) {
    std::ostringstream dump;
    this->Dump(dump);
    LOG4CXX_INFO(links.setupLogger, this->GetComment() << " XXXX - " << dump.str());
}

// The constructor is defined in this source file, so each object type used elsewhere needs its
// instantiation here; a new alias of DaliObject needs one more line.
template class DaliObject<Db::DigitalInputObject>;
template class DaliObject<Db::DigitalOutputObject>;
template class DaliObject<Db::AnalogInputObject>;
template class DaliObject<Db::AnalogOutputObject>;
template class DaliObject<Db::CounterInputObject>;

namespace {

template <class T>
T* Keep(std::vector<T*>& list, std::unique_ptr<T> object, std::vector<Db::DbObject*>& all) {
    // The index is the object's position in the list of its own kind, so it is taken before the
    // object is appended: the first gets 0. From the release on, both lists hold the same raw
    // pointer.
    object->SetIndex(static_cast<uint32_t>(list.size()));
    T* kept = object.release();
    list.push_back(kept);
    all.push_back(kept);
    return kept;
}

}  // namespace

DaliAccess::DaliAccess(ObjectLocator* locator, Value::LatestValues& mainValues, Value::LatestValues& outputValues,
                       uint8_t addressByte, DaliBusMasterPtr busMaster)
    : ProtocolAccess(locator, mainValues, outputValues), addressByte_(addressByte), busMaster_(std::move(busMaster)) {
    try {
        // Without a bus master the priority counts as 0, which keeps both default control bytes.
        const uint8_t priority = busMaster_ ? busMaster_->GetPriority() : 0;
        commandControl_ = ControlFor(priority, kCommandControl);
        queryControl_ = ControlFor(priority, kQueryControl);
    } catch (const std::exception&) {
        // the defaults stay
    }
}

DaliAccess::~DaliAccess() {
    busMaster_.reset();
}

// Priorities count from 1, but bits 4 to 6 of the control byte hold them from 0: priority 2 gives
// 0x10, 5 gives 0x40 and 8 gives 0x70. The mask drops what does not fit, so 9 gives 0x00, the same
// as 1.
uint8_t DaliAccess::ControlFor(uint8_t priority, uint8_t defaultControl) {
    if (priority == 0) return defaultControl;
    return static_cast<uint8_t>(((priority - 1) << 4) & 0x70);
}

// A code up to 0xFF goes to the given address with the S bit set; a larger one brings its own
// address byte in the upper half, which is used as it is. Control 0x10, address byte 0x06 and code
// 0x05 give 0x050710; with code 0xA305 the address byte becomes 0xA3.
uint32_t DaliAccess::FrameRequest(uint8_t control, uint8_t addressByte, uint16_t code) {
    uint8_t address = static_cast<uint8_t>(addressByte | 0x01);
    uint8_t data = static_cast<uint8_t>(code & 0xFF);
    if (code > 0xFF) address = static_cast<uint8_t>(code >> 8);
    return control | (uint32_t(address) << 8) | (uint32_t(data) << 16);
}

// The upper nibble of the code's low byte chooses the frame: 1 means a scene, anything else direct
// arc power. With address byte 0x06, code 0x10 and level 18 give address 0x07 and data 0x12, scene
// 2; code 0 and level 128 give address 0x06 and data 0x80.
uint32_t DaliAccess::LevelRequest(uint8_t control, uint8_t addressByte, uint16_t code, uint8_t level) {
    const uint8_t base = code > 0xFF ? static_cast<uint8_t>(code >> 8) : addressByte;
    uint8_t address;
    uint8_t data;
    if ((code & 0xF0) == 0x10) {
        address = static_cast<uint8_t>(base | 0x01);  // GO TO SCENE level mod 16
        data = static_cast<uint8_t>(0x10 | (level & 0x0F));
    } else {
        address = static_cast<uint8_t>(base & 0xFE);  // direct arc power
        data = level;
    }
    return control | (uint32_t(address) << 8) | (uint32_t(data) << 16);
}

DaliObjPtr DaliAccess::AddQuery(uint16_t code) {
    // The query bit is added here because a master priority gives commands and queries the same
    // control byte.
    return busMaster_->Query(FrameRequest(static_cast<uint8_t>(queryControl_ | DaliObj::kQueryBit), addressByte_, code));
}

DaliObjPtr DaliAccess::SendCommand(uint16_t code) {
    return busMaster_->Send(FrameRequest(commandControl_, addressByte_, code));
}

DaliObjPtr DaliAccess::SendLevel(uint16_t code, uint8_t level) {
    return busMaster_->Send(LevelRequest(commandControl_, addressByte_, code, level));
}

void DaliAccess::RegisterAccess(const XmlConfig::XMLNodeExt& node, const LoggerPtr& setupLogger,
                                const LoggerPtr& dbLogger, const boost::local_time::time_zone_ptr& timeZone,
                                std::vector<Db::DbObject*>& all, const std::shared_ptr<Gw::TaskIo>& tasks,
                                bool ioaBufferInRam, bool aiCnToMemory, bool queries) {
    const bool generated =
        XmlConfig::IsTrue(node.GetChild("Protocol").GetChild("Type").GetAttribute("isMaster"));
    const XmlConfig::XMLNodeExt objects = node.GetChild("Objects");
    int index = 0;
    int n = 0;
    for (XmlConfig::XMLNodeExt element = objects.GetChild("Object", &index); !element.isEmpty();
         element = objects.GetChild("Object", &index)) {
        const Object::ObjectTypes code = Object::TypeFromString(Db::Trimmed(element.GetAttribute("type")));
        LOG4CXX_DEBUG(setupLogger, ++n << ": type - " << static_cast<int>(code) << " is_gen_objects:"
                                       << (generated ? 1 : 0));
        // Ends the whole registration, not just this element; the objects made before it stay in
        // the lists.
        if (code == Object::Unknown) throw std::runtime_error("unknown object type");
        Db::ObjectLinks links;
        links.setupLogger = setupLogger;
        links.holder = RegisterValue(element, setupLogger, generated);
        links.chain = RegisterFilter(element, setupLogger, tasks);
        links.buffer = RegisterBuffer(element, ioaBufferInRam, aiCnToMemory);
        links.dbLogger = GetLogger() ? GetLogger() : dbLogger;
        links.eventsLogger = GetEventsLogger();
        links.accessName = GetName();
        links.timeZone = timeZone;
        if (code == Object::TX_ST) continue;

        const Db::ObjectSetup setup = Db::ReadObjectSetup(element);
        const Db::Address address(setup.address);
        const bool hasNumber = address.Size() > 0;
        const uint16_t first = hasNumber ? static_cast<uint16_t>(address.At(0)) : 0;
        // A code from 0x100 up carries its own address byte, so it needs none from the protocol.
        // Code 5 with address byte 0 would go out with address byte 0x01, which is short address
        // 0. Only the first number is checked.
        if (queries && addressByte_ == 0 && hasNumber && first < 0x100) {
            LOG4CXX_ERROR(setupLogger, "Object " << setup.id << ": code " << first
                                                 << " needs the protocol's DALI address, refused");
            if ((code == Object::DO || code == Object::AO) && links.buffer != nullptr) {
                refusedOutputBuffers_.push_back(links.buffer);
            }
            continue;
        }
        // Has to be set before the object is made, because the constructor takes the links.
        if (code == Object::DO || code == Object::AO) links.responseChain = RegisterResponseFilter(element, setupLogger, tasks);
        Db::DbObject* made = nullptr;
        // Points to the transaction member of a new input and stays null for outputs, so that only
        // inputs get a query below.
        DaliObjPtr* query = nullptr;
        switch (code) {
        case Object::DI: query = &Keep(mDI, std::make_unique<DaliDigitalInput>(setup, links), all)->transaction; break;
        case Object::AI: query = &Keep(mAI, std::make_unique<DaliAnalogInput>(setup, links), all)->transaction; break;
        case Object::CN: query = &Keep(mCN, std::make_unique<DaliCounter>(setup, links), all)->transaction; break;
        case Object::DO: made = Keep(mDO, std::make_unique<DaliDigitalOutput>(setup, links), all); break;
        case Object::AO: made = Keep(mAO, std::make_unique<DaliAnalogOutput>(setup, links), all); break;
        default: break;
        }
        (void)made;
        if (query == nullptr || !queries) continue;
        if (!hasNumber) {
            LOG4CXX_ERROR(setupLogger, "Object " << setup.id << " has no DALI code to query");
            continue;
        }
        *query = AddQuery(first);
    }
    ResetCursors();
}

}  // namespace Gateway::Protocol::Dali
