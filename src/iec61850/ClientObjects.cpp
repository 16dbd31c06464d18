// The pairing of the gateway's objects with the IED: InitObjects makes one entry per DI, AI,
// CN, DO and AO object linked to the client (the inputs checked against the IED's type
// descriptions), FilterConf pairs every report control block of the model with the data set it
// reports and lists them in serverRcbs.
#include <boost/date_time/posix_time/posix_time_io.hpp>

#include "iec61850/ClientListing.h"
#include "iec61850/Iec61850Client.h"
#include "iec61850/ValueWalker.h"
#include "protocol/Clock.h"
#include "runtime/DateTime.h"
#include "runtime/SplitString.h"
#include "setup/SetupObjects.h"

namespace Gateway::Protocol::Iec61850 {

namespace {

// The text of Iec61850/ctlModel of the i-th Object of the holder; empty when it has none.
std::string CtlModelText(const XmlConfig::XMLNodeExt& holder, int i) {
    // One try covers all three lookups, so an exception from any level (no such Object, no
    // Iec61850, no ctlModel) gives the same empty text, and the caller treats the object as one
    // without a control model text.
    try {
        const char* text = holder.GetChild("Object", i).GetChild("Iec61850").GetChild("ctlModel").getText();
        // getText may give null, and building a std::string from a null pointer is undefined, so
        // null is turned into empty text first.
        return text == nullptr ? std::string() : std::string(text);
    } catch (const std::exception&) {
        return {};
    }
}

// Copies just the fields that the link types share. The caller adds the reference and whatever its
// own kind needs, such as raw limits or a control model. link.object is dereferenced unchecked, so
// it must not be null.
template <class Link>
ObjectEntry EntryOf(const Link& link) {
    ObjectEntry entry;
    entry.id = link.object->getSetupObjectId();
    entry.index = static_cast<int32_t>(link.addressIndex);
    entry.kind = link.object->getType();
    return entry;
}

}  // namespace

// Hands the work to the free function BuildObjectValues and adds the client's logger as the last
// argument.
void Iec61850Client::buildObjectValues(const char* reference, const char* description, const char* valueText,
                                       unsigned count, const char* prefix, std::map<std::string, std::string>* values,
                                       std::map<std::string, std::string>* types) {
    BuildObjectValues(reference, description, valueText, count, prefix, values, types, GetLogger());
}

// Collects the objects in local lists and stores them in the members only at the end, so a pass
// stopped by a lost connection leaves the earlier lists, counters and flags as they were. A full
// pass goes on to FilterConf, a stopped one to Release.
void Iec61850Client::ClientStateInitObjects() {
    const log4cxx::LoggerPtr& logger = GetLogger();
    std::vector<ObjectEntry> inputs, dos, aos;
    int32_t configured = 0;
    bool linksObjects = false;
    // Without a configuration the whole block is skipped: the lists are stored empty, the objects
    // still count as initialised and the state moves on.
    if (const CSetupMasterObjects* links = GetMasterObjectsConf()) {
        for (unsigned i = 0; i < links->getDigitalOutputCount(); ++i) {
            const CSetupMasterObjects::SDigitalOutputLink link = links->getDigitalOutput(static_cast<int>(i));
            ObjectEntry entry = EntryOf(link);
            entry.reference = link.mAddressString;
            entry.interlockCheck = link.isDoubleCommand ? 1 : 0;
            // The link and its Object node are matched by position alone, so doObjectNodes must
            // keep the order of the digital output links.
            std::string model = CtlModelText(setup_.doObjectNodes, static_cast<int>(i));
            entry.ctlModel = static_cast<int16_t>(ControlModelCode(model));
            LOG4CXX_INFO(logger, "DO id=" << entry.id << " index=" << entry.index << " path=" << entry.reference
                                          << " ctlModel=" << model);
            // An empty reference is only logged. The entry is still added, so dos keeps one entry
            // per link, in link order.
            if (entry.reference.empty()) LOG4CXX_ERROR(logger, "empty");
            dos.push_back(entry);
        }

        // Inputs: reference ";" suffix, kept when the IED knows the reference.
        std::unique_ptr<IEC61850_REFERENCE> checked = std::make_unique<IEC61850_REFERENCE>();
        // Latch shared by the three input loops: once set, the remaining calls of the lambda
        // return at once and send no further requests over the failed connection. It is evaluated
        // after the last of those loops.
        bool lost = false;
        // The entry is taken by value because the lambda fills in reference and suffix before
        // storing it. An address "A;B" gives reference "A" and suffix "B"; "A" alone gives an
        // empty suffix, and parts after the second are ignored.
        const auto input = [&](ObjectEntry entry, const std::string& address, const char* kind) {
            if (lost) return;
            std::vector<std::string> parts;
            SplitString(address, ';', parts);
            entry.reference = parts.empty() ? std::string() : parts[0];
            entry.suffix = parts.size() > 1 ? parts[1] : std::string();
            // In web-server-only mode the left operand is false, so checkPath is not called and
            // the input is accepted without asking the IED.
            if (!setup_.webServerOnlyMode && !checkPath(entry.reference.c_str(), checked.get())) {
                // A failed check has two meanings. Taking a lost connection for an unknown
                // reference would drop this input for good although the IED may well have it, so
                // the status is looked at before the input is given up.
                if (ConnectionLost(lastCheckStatus_)) {
                    lost = true;
                    return;
                }
                LOG4CXX_ERROR(logger, entry.reference << " not found in IED");
                // The caller has already added the full count of this kind, so a dropped input is
                // taken off again. With 5 digital inputs of which 2 are unknown, configured goes
                // from 5 to 3.
                --configured;
                return;
            }
            LOG4CXX_INFO(logger, kind << " id=" << entry.id << " index=" << entry.index << " path=" << entry.reference);
            inputs.push_back(entry);
        };
        // The count must be added for the inputs because the lambda only ever subtracts, one for
        // each reference that is not found.
        configured += static_cast<int32_t>(links->getDigitalInputCount());
        for (unsigned i = 0; i < links->getDigitalInputCount(); ++i) {
            const CSetupMasterObjects::SDigitalInputLink link = links->getDigitalInput(static_cast<int>(i));
            input(EntryOf(link), link.mAddressString, "DI");
        }
        configured += static_cast<int32_t>(links->getAnalogInputCount());
        for (unsigned i = 0; i < links->getAnalogInputCount(); ++i) {
            const CSetupMasterObjects::SAnalogInputLink link = links->getAnalogInput(static_cast<int>(i));
            ObjectEntry entry = EntryOf(link);
            // The limits must be set before the call, since input stores its own copy of the
            // entry.
            entry.rawMin = link.rawMin;
            entry.rawMax = link.rawMax;
            input(entry, link.mAddressString, "AI");
        }
        configured += static_cast<int32_t>(links->getCounterInputCount());
        for (unsigned i = 0; i < links->getCounterInputCount(); ++i) {
            const CSetupMasterObjects::SCounterInputLink link = links->getCounterInput(static_cast<int>(i));
            input(EntryOf(link), link.mAddressString, "CN");
        }
        // This test has to stand before the members are written. Returning here keeps
        // objectsConfigured_ free of a partial count and objectsInitialised_ unset by this pass.
        if (lost) {
            // The exchange was lost, not the reference: everything is asked again after the
            // next association.
            LOG4CXX_ERROR(logger, "object initialisation stopped: the provider connection failed with status "
                                      << StatusText(lastCheckStatus_) << ", release");
            iedModel_.reset();
            SetState(Release);
            clientTimer_.StartMs(kRetryMs);
            return;
        }

        // Analog outputs, like the digital ones, are taken without a check against the IED and are
        // not part of configured. They too find their Object node by position, here in
        // aoObjectNodes.
        for (unsigned i = 0; i < links->getAnalogOutputCount(); ++i) {
            const CSetupMasterObjects::SAnalogOutputLink link = links->getAnalogOutput(static_cast<int>(i));
            ObjectEntry entry = EntryOf(link);
            entry.reference = link.mAddressString;
            std::string model = CtlModelText(setup_.aoObjectNodes, static_cast<int>(i));
            entry.ctlModel = static_cast<int16_t>(ControlModelCode(model));
            LOG4CXX_INFO(logger, "AO id=" << entry.id << " index=" << entry.index << " path=" << entry.reference
                                          << " ctlModel=" << model);
            aos.push_back(entry);
        }
        // Uses the configured link counts, not the lists, so inputs dropped as not found still
        // count here. Digital outputs are not part of the sum.
        linksObjects = links->getDigitalInputCount() + links->getAnalogInputCount() + links->getCounterInputCount() +
                           links->getAnalogOutputCount() > 0;
    }
    inputObjects_ = std::move(inputs);
    doObjects_ = std::move(dos);
    aoObjects_ = std::move(aos);
    // Added to the member, not assigned, whereas the three lists above replace their predecessors.
    objectsConfigured_ += configured;
    objectsInitialised_ = true;
    // Raised here but not cleared: a pass without such objects leaves an earlier true in place.
    if (linksObjects) rcbsInUse_ = true;
    pollCursor_ = 0;
    SetState(FilterConf);
}

// Compares the quoted data set text of each block with a text built the same way for each data set
// of the model, and appends the matches to serverRcbs_ without emptying it first. The caller must
// make sure that iedModel_ is set.
void Iec61850Client::PairRcbsWithDataSets() {
    const log4cxx::LoggerPtr& logger = GetLogger();
    const IedModel& model = *iedModel_;
    for (const IedLogicalDevice& device : model.devices) {
        for (const IedLogicalNode& node : device.logicalNodes) {
            for (const IedReportControl& rcb : node.reportControlBlocks) {
                // The stored text includes its quotes, so a block without a data set holds two
                // quote characters, not an empty string.
                if (rcb.datSet == "\"\"") continue;
                // A block under a device or node that the IED does not list cannot be used. The
                // warning is limited to blocks marked as configured; the others are skipped
                // quietly.
                if (!device.found || !node.found) {
                    if (rcb.configured != 0)
                        LOG4CXX_WARN(logger, "RCB " << RcbText(device.name, node.name, rcb.name, rcb.unbuffered == 0)
                                                    << " left out: the IED does not list its logical "
                                                    << (device.found ? "node " + node.name : "device " + device.name));
                    continue;
                }
                // An '@' marks a data set that belongs to the association and has no device or
                // node, so the name alone is compared: "@ds" in quotes. Any other is compared in
                // full, for example "LD/LN$ds" in quotes.
                const bool byName = rcb.datSet.find('@') != std::string::npos;
                // A block is listed once, with the first record of its data set: records of the
                // same data set (two entries naming it) hold the same members.
                bool listed = false;
                for (const IedLogicalDevice& dsDevice : model.devices) {
                    for (const IedLogicalNode& dsNode : dsDevice.logicalNodes) {
                        for (const IedDataSet& set : dsNode.dataSets) {
                            // Leaves only the innermost loop. The outer loops run on, but each
                            // later node with data sets stops here at its first one, so no second
                            // entry is made.
                            if (listed) break;
                            const std::string expected =
                                byName ? "\"" + set.name + "\""
                                       : "\"" + dsDevice.name + "/" + dsNode.name + "$" + set.name + "\"";
                            // The data set's own device and node must be listed by the IED as
                            // well. If they are not, the search goes on, as a later record may
                            // match.
                            if (rcb.datSet != expected || !dsDevice.found || !dsNode.found) continue;
                            listed = true;
                            LOG4CXX_INFO(logger, "found report=" << device.name << "/" << node.name << "." << rcb.name
                                                                 << ",DATA-SET=" << rcb.datSet);
                            IEC61850_SERVER_RCB entry;
                            entry.ld = device.name;
                            entry.ln = node.name;
                            entry.name = rcb.name;
                            entry.datSet = expected;
                            // Assigns only the RcbSettings part of the entry; names, data set and
                            // members are filled in separately around it.
                            static_cast<RcbSettings&>(entry) = rcb;
                            // An association's data set gets empty dsLd and dsLn, even though the
                            // model keeps it under some device and node.
                            const bool association = !set.name.empty() && set.name[0] == '@';
                            entry.dsLd = association ? std::string() : dsDevice.name;
                            entry.dsLn = association ? std::string() : dsNode.name;
                            entry.dsName = set.name;
                            for (const std::string& member : set.members) {
                                LOG4CXX_INFO(logger, expected << " member=" << member);
                                entry.members.push_back(member);
                            }
                            serverRcbs_.push_back(std::move(entry));
                        }
                    }
                }
            }
        }
    }
}

// Logs the time since initStartTime_ and marks the client as initialised. Both callers test
// IsInitialized first, so the time is not logged again for a client that is already initialised.
void Iec61850Client::LogInitialisationTime() {
    LOG4CXX_INFO(GetLogger(),
                 "Protocol initialization took: " << libcpp::StreamText(::protocol::UtcNow() - initStartTime_));
    setAsInitialized();
}

// Chooses between reports, polling and idling. With a model it pairs the report blocks first;
// without one the choice rests on the setup alone. Every branch ends in StartWork.
void Iec61850Client::ClientStateFilterConf() {
    const log4cxx::LoggerPtr& logger = GetLogger();
    if (iedModel_) {
        LOG4CXX_INFO(logger, "Find DIs and AIs");
        PairRcbsWithDataSets();
        // The entries of serverRcbs_ hold their own copies, so the model can go now. A later pass
        // without a new model takes one of the branches below.
        iedModel_.reset();
        if (serverRcbs_.empty()) {
            // Polling is the fallback: it starts only when no block could be paired and the setup
            // allows it.
            if (setup_.pollingMode) {
                LOG4CXX_INFO(logger, "Enabling client data polling => no BRCB's to enable, or client configured RCB's "
                                     "no working");
                clientPollActive_ = true;
            } else {
                LOG4CXX_INFO(logger, "No BRCB's to enable, or client configured RCB's no working. Connection idle");
            }
        } else {
            // The blocks start with an empty entry id and as not enabled, whatever settings were
            // copied from the model.
            for (IEC61850_SERVER_RCB& rcb : serverRcbs_) {
                rcb.entryId[0] = '\0';
                rcb.enabled = 0;
            }
            LOG4CXX_INFO(logger, "Enable " << serverRcbs_.size() << " RCB's");
            LOG4CXX_TRACE(logger, "=== Registered DATA-SETs summary ===");
            for (const IEC61850_SERVER_RCB& rcb : serverRcbs_)
                LOG4CXX_TRACE(logger, "DATA-SET=" << rcb.datSet << " members=" << rcb.members.size()
                                                  << " rptId=" << (rcb.rptId.empty() ? "<not-yet-set>" : rcb.rptId));
            LOG4CXX_TRACE(logger, "=== End of DATA-SETs summary ===");
            // With at least one paired block polling stays off, even if the setup has pollingMode
            // on.
            clientPollActive_ = false;
        }
        if (setup_.webServerOnlyMode && !IsInitialized()) LogInitialisationTime();
    } else if (setup_.pollingMode) {
        LOG4CXX_INFO(logger, "Enabling client data polling, nothing else to do");
        clientPollActive_ = true;
    } else if (setup_.webServerOnlyMode && !IsInitialized()) {
        LogInitialisationTime();
    } else {
        clientTimer_.StartMs(kRetryMs);
        LOG4CXX_ERROR(logger, "No configuration");
    }
    SetState(StartWork);
}

}  // namespace Gateway::Protocol::Iec61850
