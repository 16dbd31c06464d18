// The two states that learn the IED's model: ConfFromNetwork discovers every logical device,
// node, data set and report control block with the data set each reports; the configured mode
// starts from the ReportControl entries of the setup, checks them against the IED's directories
// and asks only for the members of their data sets. Both are step machines that make at most one
// provider request per run, the runs one after another: between requests the client's thread
// looks at a stop, and the channel at the protocol's status.
#include "iec61850/ClientListing.h"
#include "iec61850/Iec61850Client.h"

namespace Gateway::Protocol::Iec61850 {

namespace {

constexpr int kClassDataSets = 1;
constexpr int kClassBuffered = 2;
constexpr int kClassUnbuffered = 3;
constexpr int kStatusTimedOut = 12;  // the IED's request timed out

// Moves (ld, ln) to the first logical node at or after it; false past the last device.
bool AtNode(const IedModel& model, uint32_t& ld, uint32_t& ln) {
    // Devices without nodes are passed over, and ln restarts at 0 for each device entered. With
    // devices of 2, 0 and 1 nodes, (0, 2) becomes (2, 0). The callers pass ldIndex_ and lnIndex_
    // by reference, so the place reached here is kept for the next run.
    while (ld < model.devices.size()) {
        if (ln < model.devices[ld].logicalNodes.size()) return true;
        ++ld;
        ln = 0;
    }
    return false;
}

// Moves (ld, ln, item) to the first item of items(node) at or after it that take() accepts;
// false past the last device.
template <class Items, class Take>
bool AtItem(const IedModel& model, uint32_t& ld, uint32_t& ln, uint32_t& item, Items items, Take take) {
    // An accepted item at the current place is kept, so a repeated call does not move. A caller
    // that has finished with an item must step item itself, or it gets the same one again.
    while (AtNode(model, ld, ln)) {
        const auto& list = items(model.devices[ld].logicalNodes[ln]);
        while (item < list.size() && !take(list[item])) ++item;
        if (item < list.size()) return true;
        ++ln;
        // An item index means something only within its own node, so the next node is searched
        // from its first item.
        item = 0;
    }
    return false;
}

const std::vector<IedDataSet>& DataSets(const IedLogicalNode& node) { return node.dataSets; }

}  // namespace

// Every step starts its walk from the first device, node and item. Calling this in the middle of a
// walk, even with the same step number, would start that walk over.
void Iec61850Client::SetConfStep(int32_t step) {
    confStep_ = step;
    ldIndex_ = lnIndex_ = itemIndex_ = 0;
}

// Ends the attempt: the partly built model is dropped, which makes the next entry into either
// state begin again at step 1. References into the model dangle afterwards, so callers return at
// once. The legacy flag stands for discovery from the network and selects the log text here.
void Iec61850Client::ConfFailed(int status, bool legacy) {
    if (legacy)
        LOG4CXX_ERROR(GetLogger(), "iec61850_x() failed, in mode legacy with status=" << StatusText(status)
                                                                                      << " state=" << confStep_);
    else
        LOG4CXX_ERROR(GetLogger(), "iec61850_x() failed with status=" << StatusText(status) << " state=" << confStep_);
    // The step is cleared only after the messages above have logged where the attempt failed.
    iedModel_.reset();
    confStep_ = 0;
    SetState(Release);
    clientTimer_.StartMs(kRetryMs);
}

// One request of a walk over every logical node with the node directory of that class: data
// set names (1), buffered (2) or unbuffered (3) block names. False when the walk is complete.
bool Iec61850Client::ConfNodeNames(int acsiClass, bool legacy) {
    IedModel& model = *iedModel_;
    // A model without nodes ends the walk here with no request made.
    if (!AtNode(model, ldIndex_, lnIndex_)) return false;
    IedLogicalDevice& device = model.devices[ldIndex_];
    IedLogicalNode& node = device.logicalNodes[lnIndex_];
    const int index = connectionIndex_;
    const Listed l = List([&](int* more, char* entry) {
        return api_->GetLogicalNodeDirectory(index, device.name.c_str(), node.name.c_str(), acsiClass, "", more, entry);
    });
    if (l.status != 0) {
        LOG4CXX_ERROR(GetLogger(), "GetLogicalNodeDirectory failed with status: " << StatusText(l.status));
        ConfFailed(l.status, legacy);
        // ConfFailed has already left the state and freed the model that device and node refer to.
        // True makes the caller return without moving to the next step.
        return true;
    }
    // An empty name with status 0 is not an error: nothing is added, and the walk goes on as
    // moreFollows says.
    if (!l.entry.empty()) {
        if (acsiClass == kClassDataSets) {
            LOG4CXX_TRACE(GetLogger(), "LD=" << device.name << " LN=" << node.name << " DataSet=" << l.entry);
            node.dataSets.push_back(IedDataSet{l.entry, {}});
        } else {
            const bool unbuffered = acsiClass == kClassUnbuffered;
            LOG4CXX_TRACE(GetLogger(), "LD=" << device.name << " LN=" << node.name << (unbuffered ? " urcb=" : " brcb=")
                                             << l.entry);
            IedReportControl rcb;
            rcb.name = l.entry;
            // Both kinds share one list, filled by separate walks, so this flag is what lets
            // ConfRcbDataSets pick out the blocks of its own kind.
            rcb.unbuffered = unbuffered ? 1 : 0;
            node.reportControlBlocks.push_back(rcb);
        }
    }
    // While more follow, the index stays and the next run repeats the same request for the same
    // node, adding another name.
    if (l.moreFollows == 0) ++lnIndex_;
    // Looking ahead after the move lets the caller change step in the same run as the last
    // request. It also passes over devices without nodes.
    return AtNode(model, ldIndex_, lnIndex_);
}

// One "DatSet" read of the next discovered block of that kind, or the step after the last.
void Iec61850Client::ConfRcbDataSets(bool unbuffered) {
    IedModel& model = *iedModel_;
    // The return type is spelled out because a deduced one would drop the reference and copy each
    // node's list during the search.
    const auto blocks = [](const IedLogicalNode& node) -> const std::vector<IedReportControl>& {
        return node.reportControlBlocks;
    };
    const auto ofKind = [unbuffered](const IedReportControl& rcb) { return (rcb.unbuffered != 0) == unbuffered; };
    // Without a block of this kind the step changes with no request. The buffered walk goes from
    // step 5 to 6, the unbuffered one from 7 to 8.
    if (!AtItem(model, ldIndex_, lnIndex_, itemIndex_, blocks, ofKind)) {
        SetConfStep(unbuffered ? 8 : 6);
        if (!unbuffered) LOG4CXX_INFO(GetLogger(), "fetching logical node URCB");
        return;
    }
    IedLogicalDevice& device = model.devices[ldIndex_];
    IedLogicalNode& node = device.logicalNodes[lnIndex_];
    IedReportControl& rcb = node.reportControlBlocks[itemIndex_];
    char text[PROVIDER_TEXT_SIZE] = {};
    const int status = unbuffered ? api_->GetUrcbValues(connectionIndex_, device.name.c_str(), node.name.c_str(),
                                                        rcb.name.c_str(), "DatSet", text)
                                  : api_->GetBrcbValues(connectionIndex_, device.name.c_str(), node.name.c_str(),
                                                        rcb.name.c_str(), "DatSet", text);
    // A block that cannot be read ends the whole discovery, unlike a data set without a readable
    // directory in ConfMembers, which is passed over. Only the network state uses this method,
    // hence the fixed legacy flag.
    if (status != 0) {
        ConfFailed(status, true);
        return;
    }
    text[PROVIDER_TEXT_SIZE - 1] = '\0';
    // A block that reports no data set stays in the model, with datSet left as it was constructed.
    if (text[0] != '\0') {
        rcb.datSet = text;
        LOG4CXX_INFO(GetLogger(), "LD=" << device.name << " LN=" << node.name << (unbuffered ? " urcb=" : " brcb=")
                                        << rcb.name << " DataSet=" << rcb.datSet);
    }
    // AtItem stays on an accepted block, so without this increment the next run would read the
    // same one again.
    ++itemIndex_;
    if (!AtItem(model, ldIndex_, lnIndex_, itemIndex_, blocks, ofKind)) {
        SetConfStep(unbuffered ? 8 : 6);
        if (!unbuffered) LOG4CXX_INFO(GetLogger(), "fetching logical node URCB");
    }
}

// One request of the walk over every data set's members. False when the handler has left
// (the failure path); the step moves on after the last data set.
bool Iec61850Client::ConfMembers(bool legacy) {
    IedModel& model = *iedModel_;
    const auto every = [](const IedDataSet&) { return true; };
    // The two states number their steps differently: the closing request is step 9 when
    // discovering and step 5 in the configured mode.
    const int32_t next = legacy ? 9 : 5;
    if (!AtItem(model, ldIndex_, lnIndex_, itemIndex_, DataSets, every)) {
        SetConfStep(next);
        return true;
    }
    IedLogicalDevice& device = model.devices[ldIndex_];
    IedLogicalNode& node = device.logicalNodes[lnIndex_];
    IedDataSet& set = node.dataSets[itemIndex_];
    const int index = connectionIndex_;
    const Listed l = List([&](int* more, char* entry) {
        return api_->GetDataSetDirectory(index, device.name.c_str(), node.name.c_str(), set.name.c_str(), more, entry);
    });
    // A time-out gives up the attempt. Other non-zero statuses take the branch below, which costs
    // one data set its members but lets the walk continue.
    if (l.status == kStatusTimedOut) {
        if (!legacy) LOG4CXX_WARN(GetLogger(), "MMS timed out for getDataSetDirectory");
        ConfFailed(l.status, legacy);
        return false;
    }
    if (l.status != 0) {
        if (legacy)
            LOG4CXX_INFO(GetLogger(), "GetDataSetDirectory LD=" << device.name << " LN=" << node.name
                                                                << " DataSet=" << set.name << " no members ?");
        else
            LOG4CXX_WARN(GetLogger(), "GetDataSetDirectory status=" << StatusText(l.status) << " LD=" << device.name
                                                                    << " LN=" << node.name << " DataSet=" << set.name
                                                                    << " no members ?");
        // The set stays in the model with the members gathered so far, which is none if its first
        // request failed.
        ++itemIndex_;
    } else {
        if (!l.entry.empty()) {
            LOG4CXX_INFO(GetLogger(), "GetDataSetDirectory LD=" << device.name << " LN=" << node.name << " DataSet="
                                                                << set.name << " member=" << l.entry);
            set.members.push_back(l.entry);
        }
        // With more to follow, the next run asks for the same set again and appends to its
        // members, so they keep the order in which the IED's directory gave them.
        if (l.moreFollows == 0) ++itemIndex_;
    }
    // After the last set the step changes in this same run. Otherwise the indexes now point at the
    // next set, possibly in a later node or device.
    if (!AtItem(model, ldIndex_, lnIndex_, itemIndex_, DataSets, every)) SetConfStep(next);
    return true;
}

// The closing server directory request, repeated while more follow. False when the handler
// has left (the failure path).
bool Iec61850Client::ConfClosing(bool legacy) {
    const int index = connectionIndex_;
    // The listed names are not used here; just the status and moreFollows count. A failure still
    // discards the model, although the members have been gathered by then.
    const Listed l = List([&](int* more, char* entry) { return api_->GetServerDirectory(index, 0, more, entry); });
    if (l.status != 0) {
        ConfFailed(l.status, legacy);
        return false;
    }
    // Neither state has a case for its number here, 10 or 6, so the next run falls to the default
    // branch and goes on to InitObjects.
    if (l.moreFollows == 0) SetConfStep(legacy ? 10 : 6);
    return true;
}

// The steps run in order from 1 to 9: devices, nodes, data set names, buffered names and their
// DatSet, unbuffered names and their DatSet, members, closing request. The order matters, since
// each walk goes over what earlier steps have put into the model.
void Iec61850Client::ClientStateConfFromNetwork() {
    // One request per run, the runs one after another: the communication delay paces the work
    // of an IED that is learnt, not each request of learning it.
    clientTimer_.Stop();
    const log4cxx::LoggerPtr& logger = GetLogger();
    // A missing model marks a fresh start, on first entry or after ConfFailed. While it exists,
    // confStep_ and the indexes say where the previous run stopped.
    if (!iedModel_) {
        iedModel_ = std::make_unique<IedModel>();
        SetConfStep(1);
        LOG4CXX_INFO(logger, "loading configuration from network, fetching logical devices");
    }
    IedModel& model = *iedModel_;
    const int index = connectionIndex_;
    switch (confStep_) {
    case 1: {
        const Listed l = List([&](int* more, char* entry) { return api_->GetServerDirectory(index, 0, more, entry); });
        if (l.status != 0) {
            LOG4CXX_ERROR(logger, "iec61850_getServerDirectory failed with status " << StatusText(l.status));
            ConfFailed(l.status, true);
            return;
        }
        if (!l.entry.empty()) {
            LOG4CXX_TRACE(logger, "LD=" << l.entry);
            // The IED itself listed this device, so it is marked found at once; the configured
            // mode has to establish that in a separate step.
            model.devices.push_back(IedLogicalDevice{l.entry, {}, true});
        }
        if (l.moreFollows == 0) {
            SetConfStep(2);
            LOG4CXX_INFO(logger, "fetching logical node");
        }
        return;
    }
    case 2: {
        // This walk uses ldIndex_ alone. AtNode cannot serve here, because it passes over devices
        // without nodes and none has been filled in yet.
        if (ldIndex_ < model.devices.size()) {
            IedLogicalDevice& device = model.devices[ldIndex_];
            const Listed l = List([&](int* more, char* entry) {
                return api_->GetLogicalDeviceDirectory(index, device.name.c_str(), more, entry);
            });
            if (l.status != 0) {
                LOG4CXX_ERROR(logger, "GetLogicalDeviceDirectory failed with status " << StatusText(l.status));
                ConfFailed(l.status, true);
                return;
            }
            if (!l.entry.empty()) {
                LOG4CXX_TRACE(logger, "LD=" << device.name << " LN=" << l.entry);
                IedLogicalNode node;
                node.name = l.entry;
                device.logicalNodes.push_back(node);
            }
            if (l.moreFollows == 0) ++ldIndex_;
        }
        if (ldIndex_ >= model.devices.size()) {
            SetConfStep(3);
            LOG4CXX_INFO(logger, "fetching logical node data set");
        }
        return;
    }
    case 3:
    case 4:
    case 6: {
        const int acsiClass = confStep_ == 3 ? kClassDataSets : confStep_ == 4 ? kClassBuffered : kClassUnbuffered;
        // Kept in a local because a failure inside ConfNodeNames sets confStep_ back to 0.
        const int32_t step = confStep_;
        // The step advances only when the walk is complete and the client is still in this state
        // and step; otherwise a failed attempt could be moved on after its release had begun.
        if (ConfNodeNames(acsiClass, true) || clientState_ != ConfFromNetwork || confStep_ != step) return;
        SetConfStep(step + 1);
        if (step == 3) LOG4CXX_INFO(logger, "fetching logical node BRCB");
        if (step == 4) LOG4CXX_INFO(logger, "fetching logical node BRCB values");
        if (step == 6) LOG4CXX_INFO(logger, "fetching logical node URCB values");
        return;
    }
    case 5: ConfRcbDataSets(false); return;
    case 7: ConfRcbDataSets(true); return;
    case 8: ConfMembers(true); return;
    case 9: ConfClosing(true); return;
    default:
        SetConfStep(0);
        SetState(InitObjects);
        return;
    }
}

// Splits one configured entry and adds its records if the IED has the block. "LD1/LLN0$BR$rcbA"
// gives device LD1, node LLN0 and the buffered block rcbA. An entry that is malformed or whose
// block cannot be read is logged and left out, and the remaining entries are still handled.
void Iec61850Client::AddConfiguredRcb(const ReportControlEntry& entry) {
    const log4cxx::LoggerPtr& logger = GetLogger();
    const std::string& path = entry.path;
    const std::size_t slash = path.find('/');
    if (slash == std::string::npos) {
        LOG4CXX_ERROR(logger, "RCB path=" << path << " invalid LD");
        return;
    }
    const std::string ld = path.substr(0, slash);
    const std::string rest = path.substr(slash + 1);
    bool unbuffered = false;
    std::size_t tag = rest.find("$BR$");
    if (tag == std::string::npos) {
        tag = rest.find("$RP$");
        // Set before it is known whether the second tag exists; the check below returns before the
        // flag is used if neither was found.
        unbuffered = true;
    }
    if (tag == std::string::npos) {
        LOG4CXX_ERROR(logger, "RCB path=" << path << " invalid FC");
        return;
    }
    const std::string ln = rest.substr(0, tag);
    // Both tags are four characters long, so the name starts at the same distance from either.
    const std::string name = rest.substr(tag + 4);

    const std::string& dsPath = entry.datSetPath;
    std::string dsLd, dsLn, dsName;
    // A name starting with @ carries no device or node. It is kept whole, with the @, and filed
    // under the block's own node further down.
    if (!dsPath.empty() && dsPath[0] == '@') {
        dsName = dsPath;
    } else {
        const std::size_t dsSlash = dsPath.find('/');
        if (dsSlash == std::string::npos) {
            LOG4CXX_ERROR(logger, "DataSet Path=" << dsPath << " invalid LD");
            return;
        }
        // The search starts behind the slash. In "LD1/LLN0$ds1" the slash is at 3 and the dollar
        // at 8, so the node is the 4 characters from 4, LLN0, and the name is ds1.
        const std::size_t dollar = dsPath.find('$', dsSlash + 1);
        if (dollar == std::string::npos) {
            LOG4CXX_ERROR(logger, "DataSet Path=" << dsPath << " invalid LN");
            return;
        }
        dsLd = dsPath.substr(0, dsSlash);
        dsLn = dsPath.substr(dsSlash + 1, dollar - dsSlash - 1);
        dsName = dsPath.substr(dollar + 1);
    }

    // Does the IED have the block?
    char text[PROVIDER_TEXT_SIZE] = {};
    // Only the status of this read matters; the value returned in text is not looked at.
    const int status = unbuffered ? api_->GetUrcbValues(connectionIndex_, ld.c_str(), ln.c_str(), name.c_str(), "RptEna", text)
                                  : api_->GetBrcbValues(connectionIndex_, ld.c_str(), ln.c_str(), name.c_str(), "RptEna", text);
    if (status != 0) {
        if (!dsName.empty())
            LOG4CXX_ERROR(logger, "RCB " << ld << "/" << ln << "$" << name << " not found (" << StatusText(status) << ")");
        else
            LOG4CXX_ERROR(logger, "DataSet name empty for RCB " << ld << "/" << ln << "$" << name);
        return;
    }
    // A path such as "LD1/LLN0$" passes the parsing with an empty name. No record is made, as
    // there would be no data set to ask members for.
    if (dsName.empty()) return;

    IedReportControl rcb;
    rcb.name = name;
    // The quotation marks become part of the stored value, whereas a discovered block holds the
    // text as the IED returned it.
    rcb.datSet = "\"" + dsPath + "\"";
    // Assigns just the ReportTriggers part of the block, so the name and datSet set above are
    // untouched.
    static_cast<ReportTriggers&>(rcb) = entry;
    rcb.configured = 1;
    rcb.unbuffered = unbuffered ? 1 : 0;

    // With the IED check, a record counts only once the IED lists its device and node.
    const bool found = !setup_.checkIed;
    IedModel& model = *iedModel_;
    IedLogicalDevice device{ld, {}, found};
    IedLogicalNode node{ln, {}, {rcb}, found};
    const IedDataSet set{dsName, {}};
    // The set goes into the block's own node, into another device, or into another node of the
    // same device. The @ test has to come first: such a name leaves dsLd empty, which would
    // otherwise count as a different device.
    if (dsPath[0] == '@' || (dsLd == ld && dsLn == ln)) {
        node.dataSets.push_back(set);
        device.logicalNodes.push_back(node);
    } else if (dsLd != ld) {
        device.logicalNodes.push_back(node);
        model.devices.push_back(IedLogicalDevice{dsLd, {IedLogicalNode{dsLn, {set}, {}, found}}, found});
    } else {
        device.logicalNodes.push_back(node);
        device.logicalNodes.push_back(IedLogicalNode{dsLn, {set}, {}, found});
    }
    // Records are not merged. Two entries on LD1 give two devices of that name, so code that looks
    // up a device by name must expect several matches.
    model.devices.push_back(device);
    LOG4CXX_INFO(logger, "RCB path=" << path << "(ld=" << ld << " ln=" << ln << " rcb=" << name << ")"
                                     << " DataSet Path=" << dsPath << "(ld=" << dsLd << " ln=" << dsLn
                                     << " dataSet=" << dsName << ")");
}

void Iec61850Client::ConfCheckDevices() {
    const log4cxx::LoggerPtr& logger = GetLogger();
    const int index = connectionIndex_;
    const Listed l = List([&](int* more, char* entry) { return api_->GetServerDirectory(index, 0, more, entry); });
    if (l.status != 0) {
        LOG4CXX_ERROR(logger, "iec61850_getServerDirectory failed with status " << StatusText(l.status));
        ConfFailed(l.status, false);
        return;
    }
    if (!l.entry.empty()) {
        LOG4CXX_INFO(logger, "GetServerDirectory OBJECT_CLASS_LD entry: " << l.entry << " more: " << l.moreFollows);
        // The loop goes on after a match because several records can carry the same device name.
        // Those that no listing entry matches keep found false, which is not a failure here.
        for (IedLogicalDevice& device : iedModel_->devices) {
            if (device.name != l.entry) continue;
            LOG4CXX_INFO(logger, "GetServerDirectory OBJECT_CLASS_LD verified LD " << l.entry);
            device.found = true;
        }
    } else {
        LOG4CXX_INFO(logger, "GetServerDirectory OBJECT_CLASS_LD entry empty (Initial bit set to 0)");
    }
    if (l.moreFollows == 0) SetConfStep(3);
}

void Iec61850Client::ConfCheckNodes() {
    const log4cxx::LoggerPtr& logger = GetLogger();
    IedModel& model = *iedModel_;
    // If no entry produced a record, there is nothing to ask and the step moves straight on to 4.
    if (ldIndex_ < model.devices.size()) {
        IedLogicalDevice& device = model.devices[ldIndex_];
        const int index = connectionIndex_;
        const Listed l = List([&](int* more, char* entry) {
            return api_->GetLogicalDeviceDirectory(index, device.name.c_str(), more, entry);
        });
        if (l.status != 0) {
            LOG4CXX_ERROR(logger, "GetLogicalDeviceDirectory failed with status " << StatusText(l.status));
            ConfFailed(l.status, false);
            return;
        }
        if (!l.entry.empty()) {
            LOG4CXX_INFO(logger, "GetLogicalDeviceDirectory " << device.name << " LN entry: " << l.entry
                                                              << " more: " << l.moreFollows);
            // Marks nodes in this record alone. Another record of the same device is checked by
            // its own request when ldIndex_ reaches it.
            for (IedLogicalNode& node : device.logicalNodes) {
                if (node.name != l.entry) continue;
                LOG4CXX_INFO(logger, "GetLogicalDeviceDirectory " << device.name << " verified LN " << l.entry);
                node.found = true;
            }
        } else {
            LOG4CXX_INFO(logger, "GetLogicalDeviceDirectory " << device.name << " entry empty");
        }
        if (l.moreFollows == 0) ++ldIndex_;
    }
    if (ldIndex_ >= model.devices.size()) SetConfStep(4);
}

// Step 1 turns the configured entries into records, 2 and 3 check devices and nodes, 4 gathers
// members and 5 makes the closing request. Members are requested for the data sets named in the
// setup, so no block or data set names are listed from the IED.
void Iec61850Client::ClientStateConfFromNetworkOnlyDataSetMembers() {
    clientTimer_.Stop();  // the runs one after another, as in ConfFromNetwork
    if (!iedModel_) {
        iedModel_ = std::make_unique<IedModel>();
        SetConfStep(1);
    }
    switch (confStep_) {
    case 1: {
        const std::vector<ReportControlEntry>& entries = setup_.reportControls;
        // In this step itemIndex_ counts setup entries, one per run. It advances whatever becomes
        // of the entry, so a rejected one is not tried again.
        if (itemIndex_ < entries.size()) AddConfiguredRcb(entries[itemIndex_++]);
        // An empty list moves on at once. Without the IED check, steps 2 and 3 are skipped, which
        // is why the records are then created as found. SetConfStep also returns itemIndex_ to 0,
        // where the members walk needs it.
        if (itemIndex_ >= entries.size()) SetConfStep(setup_.checkIed ? 2 : 4);
        return;
    }
    case 2: ConfCheckDevices(); return;
    case 3: ConfCheckNodes(); return;
    case 4: ConfMembers(false); return;
    case 5: ConfClosing(false); return;
    default:
        // Clears the step and indexes but keeps the model, which now holds the gathered records.
        SetConfStep(0);
        SetState(InitObjects);
        return;
    }
}

}  // namespace Gateway::Protocol::Iec61850
