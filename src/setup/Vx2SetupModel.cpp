// Turning the records of a binary setup into the setup model: objects, channels, protocols,
// object links and object comments.
#include "setup/Vx2ErrorLog.h"
#include "setup/Vx2Setup.h"

#include <log4cxx/logger.h>

#include <boost/format.hpp>

#include <exception>
#include <memory>

namespace {

log4cxx::LoggerPtr Vx2Logger(const char* name) { return log4cxx::Logger::getLogger(name); }

// The codes are not one range because 101 is the analog output. The set has to match the cases
// that build a CSetupObjectDigitalOutput in configureObjects; a code added in one place alone
// leaves its objects unlinked.
bool IsDigitalOutputType(unsigned type) { return type == 100 || type == 102 || type == 103; }

}  // namespace

// Adds one object per record, in record order, so that insertion index i belongs to record i; the
// link builders fetch objects by record number and depend on this. The local list hides the member
// of the same name, which the link builders read, so the caller has to store the result there
// first. An exception on the way frees the list.
CSetupObjects* CVx2Setup::configureObjects() {
    static const log4cxx::LoggerPtr logger = Vx2Logger("Binary_configureObjects");
    auto objects = std::make_unique<CSetupObjects>();
    const size_t count = m_setupObjects.size();
    LOG4CXX_DEBUG(logger, boost::format("Setup objects count: %1%") % count);
    for (size_t i = 0; i < count; ++i) {
        const CVx2SetupObject& o = m_setupObjects;
        const unsigned slaveAddress = o.getSlaveAddress(i);
        const unsigned type = o.getObjectType(i);
        LOG4CXX_DEBUG(logger, "Setup object: addr: " << slaveAddress << " type id: " << type);
        std::unique_ptr<CSetupObjectBase> owned;
        switch (type) {
        case 0:
        case 3:
        case 4: {
            // Types 0, 3 and 4 share this class, but only type 0 is linked later. Slave subtype 2
            // sets the double flag. Bytes 14 and 15 go where the XML setup passes the on and off
            // events.
            auto di = std::make_unique<CSetupObjectDigitalInput>(o.isDigitalInvert(i), o.isDigitalInputForceFallback(i),
                                                    o.getDigitalInputSlaveSubtype(i) == 2,
                                                    static_cast<uint8_t>(o.getAlarmNumber(i)),
                                                    static_cast<uint8_t>(o.getSpiAddress(i)), o.isInitWithoutFlags(i),
                                                    o.getByte14(i), o.getByte15(i));
            di->SetAuxFlag(o.getDiFlag4(i));
            owned = std::move(di);
            break;
        }
        case 1:
            // Bytes 14 and 15 serve as floats here, in the places the XML setup fills with the
            // critical minimum and maximum: a stored 80 becomes 80.0.
            owned = std::make_unique<CSetupObjectAnalogInput>(o.isInitWithoutFlags(i), static_cast<int>(o.GetAnalogInputMasterSubType(i)),
                                                 o.getAnalogInputDeadband(i), o.getAnalogInputScaleMin(i),
                                                 o.getAnalogInputScaleMax(i), static_cast<float>(o.getByte14(i)),
                                                 static_cast<float>(o.getByte15(i)), o.getAnalogInputDeadband2(i));
            break;
        case 2:
            owned = std::make_unique<CSetupObjectCounterInput>(o.isInitWithoutFlags(i), o.getCounterInputDeadband(i),
                                                  o.getAnalogInputRawMin(i), o.getAnalogInputRawMax(i));
            break;
        case 100:
        case 102:
        case 103:
            owned = std::make_unique<CSetupObjectDigitalOutput>(o.isDigitalInvert(i));
            // The blocked address of an output is logged and has no other effect; blocking is set
            // up from type 0 records below.
            LOG4CXX_DEBUG(logger, boost::format("configureObjects: forbidDoindex: %1%") % o.getBlockedDoAddress(i));
            break;
        case 101:
            owned = std::make_unique<CSetupObjectAnalogOutput>(static_cast<int>(o.getAnalogOutputSlaveSubtype(i)),
                                                  o.getAnalogInputScaleMin(i), o.getAnalogInputScaleMax(i));
            break;
        default:
            // A placeholder keeps insertion indexes equal to record indexes, so the links of later
            // records reach their own objects. It is never linked: its record type matches no link.
            LOG4CXX_WARN(logger, "unknown object type " << type << " in object record " << i
                                                        << "; a placeholder object takes its place");
            owned = std::make_unique<CSetupObjectDigitalInput>(false, false, false, 0, 0, o.isInitWithoutFlags(i), 0, 0);
            break;
        }
        owned->channelNumber = o.getWord34(i);
        CSetupObjectBase* object = owned.get();
        const unsigned index = objects->addObject(owned.release());
        // Address 0 counts as no slave address and stays out of the map. When two records share an
        // address, the later one replaces the earlier index.
        if (slaveAddress != 0) {
            slaveAddressIndex[slaveAddress] = index;
            LOG4CXX_DEBUG(logger, boost::format("slave_address: %1%, index: %2%") % slaveAddress % index);
        }
        // Enters the input as the blocker of an output. The map is filled as the loop advances, so
        // the output's record has to come before the input's: with output address 500 in record 2,
        // an input in record 7 that names 500 finds index 2. An address that is not in the map is
        // passed over without a message.
        if (type == 0 && o.getBlockedDoAddress(i) != 0) {
            try {
                const auto found = slaveAddressIndex.find(o.getBlockedDoAddress(i));
                if (found != slaveAddressIndex.end()) {
                    LOG4CXX_DEBUG(logger, boost::format("configureObjects: do_index: %1%") % found->second);
                    CSetupObjectBase* target = objects->getObjectByInsertionIndex(static_cast<int>(found->second));
                    // The cast below is valid only for a digital output, so the kind is tested
                    // first. The output is given the input's setup object id, not its record
                    // number or slave address.
                    if (target && target->getType() == CSetupObjectBase::DIGITAL_OUTPUT)
                        static_cast<CSetupObjectDigitalOutput*>(target)->SetDoBlocking(true, object->getSetupObjectId());
                    else if (target)
                        LOG4CXX_WARN(logger, "object record " << i << " blocks slave address " << o.getBlockedDoAddress(i)
                                                              << ", which is not a digital output");
                }
            } catch (const std::exception& e) {
                LOG4CXX_WARN(logger, e.what());
            }
        }
        object->SetDataType(o.getByte3(i));
    }
    return objects.release();
}

// The arguments have the order of CreatePortChannel: remove count 1, remove time 1, the general
// initialization timeout, redundancy group -1 and no time replacement. The caller owns the
// channel.
CSetupChannel* CVx2Setup::CreateInternalChannel() {
    auto* channel = new CSetupChannel(1, 1, m_setupGeneral.getInitializationTimeout(), false, -1, false);
    channel->SetComment("internalChannel");
    return channel;
}

CSetupChannel* CVx2Setup::CreatePortChannel(unsigned port) {
    const bool replaceTime = m_setupPorts.isReplaceTime(port);
    return new CSetupChannel(m_setupPorts.getTimeoutRemoveCount(port), m_setupPorts.getTimeoutRemoveTime(port),
                             m_setupGeneral.getInitializationTimeout(), false,
                             m_setupGeneral.getRedundancyGroup(port), replaceTime);
}

bool CVx2Setup::portTimeTypeUp(unsigned port) const {
    // The size test has to come first: a port past the table gives false and is not looked up.
    return port < m_setupPorts.size() && m_setupPorts.isTimeTypeUpLowBit(port);
}

CSetupProtocol* CVx2Setup::CreateSlaveProtocol(unsigned port) {
    const CVx2SetupPort& p = m_setupPorts;
    auto protocol = std::make_unique<CSetupProtocol>(static_cast<CSetupProtocol::EProtocol>(p.getSlaveProtocol(port)), 0, false, 0);
    // The six zeros stand where the XML setup passes T0 to T3, W and K, and the closing false
    // where it passes IsIec104Params. The addresses come from the upchannel fields of the port,
    // not from a sub-device.
    auto* conf = new CSetupGeneralConf(p.getUpchannelLinkAddr(port), p.getUpchannelAsduAddressLength(port),
                                       p.getUpchannelAsduAddr(port), p.getUpchannelObjectAddressLength(port), false,
                                       portTimeTypeUp(port), p.getPollingAnsweringDelayMs(port),
                                       p.isTimesyncReceiveingDisabled(port), p.getPollingTimeout(port), 0, 0, 0, 0, 0, 0,
                                       false);
    protocol->SetSlaveLinksDisabled(p.isUnlinkedSlave(port));
    const auto found = p.comments().find(port);
    const std::string comment = found != p.comments().end() ? found->second : std::string();
    // A missing comment and an empty one are treated alike: port 3 then gets "protocol3".
    protocol->SetComment(comment.empty() ? "protocol" + std::to_string(port) : comment);
    protocol->AddConf(conf);
    return protocol.release();
}

CSetupProtocol* CVx2Setup::CreateMasterProtocol(unsigned port, unsigned device) {
    const CVx2SetupSubdevice& d = m_setupSubdevice;
    std::unique_ptr<CSetupProtocol> protocol;
    CSetupGeneralConf* conf;
    // Port 102 takes nothing from the port table: the type is fixed to 255, device number,
    // sub-version, delay and polling timeout are 0, and receiving time sync is disabled. The
    // addresses still come from the sub-device record, as in the other branch.
    if (port == 102) {
        protocol = std::make_unique<CSetupProtocol>(static_cast<CSetupProtocol::EProtocol>(255), 0, true, 0);
        conf = new CSetupGeneralConf(d.getLinkAddress(device), d.getAsduAddressLength(device), d.getAsduAddress(device),
                                     d.getObjectAddressLength(device), d.isTimesyncForwarding(device), false, 0, true, 0,
                                     0, 0, 0, 0, 0, 0, false);
    } else {
        const CVx2SetupPort& p = m_setupPorts;
        // Device numbers start at 1 here, so sub-device 0 becomes 1 and stays distinct from the 0
        // used for port 102.
        protocol = std::make_unique<CSetupProtocol>(
            static_cast<CSetupProtocol::EProtocol>(d.getMasterProtocol(device, p.getProtocol(port))),
            static_cast<int>(device + 1), true, d.getProtocolSubVersion(device));
        conf = new CSetupGeneralConf(d.getLinkAddress(device), d.getAsduAddressLength(device), d.getAsduAddress(device),
                                     d.getObjectAddressLength(device), d.isTimesyncForwarding(device),
                                     portTimeTypeUp(port), p.getPollingAnsweringDelayMs(port),
                                     p.isTimesyncReceiveingDisabled(port), p.getPollingTimeout(port), 0, 0, 0, 0, 0, 0,
                                     false);
    }
    protocol->AddConf(conf);
    protocol->minuteTimeSyncEnabled = d.isMinuteTimesyncEnabled(device);
    return protocol.release();
}

// The member objects has to hold the list from configureObjects, and index has to be a record
// number, because the object found with it is used without a null test.
void CVx2Setup::configureObjectComment(CSetupProtocol* protocol, unsigned index) {
    // For an index without a text, operator[] adds an empty entry to the map. Working on a copy
    // lets the fallback below replace the name without changing the stored text.
    std::string name = m_objectAddressTexts[index];
    // An object without an address text is named by its master address, so address 1201 gives
    // "1201".
    if (name.empty()) name = (boost::format("%1%") % m_setupObjects.getMasterAddress(index)).str();
    const std::string slave = (boost::format("%1%") % m_setupObjects.getSlaveAddress(index)).str();
    const auto found = m_setupObjects.comments().find(index);
    const std::string comment = found != m_setupObjects.comments().end() ? found->second : std::string();
    CSetupObjectBase* object = objects->getObjectByInsertionIndex(static_cast<int>(index));
    protocol->SetObjectComment(object->getSetupObjectId(), m_setupObjects.getObjectType(index),
                               ObjectComment(name, slave, comment));
}

// Walks all records, since a slave protocol can serve every object its port does not forbid. The
// protocol receives only the object comments; the list of links is returned, and the caller has to
// attach it, in contrast to configureMasterObjectLinks.
CSetupSlaveObjects* CVx2Setup::configureSlaveObjectLinks(CSetupProtocol* protocol, uint32_t port) {
    static const log4cxx::LoggerPtr logger = Vx2Logger("Gateway.Setup.Binary");
    auto links = std::make_unique<CSetupSlaveObjects>();
    const CVx2SetupObject& o = m_setupObjects;
    for (size_t i = 0; i < o.size(); ++i) {
        CSetupObjectBase* object = objects->getObjectByInsertionIndex(static_cast<int>(i));
        // The comment is set before the type and port tests, so an object forbidden on this port
        // has one too.
        configureObjectComment(protocol, static_cast<unsigned>(i));
        const unsigned type = o.getObjectType(i);
        const unsigned address = o.getSlaveAddress(i);
        // Compares the object at this position with the kind its record type calls for. A mismatch
        // means that record numbers and insertion indexes no longer agree; it is logged, even for
        // a forbidden port, and the link is left out.
        auto kindIs = [&](int kind, const char* what) {
            if (object->getType() == kind) return true;
            NErrorLogger::logError(std::string("Warning: CVx2Setup::configureSlaveObjectLinks ") + what +
                                   ", but: str " + CSetupObjectBase::KindName(object->getType()) + " num " +
                                   std::to_string(object->getType()));
            return false;
        };
        if (type == 0) {
            if (kindIs(CSetupObjectBase::DIGITAL_INPUT, "not digital input") && !o.isPortForbidden(i, port))
                links->addDigitalInput(object, address, static_cast<int>(o.getDigitalInputSlaveSubtype(i)));
        } else if (type == 1) {
            // The slave side of an analog input gets the scale range; the master link of the same
            // record gets the raw range.
            if (kindIs(CSetupObjectBase::ANALOG_INPUT, "not analog input") && !o.isPortForbidden(i, port))
                links->addAnalogInput(object, address, static_cast<int>(o.getAnalogInputSlaveSubtype(i)),
                                      o.getAnalogInputScaleMin(i), o.getAnalogInputScaleMax(i));
        } else if (type == 2) {
            if (kindIs(CSetupObjectBase::COUNTER_INPUT, "not counter input") && !o.isPortForbidden(i, port))
                links->addCounterInput(object, address);
        } else if (IsDigitalOutputType(type)) {
            if (kindIs(CSetupObjectBase::DIGITAL_OUTPUT, "not digital output") && !o.isPortForbidden(i, port))
                links->addDigitalOutput(object, address, o.isDigitalOutputSlaveDouble(i) ? 1u : 0u,
                                        o.isDigitalOutputSelectCommandEnabled(i));
        } else if (type == 101) {
            // An analog output is the reverse of the analog input above: its slave link carries
            // the raw range.
            if (kindIs(CSetupObjectBase::ANALOG_OUTPUT, "not analog output") && !o.isPortForbidden(i, port))
                links->addAnalogOutput(object, address, o.isDigitalOutputSelectCommandEnabled(i),
                                       o.getAnalogInputRawMin(i), o.getAnalogInputRawMax(i));
        } else if (type == 3) {
            // Types 3 and 4 have digital input objects, yet apart from the comment set above
            // nothing is served for them.
            LOG4CXX_TRACE(logger, "ignoring TX type in server protocol");
        } else if (type == 4) {
            LOG4CXX_TRACE(logger, "ignoring ST type in server protocol");
        } else {
            LOG4CXX_ERROR(logger, "unknown object type " << type);
        }
    }
    return links.release();
}

// Links the records first to first + count - 1: first 4 and count 3 give records 4, 5 and 6. No
// bound is tested, so the range has to lie within the objects. A count of 0 still adds an empty
// list. The pointer returned is the one passed in, so its ownership does not change.
CSetupProtocol* CVx2Setup::configureMasterObjectLinks(CSetupProtocol* protocol, unsigned first, unsigned count) {
    auto links = std::make_unique<CSetupMasterObjects>();
    const CVx2SetupObject& o = m_setupObjects;
    for (unsigned i = first; i < first + count; ++i) {
        CSetupObjectBase* object = objects->getObjectByInsertionIndex(static_cast<int>(i));
        configureObjectComment(protocol, i);
        // The text may be empty: the number that configureObjectComment substitutes goes into the
        // comment, not into the link. The reference stays valid because std::map does not move its
        // entries when others are added.
        const std::string& text = m_objectAddressTexts[i];
        const unsigned type = o.getObjectType(i);
        auto kindIs = [&](int kind) {
            if (object->getType() == kind) return true;
            NErrorLogger::logError(std::string("Warning: CVx2Setup::configureMasterObjectLinks not ") + CSetupObjectBase::KindName(kind));
            return false;
        };
        if (type == 0) {
            if (kindIs(CSetupObjectBase::DIGITAL_INPUT))
                links->addDigitalInput(object, o.getMasterAddress(i), o.getMasterAddressIndex(i), text);
        } else if (type == 1) {
            if (kindIs(CSetupObjectBase::ANALOG_INPUT))
                links->addAnalogInput(object, o.getMasterAddress(i), o.getMasterAddressIndex(i),
                                      o.getAnalogInputRawMin(i), o.getAnalogInputRawMax(i), text);
        } else if (type == 2) {
            if (kindIs(CSetupObjectBase::COUNTER_INPUT))
                links->addCounterInput(object, o.getMasterAddress(i), o.getMasterAddressIndex(i), text);
        } else if (IsDigitalOutputType(type)) {
            // The master double flag is a separate field from the slave one, so an output can be
            // double on one side and single on the other.
            if (kindIs(CSetupObjectBase::DIGITAL_OUTPUT))
                links->addDigitalOutput(object, o.getMasterAddress(i), o.getMasterAddressIndex(i),
                                        o.isDigitalOutputMasterDouble(i), o.isDigitalOutputSelectCommandEnabled(i),
                                        text);
        } else if (type == 101) {
            if (kindIs(CSetupObjectBase::ANALOG_OUTPUT))
                links->addAnalogOutput(object, o.getMasterAddress(i), o.getMasterAddressIndex(i),
                                       o.getAnalogInputRawMin(i), o.getAnalogInputRawMax(i),
                                       o.getAnalogInputScaleMin(i), o.getAnalogInputScaleMax(i),
                                       o.isDigitalOutputSelectCommandEnabled(i),
                                       static_cast<int>(o.getAnalogOutputSlaveSubtype(i)), text);
        } else {
            // Types 3 and 4 arrive here as well, so their objects get a comment and a logged
            // warning but no link.
            NErrorLogger::logError("Warning: CVx2Setup::configureMasterObjectLinks unknown object type");
        }
    }
    protocol->AddConf(links.release());
    return protocol;
}
