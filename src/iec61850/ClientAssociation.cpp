// The states that bring an IEC 61850 client to an association: InitProvider (the provider
// daemon runs), Associate, and the optional readout of the IED's structure after it.
#include <chrono>
#include <filesystem>

#include "iec61850/ClientListing.h"
#include "iec61850/ClientProviderControl.h"
#include "iec61850/Iec61850Client.h"

namespace Gateway::Protocol::Iec61850 {

namespace {

// Joins the words with single spaces for the log lines. A word that holds a space is not quoted,
// so {"a", "b c"} reads "a b c"; an empty list gives an empty text.
std::string Joined(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
    return line;
}

}  // namespace

void Iec61850Client::ClientStateInitProvider() {
    // TryLock may come back without the lock: the state then stays as it is and the timer is set
    // for a retry. Once taken, the lock is held until this method returns, so the whole search,
    // ending and starting in FindOrStartProvider runs under it.
    std::unique_lock<std::mutex> lock = control_->TryLock();
    if (!lock.owns_lock()) {
        LOG4CXX_TRACE(initProviderLogger_, "Locked. Idle for " << kRetryMs << " msec");
        clientTimer_.StartMs(kRetryMs);
        return;
    }
    if (externalProvider_) {
        LOG4CXX_INFO(initProviderLogger_, "External provider mode - skipping provider check/start");
        // The result of Init picks only the log text here; both outcomes lead to Associate, and no
        // provider process is looked for.
        const int initialised = api_->Init();
        char version[PROVIDER_NAME_SIZE] = {};
        api_->Version(version, sizeof version);
        if (initialised != 0)
            LOG4CXX_INFO(initProviderLogger_, "Init provider done (external) with lib version: " << version);
        else
            LOG4CXX_INFO(initProviderLogger_, "Init provider (external) with lib version: " << version);
        SetState(Associate);
        return;
    }
    FindOrStartProvider();
}

// Repeats search, wait and start until one of three ends: the process is found and the state
// becomes Associate, StartProvider refuses the path and the retry timer is armed, or a stop is
// requested. In the last two the state is left unchanged.
void Iec61850Client::FindOrStartProvider() {
    while (!IsStopRequested()) {
        LOG4CXX_TRACE(initProviderLogger_, "looking for: " << Joined(providerProcessText_));
        const long pid = control_->Find(providerProcessText_);
        if (pid != 0) {
            char version[PROVIDER_NAME_SIZE] = {};
            api_->Version(version, sizeof version);
            if (api_->Init() != 0)
                LOG4CXX_TRACE(initProviderLogger_, "init provider done by other client with lib version: " << version);
            else
                LOG4CXX_TRACE(initProviderLogger_, "init provider with lib with version: " << version);
            LOG4CXX_DEBUG(initProviderLogger_, "provider process " << pid << ": " << Joined(providerProcessText_));
            providerStartUp_.Stop();
            SetState(Associate);
            return;
        }
        // A daemon started here that is slow to show (a loaded machine) is waited for, not
        // started a second time; one that never shows is started again after the start-up time.
        if (!providerStartUp_.IsExpired()) {
            LOG4CXX_DEBUG(initProviderLogger_, "provider started, not yet running; waiting up to "
                                                   << providerStartUp_.RemainingMs() << " msec more");
        } else {
            EndOtherProvider();
            // False means the path itself cannot be used, so the loop is left. A start command
            // that failed returns true without setting the start-up timer, so after the sleep the
            // next round searches and, finding nothing, tries to start again.
            if (!StartProvider()) {
                clientTimer_.StartMs(kRetryMs);
                return;
            }
        }
        Sleep(kRetryMs);
    }
}

// A daemon that holds the provider's address and port but was started with other options (the
// ntp file, the provider options) or from another path keeps the new one from listening; the
// settings say which daemon is wanted, so that one ends first.
void Iec61850Client::EndOtherProvider() {
    // The full wanted command line goes in. Its words at index 2 and 3 are printed below as
    // address and port, so providerProcessText_ must hold at least four words.
    const std::vector<ProcessEntry> others = control_->OthersOnSocket(providerProcessText_);
    if (others.empty()) return;
    LOG4CXX_INFO(initProviderLogger_, "provider process " << others.front().pid << " on " << providerProcessText_[2]
                                                          << ":" << providerProcessText_[3] << " runs as \""
                                                          << Joined(others.front().argv) << "\": ending it"
                                                          << (others.size() > 1 ? " and its connections" : "")
                                                          << " to start \"" << Joined(providerProcessText_) << "\"");
    control_->End(others, std::chrono::milliseconds(kRetryMs), [this] { return IsStopRequested(); });
}

// Tells whether a start was attempted, not whether it worked: false is returned only for a path
// that is not absolute, before any command runs. providerProcessText_ must not be empty, since
// front() is read at once.
bool Iec61850Client::StartProvider() {
    const std::string& path = providerProcessText_.front();
    if (!std::filesystem::path(path).is_absolute()) {
        LOG4CXX_ERROR(initProviderLogger_, "iec61850.provider.path is not an absolute path: " << path);
        return false;
    }
    LOG4CXX_INFO(initProviderLogger_, "Starting IEC61850 provider mmsprovd: " << Joined(providerStartCommand_));
    const libcpp::CommandResult result = control_->Start(providerStartCommand_);
    if (result.exitCode == 0) providerStartUp_.StartMs(kProviderStartUpMs);
    if (result.exitCode != 0) {
        std::string output = result.output;
        while (!output.empty() && output.back() == '\n') output.pop_back();
        LOG4CXX_ERROR(initProviderLogger_,
                      "Starting the provider failed with exit code " << result.exitCode << ": " << output);
    }
    return true;
}

int Iec61850Client::providerRunning() {
    std::vector<long> gone;
    const bool running = control_->Running([this] { return IsStopRequested(); }, &gone);
    for (long pid : gone) LOG4CXX_INFO(checkProviderLogger_, "provider process " << pid << " has ended");
    return running ? 1 : 0;
}

void Iec61850Client::ClientStateAssociate() { AssociateNow(); }

// Makes one association attempt and chooses the next state itself: Release with the retry timer on
// failure, otherwise the readout or the state from StateAfterAssociation. The provider's status is
// returned unchanged, 0 for success.
int Iec61850Client::AssociateNow() {
    int index = connectionIndex_;
    const int status = api_->Associate(&associateRecord_, &index);
    // Also a failed association may hold its slot: the release that follows frees it.
    SetConnectionIndex(index);
    if (status != 0) {
        LOG4CXX_ERROR(GetLogger(), "ASSOCIATE failed for " << iedIpAddress_ << " with status " << StatusText(status));
        SetState(Release);
        clientTimer_.StartMs(kRetryMs);
        return status;
    }
    LOG4CXX_INFO(GetLogger(), "ASSOCIATE ok for " << iedIpAddress_);
    // Starts the readout at its first step even when an earlier one was broken off halfway with
    // its step still set.
    if (setup_.forceReadout) readoutStep_ = 0;
    SetState(setup_.forceReadout ? ForceReadout : StateAfterAssociation());
    return status;
}

// The order of the tests decides. Objects already set up by ClientStateInitObjects go straight to
// work; then comes polling, then web server only, both without report control blocks; otherwise
// rcbFromUser picks one of the two ConfFromNetwork states. With polling and web server only both
// set, the polling branch is taken and clientPollActive_ becomes false.
ClientState Iec61850Client::StateAfterAssociation() {
    if (objectsInitialised_) return StartWork;
    if (setup_.pollingMode) {
        rcbsInUse_ = false;
        clientPollActive_ = !setup_.webServerOnlyMode;
        return InitObjects;
    }
    if (setup_.webServerOnlyMode) {
        rcbsInUse_ = false;
        return InitObjects;
    }
    return setup_.rcbFromUser ? ConfFromNetworkOnlyDataSetMembers : ConfFromNetwork;
}

// Walks the IED's tree by readoutStep_: 1 lists logical devices, 2 the logical nodes of one
// device, 3 a node's data sets, 4 the members of one set, 5 and 6 the node's buffered and
// unbuffered report control blocks. After 6 comes 3 for the next node, after the last node 2 for
// the next device, and after the last device 100. Lists and indices are members because a run
// handles one entry and returns.
void Iec61850Client::ClientStateForceReadout() {
    // One request per run, the runs one after another.
    clientTimer_.Stop();
    const log4cxx::LoggerPtr& logger = readoutLogger_;
    const int index = connectionIndex_;
    switch (readoutStep_) {
    case 0:
        readoutLds_.clear();
        readoutLns_.clear();
        readoutDataSets_.clear();
        readoutLd_.clear();
        readoutLn_.clear();
        readoutDataSet_.clear();
        readoutLdIndex_ = readoutLnIndex_ = readoutDataSetIndex_ = 0;
        LOG4CXX_INFO(logger, "=== IED Structure Readout BEGIN for " << iedIpAddress_ << " ===");
        readoutStep_ = 1;
        break;
    case 1: {
        const Listed l = List([&](int* more, char* entry) { return api_->GetServerDirectory(index, 0, more, entry); });
        if (l.status != 0) {
            LOG4CXX_ERROR(logger, "getServerDirectory(LD) failed: " << StatusText(l.status));
            // No case has this number, so the next run lands in default, which reports the failure
            // and releases the association. A failed device list is the one list request that ends
            // the readout; the others log a warning and go on.
            readoutStep_ = 999;
            break;
        }
        if (!l.entry.empty()) {
            LOG4CXX_INFO(logger, "LD[" << readoutLds_.size() << "]: " << l.entry);
            readoutLds_.push_back(l.entry);
        }
        // The step changes only when nothing more follows; until then the next run asks again.
        // Without a device, step 2 finds index 0 not below size 0 and goes on to 100.
        if (l.moreFollows == 0) {
            LOG4CXX_INFO(logger, "Total Logical Devices: " << readoutLds_.size());
            readoutLdIndex_ = 0;
            readoutStep_ = 2;
        }
        break;
    }
    case 2: {
        if (readoutLdIndex_ >= static_cast<int32_t>(readoutLds_.size())) {
            readoutStep_ = 100;
            break;
        }
        readoutLd_ = readoutLds_[readoutLdIndex_];
        const Listed l = List([&](int* more, char* entry) {
            return api_->GetLogicalDeviceDirectory(index, readoutLd_.c_str(), more, entry);
        });
        // Skips this device: the step stays 2 with the index moved on, and nodes already collected
        // are thrown away so that they do not count for the next device.
        if (l.status != 0) {
            LOG4CXX_WARN(logger, "getLogicalDeviceDirectory(" << readoutLd_ << ") failed: " << StatusText(l.status));
            readoutLnIndex_ = 0;
            ++readoutLdIndex_;
            readoutLns_.clear();
            break;
        }
        if (!l.entry.empty()) {
            readoutLns_.push_back(l.entry);
            LOG4CXX_INFO(logger, "  " << readoutLd_ << "/" << l.entry);
        }
        if (l.moreFollows == 0) {
            LOG4CXX_INFO(logger, "  Total LNs in " << readoutLd_ << ": " << readoutLns_.size());
            readoutLnIndex_ = 0;
            readoutStep_ = 3;
        }
        break;
    }
    case 3: {
        if (readoutLnIndex_ >= static_cast<int32_t>(readoutLns_.size())) {
            readoutLnIndex_ = 0;
            ++readoutLdIndex_;
            readoutLns_.clear();
            readoutStep_ = 2;
            break;
        }
        readoutLn_ = readoutLns_[readoutLnIndex_];
        const Listed l = List([&](int* more, char* entry) {
            return api_->GetLogicalNodeDirectory(index, readoutLd_.c_str(), readoutLn_.c_str(), 1, "", more, entry);
        });
        if (l.status != 0) {
            LOG4CXX_WARN(logger, "getLogicalNodeDirectory(DataSet) for " << readoutLd_ << "/" << readoutLn_
                                                                         << " failed: " << StatusText(l.status));
            readoutStep_ = 5;
            break;
        }
        if (!l.entry.empty()) {
            readoutDataSets_.push_back(l.entry);
            LOG4CXX_INFO(logger, "    DataSet: " << readoutLd_ << "/" << readoutLn_ << "$" << l.entry);
        }
        if (l.moreFollows == 0) {
            readoutDataSetIndex_ = 0;
            readoutStep_ = 4;
        }
        break;
    }
    case 4: {
        // Reached at once for a node without data sets. The list is emptied here so that step 3
        // starts the next node with none.
        if (readoutDataSetIndex_ >= static_cast<int32_t>(readoutDataSets_.size())) {
            readoutDataSets_.clear();
            readoutDataSetIndex_ = 0;
            readoutStep_ = 5;
            break;
        }
        readoutDataSet_ = readoutDataSets_[readoutDataSetIndex_];
        const Listed l = List([&](int* more, char* entry) {
            return api_->GetDataSetDirectory(index, readoutLd_.c_str(), readoutLn_.c_str(), readoutDataSet_.c_str(),
                                             more, entry);
        });
        if (l.status != 0) {
            LOG4CXX_WARN(logger, "getDataSetDirectory for " << readoutLd_ << "/" << readoutLn_ << "$" << readoutDataSet_
                                                            << " failed: " << StatusText(l.status));
            ++readoutDataSetIndex_;
            break;
        }
        if (!l.entry.empty()) LOG4CXX_INFO(logger, "      Member: " << l.entry);
        // The index moves on only when no more members follow, so the runs before that ask for the
        // same data set again.
        if (l.moreFollows == 0) ++readoutDataSetIndex_;
        break;
    }
    case 5:
    case 6: {
        const bool buffered = readoutStep_ == 5;
        const Listed l = List([&](int* more, char* entry) {
            return api_->GetLogicalNodeDirectory(index, readoutLd_.c_str(), readoutLn_.c_str(), buffered ? 2 : 3, "",
                                                 more, entry);
        });
        // Stays false when the request fails, so a failure is treated like the end of the list and
        // the readout moves on.
        bool stay = false;
        if (l.status != 0) {
            LOG4CXX_WARN(logger, "getLogicalNodeDirectory(" << (buffered ? "BRCB" : "URCB") << ") for " << readoutLd_
                                                            << "/" << readoutLn_ << " failed: " << StatusText(l.status));
        } else {
            if (!l.entry.empty()) {
                LOG4CXX_INFO(logger, (buffered ? "    BRCB: " : "    URCB: ")
                                         << RcbText(readoutLd_, readoutLn_, l.entry, buffered));
                // These reads come on top of the list request within the same run. An attribute
                // that fails or is empty is left out of the log silently.
                for (const char* attribute : {"DatSet", "RptEna", "RptID"}) {
                    char text[PROVIDER_TEXT_SIZE] = {};
                    const int status =
                        buffered ? api_->GetBrcbValues(index, readoutLd_.c_str(), readoutLn_.c_str(), l.entry.c_str(),
                                                       attribute, text)
                                 : api_->GetUrcbValues(index, readoutLd_.c_str(), readoutLn_.c_str(), l.entry.c_str(),
                                                       attribute, text);
                    text[PROVIDER_TEXT_SIZE - 1] = '\0';
                    if (status == 0 && text[0] != '\0') LOG4CXX_INFO(logger, "      " << attribute << "=" << text);
                }
            }
            stay = l.moreFollows != 0;
        }
        if (stay) break;
        if (buffered) {
            readoutStep_ = 6;
        } else {
            ++readoutLnIndex_;
            readoutStep_ = 3;
        }
        break;
    }
    case 100:
        LOG4CXX_INFO(logger, "=== IED Structure Readout COMPLETE for " << iedIpAddress_ << " ===");
        readoutStep_ = 0;
        SetState(StateAfterAssociation());
        break;
    // Reached with step 999 from a failed device list. It ends like a failed association, with
    // Release and the retry timer.
    default:
        LOG4CXX_ERROR(logger, "=== IED Structure Readout FAILED for " << iedIpAddress_ << " ===");
        readoutStep_ = 0;
        SetState(Release);
        clientTimer_.StartMs(kRetryMs);
        break;
    }
}

}  // namespace Gateway::Protocol::Iec61850
