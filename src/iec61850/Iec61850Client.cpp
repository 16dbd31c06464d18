/*
 * Runs the client's state machine on its own thread and tells the channel's thread how the device
 * is doing. main serves the web's requests, then runs the current state whenever clientTimer_ has
 * expired; a handler picks the next state with SetState and may restart the timer to delay it.
 * News for the channel travels through atomics: AssociationLost and AssociationBack set them and
 * wake the channel, while Process and TakeAnsweredAgain consume them. The association's slot is
 * changed only under slotMutex_, and a release switches the report control blocks off before it
 * gives the slot back.
 */
#include "iec61850/Iec61850Client.h"

#include <cstdio>
#include <sstream>

#include "iec61850/ClientProviderControl.h"
#include "protocol/ChannelIface.h"
#include "protocol/Clock.h"
#include "runtime/Logging.h"
#include "setup/SetupProtocol.h"
#include "runtime/Settings.h"
#include "xmlconfig/Convert.h"

namespace Gateway::Protocol::Iec61850 {

namespace {

// A setting's text, or the fallback when it is not declared or has no value.
std::string SettingText(const char* key, const char* fallback) {
    // A setting that is declared without a value gives an empty text. The fallback is for an
    // undeclared setting and for a value that is neither a path nor a string, whose cast throws.
    try {
        const auto& settings = System::Settings::Instance();
        if (settings.HasValue(key)) {
            const boost::any& value = settings.GetAny(key);
            if (value.type() == typeid(std::filesystem::path))
                return boost::any_cast<const std::filesystem::path&>(value).string();
            return boost::any_cast<const std::string&>(value);
        }
        if (settings.Has(key)) return {};
    } catch (const std::exception&) {
    }
    return fallback;
}

// Exactly four decimal numbers 0 to 255 joined by dots, nothing else.
bool ReadDottedQuad(const std::string& text, uint8_t out[4]) {
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const std::size_t start = at;
        unsigned value = 0;
        while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9')
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        if (at == start || value > 255) return false;
        out[part] = static_cast<uint8_t>(value);
    }
    return at == text.size();
}

// Splits at white space only; quotes have no meaning, so one option cannot contain a blank.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

Iec61850Client::Iec61850Client(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : Channel2Protocol(channel, setup, node),
      api_(LibraryProviderApi()),
      control_(&ProviderControl::Shared()),
      initProviderLogger_(GetChildLogger(GetLogger(), "InitProvider")),
      checkProviderLogger_(GetChildLogger(GetLogger(), "CheckProvider")),
      readoutLogger_(GetChildLogger(GetLogger(), "ForceReadout")),
      rcbEnableLogger_(GetChildLogger(GetLogger(), "RcbEnable")),
      rcbDisableLogger_(GetChildLogger(GetLogger(), "RcbDisable")),
      createDataSetLogger_(GetChildLogger(GetLogger(), "CreateDataSet")),
      webLogger_(GetChildLogger(GetLogger(), "IEC61850_WS")) {
    // Without a channel the callback stays empty, which WakeChannel checks for.
    if (channel != nullptr) wakeChannel_ = channel->MakeTrigger();
    associateRecord_.timeoutMs = 1000;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    std::copy(loopback, loopback + 4, associateRecord_.iedAddress);
    std::copy(loopback, loopback + 4, associateRecord_.providerAddress);
    associateRecord_.providerPort = 7001;
    // The record starts zeroed, so setting the last byte alone gives the selectors 00 00 00 01, 00
    // 01 and 00 01.
    associateRecord_.pSelectorLength = 4;
    associateRecord_.pSelector[3] = 1;
    associateRecord_.sSelectorLength = 2;
    associateRecord_.sSelector[1] = 1;
    associateRecord_.tSelectorLength = 2;
    associateRecord_.tSelector[1] = 1;
    setup_ = ReadClientSetup(node, GetComment(), associateRecord_, GetLogger());
    clientTimer_.StartMs(2);
}

Iec61850Client::~Iec61850Client() {
    try {
        // Stopped here, while the members that the thread works on still exist; an exception must
        // not leave a destructor.
        Stop();
    } catch (const std::exception&) {
    }
}

void Iec61850Client::Configure(const XmlConfig::XMLNodeExt& protocolNode) {
    CProtocol::Configure(protocolNode);
    try {
        externalProvider_ = System::Settings::Instance().GetBool("iec61850.external-provider");
    } catch (const std::exception&) {
        // A setting that cannot be read means that the client manages the provider itself.
        externalProvider_ = false;
    }
    if (externalProvider_)
        LOG4CXX_INFO(GetLogger(), "IEC61850: External provider mode enabled - provider lifecycle managed externally");
    try {
        control_->SetCheckInterval(System::Settings::Instance().GetUInt("iec61850.provider.check-interval"));
    } catch (const std::exception&) {
        control_->SetCheckInterval(ProviderControl::kCheckInterval);
    }
}

void Iec61850Client::ConfigureTimezone(const XmlConfig::XMLNodeExt&) { SetTimezone("UTC"); }

void Iec61850Client::CoreConfigured() { Start(); }

boost::posix_time::ptime Iec61850Client::TakeRequestedDelay() {
    const boost::posix_time::ptime now = ::protocol::UtcNow();
    // A special time, such as not-a-date-time, has nothing a delay could be added to.
    if (now.is_special()) return now;
    // What the client has to tell the channel is taken at its next step.
    if (failedExchanges_.load() > 0 || associationLost_.load() || answeredAgain_.load())
        return now + boost::posix_time::milliseconds(100);
    return now + boost::posix_time::seconds(2);
}

CProtocol::ProcessReturnValue Iec61850Client::Process() {
    // Called on the channel's thread, each call reports one thing at most: a disabled protocol
    // comes first, then a lost association, then one failed exchange, and only then the state
    // itself.
    const int32_t state = clientState_.load();
    if (GetStatus().GetState() == ProtocolStatus::Disabled) {
        // The Disable state releases the association and leads to Idle; both are left alone here
        // so that the release is not started again.
        if (state != Disable && state != Idle) clientState_ = Disable;
        return Nothing;
    }
    if (state == Idle) {
        // The protocol is enabled again, so the client starts over and reads its addresses anew.
        clientState_ = Init;
        return Nothing;
    }
    // The association ended: the device is lost now, as when a port closes, not after the
    // time-outs of the releases and associations that follow.
    if (associationLost_.exchange(false)) {
        OnPortDisconnected();
        return Nothing;
    }
    // One failure is taken per call, so three failed exchanges give three Failure results. When
    // the client's thread changes the counter meanwhile, the exchange fails, pending gets the new
    // value and the loop decides again; a reset to 0 is thus never turned negative.
    for (int pending = failedExchanges_.load(); pending > 0;)
        if (failedExchanges_.compare_exchange_weak(pending, pending - 1)) return Failure;
    if (state == Release) return Failure;
    if (state == Work) return Success;
    return Nothing;
}

bool Iec61850Client::TakeAnsweredAgain() {
    // The exchange takes the news once, even if the client's thread sets it again at the same
    // moment.
    if (!answeredAgain_.exchange(false)) return false;
    ProtocolStatus& status = GetStatus();
    if (status.GetState() == ProtocolStatus::Removed || status.GetState() == ProtocolStatus::Waiting) status.Enable();
    return true;
}

void Iec61850Client::WakeChannel() const {
    if (wakeChannel_) wakeChannel_();
}

void Iec61850Client::AssociationLost() {
    EndTerminations("the association with " + iedIpAddress_ + " ended");
    // RunCurrentState reports a loss only while this is set, so each loss is told once.
    working_ = false;
    answeredAgain_ = false;
    // The loss itself tells the channel more than the failures before it, so those are no longer
    // counted.
    failedExchanges_ = 0;
    exchangesFailed_ = false;
    // What the IED said of its objects' quality belongs to the association that ended.
    doQuality_.clear();
    // Set after the counters are cleared and before the wake-up, so the woken channel finds the
    // loss and no old failures.
    associationLost_ = true;
    WakeChannel();
}

void Iec61850Client::AssociationBack() {
    // A loss the channel has not taken yet is over.
    associationLost_ = false;
    failedExchanges_ = 0;
    exchangesFailed_ = false;
    working_ = true;
    answeredAgain_ = true;
    WakeChannel();
}

void Iec61850Client::RequestStop() {
    libcpp::Thread::RequestStop();
    {
        // The flag changes under the mutex that Sleep holds while it tests its condition;
        // otherwise the notification could fall between the test and the wait and be missed.
        std::lock_guard<std::mutex> lock(sleepMutex_);
        stopAsked_ = true;
    }
    wake_.notify_all();
}

void Iec61850Client::Sleep(uint32_t ms, bool forWeb) {
    std::unique_lock<std::mutex> lock(sleepMutex_);
    // stopAsked_ is not cleared here, so after a stop each further Sleep returns at once. Without
    // forWeb a waiting web request does not end the sleep. The condition also absorbs spurious
    // wake-ups.
    wake_.wait_for(lock, std::chrono::milliseconds(ms),
                   [&] { return stopAsked_ || (forWeb && !webConnectionRequests_.empty()); });
    ++wakeUps_;
}

void Iec61850Client::main() {
    {
        std::lock_guard<std::mutex> lock(sleepMutex_);
        // From here on the thread takes the web's requests; the flag shares the mutex of their
        // queue.
        webHandOver_ = true;
    }
    while (!IsStopRequested()) {
        try {
            RunWebConnectionRequests();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), e.what());
        }
        if (!clientTimer_.IsExpired()) {
            Sleep(clientTimer_.RemainingMs(), true);
            // Back to the top rather than on to the state: the sleep may have ended for a web
            // request or a stop, with the timer still running.
            continue;
        }
        // Restarted before the state runs, so that a handler can replace the delay, for example
        // with kRetryMs, and a handler that throws is not repeated without a pause.
        clientTimer_.StartMs(commDelayMs_);
        try {
            if (!RunCurrentState()) return;
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), e.what());
        }
    }
    try {
        // A stop in Work runs that state once more before ClientStateExit releases the
        // association.
        if (clientState_ == Work) ClientStateWork();
        ClientStateExit();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
    }
    // Requests handed over while the client was ending still get their answer.
    try {
        RunWebConnectionRequests(true);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
    }
}

bool Iec61850Client::RunCurrentState() {
    const bool result = RunState();
    // Out of work for a release (a lost association, a failed test, a provider connection that
    // broke): the channel shows the device lost at once. A disabled client is the gateway's.
    const int32_t state = clientState_.load();
    // The state is read after the handler ran. Going from Work to Release counts as a loss, while
    // the step from StartWork to Work does not.
    if (working_ && state != Work && state != StartWork && state != Disable && state != Idle) AssociationLost();
    return result;
}

bool Iec61850Client::RunState() {
    switch (clientState_.load()) {
    case Init: ClientStateInit(); break;
    case InitProvider: ClientStateInitProvider(); break;
    case Associate: ClientStateAssociate(); break;
    case Release: ClientStateRelease(); break;
    case ForceReadout: ClientStateForceReadout(); break;
    case ConfFromNetwork: ClientStateConfFromNetwork(); break;
    case ConfFromNetworkOnlyDataSetMembers: ClientStateConfFromNetworkOnlyDataSetMembers(); break;
    case FilterConf: ClientStateFilterConf(); break;
    case InitObjects: ClientStateInitObjects(); break;
    case Work: ClientStateWork(); break;
    case StartWork: ClientStateStartWork(); break;
    case Disable: ClientStateDisable(); break;
    case Idle: ClientStateIdle(); break;
    // The false result makes main return, which ends the thread.
    default: LOG4CXX_ERROR(GetLogger(), "Unknown state"); return false;
    }
    return true;
}

// Reads the general configuration and the port's addresses and builds the provider's command line.
// An unusable port or address leaves the state at Init with the timer at kRetryMs, so everything
// is read again three seconds later; only a complete pass moves on to InitProvider.
void Iec61850Client::ClientStateInit() {
    const log4cxx::LoggerPtr& logger = GetLogger();
    LOG4CXX_INFO(logger, "INIT");
    initStartTime_ = ::protocol::UtcNow();
    if (const CSetupGeneralConf* conf = GetGeneralConf()) {
        // The association's time-out is at least one second: a polling time-out of 500 ms becomes
        // 1000, one of 3000 stays.
        associateRecord_.timeoutMs = static_cast<int32_t>(std::max(1000u, conf->GetPollingTimeoutMsec()));
        commDelayMs_ = conf->GetCommDelayMsec();
    } else {
        LOG4CXX_ERROR(logger, "General configuration not found using default");
        associateRecord_.timeoutMs = 1000;
        commDelayMs_ = 2;
    }
    LOG4CXX_INFO(logger, "orig Comm Delay[ms]=" << commDelayMs_);
    if (commDelayMs_ < 2) {
        LOG4CXX_WARN(logger, "set default Comm Delay[ms]: " << 2);
        commDelayMs_ = 2;
    }
    // main started the timer with the previous delay; this applies the new one at once.
    clientTimer_.StartMs(commDelayMs_);
    LOG4CXX_INFO(logger, "Comm delay[ms]=" << commDelayMs_);

    const XmlConfig::XMLNodeExt port = GetChannel()->GetXmlNode().GetRequiredChild("Port");
    const std::string providerIp = XmlConfig::Convert<std::string>(port.GetRequiredChild("ProviderIp").GetRequiredText());
    const unsigned portNumber = XmlConfig::Convert<unsigned>(port.GetRequiredChild("PortNumber").GetRequiredText());
    iedIpAddress_ = XmlConfig::Convert<std::string>(port.GetRequiredChild("IpAddress").GetRequiredText());

    if (portNumber < 1024) {
        clientTimer_.StartMs(kRetryMs);
        return;
    }
    if (portNumber > 65535) {
        LOG4CXX_ERROR(logger, "Wrong port number for Provider: " << portNumber);
        clientTimer_.StartMs(kRetryMs);
        return;
    }
    associateRecord_.providerPort = static_cast<int32_t>(portNumber);
    ProtocolIdString("IEC61850 Client " + iedIpAddress_ + " provider IP: " + providerIp);
    if (!ReadDottedQuad(providerIp, associateRecord_.providerAddress)) {
        LOG4CXX_ERROR(logger, "Wrong ip address format for Provider IP");
        clientTimer_.StartMs(kRetryMs);
        return;
    }
    // Kept apart from the start command because this is how the running daemon appears in the
    // process table: nice replaces itself with the program, so its own words do not show there.
    providerProcessText_ = {SettingText("iec61850.provider.path", "/usr/local/bin/mmsprovd"), "-d", providerIp,
                            std::to_string(portNumber),
                            "--ntp-invalid=" + SettingText("path.ntp-invalid", "/tmp/lumox/ntp_invalid")};
    // Each word becomes an argument of its own.
    for (const std::string& option : Words(SettingText("iec61850.provider.options", "")))
        providerProcessText_.push_back(option);
    providerStartCommand_ = {"nice", "-n", "10"};
    providerStartCommand_.insert(providerStartCommand_.end(), providerProcessText_.begin(), providerProcessText_.end());

    int ied[4];
    if (std::sscanf(iedIpAddress_.c_str(), "%d.%d.%d.%d", &ied[0], &ied[1], &ied[2], &ied[3]) != 4) {
        LOG4CXX_ERROR(logger, "Wrong ip address format for Server IP");
        clientTimer_.StartMs(kRetryMs);
        return;
    }
    for (int i = 0; i < 4; ++i) associateRecord_.iedAddress[i] = static_cast<uint8_t>(ied[i] & 0xFF);
    SetState(InitProvider);
}

int Iec61850Client::ReleaseAssociation() {
    // The order matters: waiting commands get their result first, then the blocks are switched off
    // while the association still carries requests, and only then is the slot released.
    EndTerminations("the association with " + iedIpAddress_ + " is released");
    // Marks the time in which the blocks are disabled for a release and not for another reason.
    releasing_ = true;
    if (rcbsInUse_) DisableRcbs();
    releasing_ = false;
    // A model learnt over this association is not continued over the next.
    iedModel_.reset();
    confStep_ = 0;
    int status = 0;
    {
        // Held over the whole release, so that a web request on its own thread cannot use the slot
        // while it is being given back.
        std::lock_guard<std::mutex> slot(slotMutex_);
        // The daemon answers a release by closing the connection after its pause.
        BoundProviderWaits(false);
        status = api_->Release(connectionIndex_);
        // The slot is free now (or was never ours): a later release must not reach a slot that
        // another client of this process has taken meanwhile.
        connectionIndex_ = -1;
    }
    if (status == 0)
        LOG4CXX_INFO(GetLogger(), "RELEASE ok " << iedIpAddress_);
    else
        LOG4CXX_ERROR(GetLogger(), "RELEASE failed " << iedIpAddress_);
    return status;
}

void Iec61850Client::SetConnectionIndex(int index) {
    std::lock_guard<std::mutex> slot(slotMutex_);
    // The two values below describe the slot, so they are reset together with it; an old
    // ioLimitMs_ would make BoundProviderWaits skip a limit the new slot does not have.
    connectionIndex_ = index;
    // A slot starts with the library's default limit.
    ioLimitMs_ = 0;
    providerLost_ = false;
}

void Iec61850Client::BoundProviderWaits(bool work) {
    // With a time-out of 1000 ms the limit in Work is 1000 + 2000 = 3000 ms; 0 stands for the
    // library's default.
    const int limit = work ? associateRecord_.timeoutMs + static_cast<int>(kProviderAnswerMarginMs) : 0;
    if (limit == ioLimitMs_ || connectionIndex_ < 0) return;
    // Remembered only when the library took it, so a refused limit is tried again at the next
    // call.
    if (api_->SetIoLimit(connectionIndex_, limit) == 0) ioLimitMs_ = limit;
}

void Iec61850Client::ClientStateRelease() {
    ReleaseAssociation();
    // A daemon that is still there only needs a new association; one that has gone has to be found
    // or started first.
    SetState(providerRunning() != 0 ? Associate : InitProvider);
}

void Iec61850Client::ClientStateDisable() {
    ReleaseAssociation();
    SetState(Idle);
}

void Iec61850Client::ClientStateExit() {
    LOG4CXX_INFO(GetLogger(), "EXIT");
    const int32_t state = clientState_.load();
    // The states before Release, namely Init, InitProvider and Associate, have nothing to release.
    // The state that ClientStateRelease sets no longer runs, because main's loop is over.
    if (state >= Release && state <= Idle) ClientStateRelease();
    LOG4CXX_INFO(GetLogger(), "EXIT ok");
}

void Iec61850Client::ClientStateIdle() {
    // Nothing here leaves Idle: Process does that once the protocol is enabled, and until then the
    // thread looks about once a second. A web request handed over during this sleep waits until it
    // ends.
    SetRequestedDelay(::protocol::UtcNow() + boost::posix_time::seconds(1));
    Sleep(1000);
}

void Iec61850Client::ClientStateStartWork() {
    for (IEC61850_SERVER_RCB& rcb : serverRcbs_) {
        // A new association starts with no block counted as enabled and no general interrogation
        // as sent, so Work does both again.
        rcb.enabled = 0;
        rcb.giSent = 0;
    }
    clientTimer_.StartMs(commDelayMs_);
    testTimer_.StartMs(keepAliveMs_);
    giTimer_.StartMs(10);
    rcbRetryTimer_.StartMs(10);
    testFailCount_ = 0;
    // Set before Work begins, so that its first request is already bounded.
    BoundProviderWaits(true);
    SetState(Work);
    // With no objects configured and none updated this compares 0 with 0, and the protocol counts
    // as initialised at once.
    if (objectsConfigured_ == objectsUpdatedByGi_) setAsInitialized();
    // Back in work: the status follows at the channel's next step, and after a loss the IED is
    // asked for all its values again (the blocks' GI once they are enabled).
    if (everWorked_) RefreshAllValues();
    everWorked_ = true;
    // Called last, when timers, limits and blocks are ready; it sets working_, from which a later
    // loss is recognised.
    AssociationBack();
}

bool Iec61850Client::checkPath(const char* reference, IEC61850_REFERENCE* out) {
    // Cleared first, so after a false result 0 means that the reference could not be split, and
    // another value is the provider's status.
    lastCheckStatus_ = 0;
    if (!CutReference(reference, out)) return false;
    const std::string key = reference;
    const auto cached = definitionCache_.find(key);
    // An empty cached description counts as missing and is asked for again.
    if (cached != definitionCache_.end() && !cached->second.empty()) {
        // Cut to leave room for the terminating zero in the fixed-size field.
        const std::size_t n = std::min(cached->second.size(), kDefinitionSize - 1);
        cached->second.copy(out->definition, n);
        out->definition[n] = '\0';
        return true;
    }
    const int status = api_->GetDataDefinition(connectionIndex_, out->ld, out->ln, out->fc, out->name,
                                               out->attribute, out->definition);
    lastCheckStatus_ = status;
    // A failure is not cached, so the next call for the same reference asks the provider again.
    if (status != 0) {
        LOG4CXX_ERROR(GetLogger(), "failed to find " << key);
        return false;
    }
    definitionCache_[key] = out->definition;
    return true;
}

}  // namespace Gateway::Protocol::Iec61850
