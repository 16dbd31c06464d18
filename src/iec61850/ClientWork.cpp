// The Work state of an associated IEC 61850 client. One run hands one pending digital and one
// analog command to the IED, asks blocks that lost reports for a GI, serves the gateway's GI
// request, retries enabling the blocks not yet enabled, drains the report queues of its
// association into the objects, keeps the association alive with the provider's test service
// and polls one object when polling is on.
#include "iec61850/Iec61850Client.h"

#include <chrono>
#include <cstring>

#include <boost/format.hpp>

#include "iec61850/ClientListing.h"
#include "iec61850/ValueWalker.h"

namespace Gateway::Protocol::Iec61850 {

namespace {

// The type of the information report a refused control brings.
const char kLastApplErrorType[] =
    "\nname path,\ntype visibleString -64\nname someInt1,\ntype integer 8\nname origin,\ntype struc {\ncomps {\n"
    "name orCat,\ntype integer 8\nname orIdent,\ntype octetString -64\n}\n}\nname plusInt1,\ntype integer 32\n"
    "name addCause,\ntype integer 8";


// The daemon's MMS client results of an association that is gone: the IED closed or reset its
// connection, or aborted the association.
constexpr int kServerNotConnected = 2;
constexpr int kConnectionTerminated = 3;
constexpr int kTransportClosed = 11;

bool AssociationEnded(int status) {
    return status == kServerNotConnected || status == kConnectionTerminated || status == kTransportClosed;
}

// Information reports taken in one run at most.
constexpr int kInformationReportsPerRun = 64;

// A visible string's value text without its double quotes.
std::string Unquoted(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

}  // namespace

void Iec61850Client::ClientStateWork() {
    WatchTerminations();
    SendPendingControls();
    GiAfterOverflow();
    ServeGiRequest();
    RetryRcbEnable();
    if (clientState_ != Work) return;  // enabling a block lost the connection
    // After an exchange that got no answer the association is tested at once, test after test,
    // without the waits for reports between them and without polling on.
    const bool testing = testFailCount_ > 0 || (exchangesFailed_ && testTimer_.IsExpired());
    if (!setup_.webServerOnlyMode) {
        if (!testing) {
            DrainReports();
            if (clientState_ != Work) return;  // the IED ended the association
            DrainInformationReports();
            WatchIntegrity();
        }
        KeepAlive();
        if (clientState_ != Work) return;
    }
    if (clientPollActive_ && !testing) PollNextObject();
}

void Iec61850Client::ExchangeFailed(int status, const std::string& what) {
    exchangesFailed_ = true;
    ++failedExchanges_;
    testTimer_.StartMs(0);
    WakeChannel();
    // A provider connection that failed carries no further request: testing it again would tell
    // nothing, the association is made anew.
    LeaveOnLostConnection(status, GetLogger(), what);
}

void Iec61850Client::ExchangeWorked() {
    if (!exchangesFailed_) return;
    // Answered again after failures the channel may have counted.
    exchangesFailed_ = false;
    failedExchanges_ = 0;
    answeredAgain_ = true;
    WakeChannel();
}

void Iec61850Client::WatchIntegrity() {
    const auto now = std::chrono::steady_clock::now();
    for (IEC61850_SERVER_RCB& rcb : serverRcbs_) {
        if (rcb.enabled == 0 || rcb.integrityMs == 0) continue;
        const auto allowed = std::chrono::milliseconds(2 * static_cast<uint64_t>(rcb.integrityMs) + rcb.bufferMs);
        if (now - rcb.lastReport <= allowed) continue;
        LOG4CXX_WARN(GetLogger(), "no report of " << RcbText(rcb) << " for more than twice its integrity period of "
                                                  << rcb.integrityMs << " ms: testing the association with "
                                                  << iedIpAddress_);
        // Once per period: the next look is a full allowance later.
        for (IEC61850_SERVER_RCB& other : serverRcbs_) other.lastReport = now;
        testTimer_.StartMs(0);
        return;
    }
}

void Iec61850Client::SendPendingControls() {
    CDatabaseEngine::SDigitalOutputCommand digital;
    const int32_t digitalIndex = GetDigitalOutputCommand(digital);
    if (digitalIndex >= 0) SendDigitalOutput(digital, static_cast<uint32_t>(digitalIndex));
    CDatabaseEngine::SAnalogOutputCommand analog;
    const int32_t analogIndex = GetAnalogOutputCommand(analog);
    if (analogIndex >= 0) SendAnalogOutput(analog, static_cast<uint32_t>(analogIndex));
}

void Iec61850Client::GiAfterOverflow() {
    if (!giAfterOverflowPending_) return;
    for (IEC61850_SERVER_RCB& rcb : serverRcbs_) {
        if (!rcb.overflow) continue;
        LOG4CXX_INFO(GetLogger(), RcbText(rcb) << " GI sent after bufOvfl");
        giAfterOverflowPending_ = false;
        rcb.overflow = false;
        char text[PROVIDER_TEXT_SIZE] = "T";
        SetRcbValue(rcb, "GI", text);
    }
}

void Iec61850Client::ServeGiRequest() {
    if (!IsRefreshAllValuesRequested()) return;
    const log4cxx::LoggerPtr& logger = GetLogger();
    for (IEC61850_SERVER_RCB& rcb : serverRcbs_) {
        if (rcb.giSent != 0 || rcb.enabled == 0) continue;
        if (rcb.configured != 0 && rcb.generalInterrogation == 0) {
            rcb.giSent = 1;
            LOG4CXX_TRACE(logger, boost::format("setting of GI dropped for %1%/%2%.%3% as GI is not enabled by our "
                                                "client") %
                                      rcb.ld % rcb.ln % rcb.name);
            continue;
        }
        if (!giTimer_.IsExpired()) continue;
        char text[PROVIDER_TEXT_SIZE] = "T";
        const int status = SetRcbValue(rcb, "GI", text);
        uint32_t period = 10;
        if (status != 0) {
            period = 30000;
            LOG4CXX_ERROR(logger, boost::format("GI enable error: %1% for %2%/%3%.%4%") % StatusText(status) % rcb.ld %
                                      rcb.ln % rcb.name);
        } else if (std::strstr(text, "error") != nullptr) {
            period = 30000;
            LOG4CXX_ERROR(logger, boost::format("setting of GI value error: %1% %2%/%3%.%4%") % text % rcb.ld % rcb.ln %
                                      rcb.name);
        } else {
            rcb.giSent = 1;
            LOG4CXX_INFO(logger, boost::format("Send GI, %1%/%2%.%3%") % rcb.ld % rcb.ln % rcb.name);
        }
        giTimer_.StartMs(period);
    }
    for (const IEC61850_SERVER_RCB& rcb : serverRcbs_)
        if (rcb.giSent == 0) return;  // the request waits for the next run
    RefreshAllValuesDone();
    for (IEC61850_SERVER_RCB& rcb : serverRcbs_) rcb.giSent = 0;
}

void Iec61850Client::RetryRcbEnable() {
    if (!rcbsInUse_ || !rcbRetryTimer_.IsExpired()) return;
    uint32_t period = rcbRetryTimer_.GetPeriodMs();
    for (IEC61850_SERVER_RCB& rcb : serverRcbs_) {
        if (rcb.enabled != 0) continue;
        const int result = RcbEnable(rcb);
        if (clientState_ != Work) return;
        if (result != 0) {
            LOG4CXX_INFO(GetLogger(), "Retry RcbEnable status=" << result << "()," << rcb.ld << "/" << rcb.ln << "$"
                                                                << rcb.name << " DatSet=" << rcb.datSet);
            period = 30000;
        } else {
            rcb.giSent = 0;
            rcb.enabled = 1;
            period = 10;
        }
    }
    rcbRetryTimer_.StartMs(period);
}

void Iec61850Client::DrainReports() {
    if (reportBuffer_.empty()) reportBuffer_.resize(kReportBatch);
    for (;;) {
        const int size = api_->ReportQueueSize(connectionIndex_);
        if (size < 0 && NoAnswer(size)) {
            ExchangeFailed(size, "report queue size");
            return;
        }
        const int count = std::min(std::max(size, 0), kReportBatch);
        int moreData = 0;
        // While an operate waits for its termination the runs follow each other without the wait
        // for reports, so that the termination is taken within the communication delay.
        const int wait = terminations_.empty() ? 1 : 0;
        const int status = api_->Report(connectionIndex_, wait, &moreData, count, reportBuffer_.data());
        if (status != 0) {
            if (AssociationEnded(status)) {
                // The IED closed or reset the connection: nothing is to be kept alive any more.
                LOG4CXX_WARN(GetLogger(), "the association with " << iedIpAddress_ << " has ended (" << StatusText(status)
                                                                  << "), reset communication");
                SetState(Release);
                return;
            }
            // Anything but "no report within the wait" may be a lost connection: test it now.
            if (status != ERROR_NO_REPORT) {
                if (NoAnswer(status)) ExchangeFailed(status, "report");
                testTimer_.StartMs(0);
            }
            return;
        }
        if (count > 0) ExchangeWorked();
        for (int i = 0; i < count; ++i) {
            // A record that fails is refused alone: the rest of the batch goes on.
            try {
                ProcessReport(&reportBuffer_[static_cast<std::size_t>(i)]);
            } catch (const std::exception& e) {
                const std::string what = e.what();
                refusedValues_.Log(GetLogger(), log4cxx::Level::getWarn(),
                                   [&] { return "report record of " + reportDataSet_ + " refused: " + what; });
            }
        }
        testTimer_.StartMs(keepAliveMs_);
        if (size <= kReportBatch && moreData == 0) return;
    }
}

void Iec61850Client::DrainInformationReports() {
    if (reportBuffer_.empty()) reportBuffer_.resize(kReportBatch);
    IEC61850_REPORT_DATA& record = reportBuffer_.front();
    // All that came since the last run, in order: a negative termination is LastApplError and
    // then the Oper variable.
    for (int taken = 0; taken < kInformationReportsPerRun; ++taken) {
        int moreData = 0;
        const int status = api_->ReportMms(connectionIndex_, 1, &moreData, 1, &record);
        if (status != 0) {
            if (ConnectionLost(status)) ExchangeFailed(status, "information report");
            return;
        }
        const std::string name = FieldText(record.memberName);
        const std::string value = FieldText(record.value);
        LOG4CXX_TRACE(GetLogger(), "iec61850_reportMms name: " << name << ", value: " << value);
        if (name != "LastApplError") {
            TakeTermination(name, {}, {});
            continue;
        }
        LeafTexts values, types;
        buildObjectValues(name.c_str(), kLastApplErrorType, value.c_str(), 0, nullptr, &values, &types);
        const std::string path = values.count("LastApplError$path") != 0 ? values["LastApplError$path"] : std::string();
        const std::string cause =
            values.count("LastApplError$addCause") != 0 ? values["LastApplError$addCause"] : std::string();
        LOG4CXX_WARN(GetLogger(), "Received " << name << " for " << path << " detail: " << AddCauseName(cause) << "("
                                              << cause << ")");
        TakeTermination(name, Unquoted(path), cause);
    }
}

void Iec61850Client::KeepAlive() {
    if (!testTimer_.IsExpired()) return;
    const int status = api_->Test(connectionIndex_);
    if (status == 0) {
        testFailCount_ = 0;
        testTimer_.StartMs(keepAliveMs_);
        LOG4CXX_TRACE(GetLogger(), "iec61850_test() ok");
        // The association carries requests: the blocks' integrity is watched afresh from here.
        const auto now = std::chrono::steady_clock::now();
        for (IEC61850_SERVER_RCB& rcb : serverRcbs_) rcb.lastReport = now;
        ExchangeWorked();
        return;
    }
    ExchangeFailed(status, "iec61850_test()");
    if (clientState_ != Work) return;  // the provider connection is lost
    if (++testFailCount_ > 2) {
        LOG4CXX_ERROR(GetLogger(), "iec61850_test() with status " << StatusText(status) << ", reset communication");
        SetState(Release);
        clientTimer_.StartMs(kRetryMs);
    } else {
        LOG4CXX_WARN(GetLogger(), "iec61850_test() failed with status " << StatusText(status)
                                                                        << " => possible loss of connection with server");
    }
    testTimer_.StartMs(10);
}

void Iec61850Client::PollNextObject() {
    if (pollCursor_ >= inputObjects_.size()) {
        pollCursor_ = 0;  // a run without a poll closes each round
        return;
    }
    const ObjectEntry& object = inputObjects_[pollCursor_++];
    const std::string reference = object.reference + object.suffix;
    char ld[kReferenceSize] = {}, ln[kReferenceSize] = {}, fc[3] = {}, rest[kReferenceSize] = {};
    if (SplitPath(reference.c_str(), ld, ln, fc, rest, GetLogger()) != 0) {
        LOG4CXX_ERROR(GetLogger(), "Client poll:? object address = " << reference);
        return;
    }
    // The quality of the data object the attribute belongs to, read first: the value then
    // goes to the object with it.
    int status = 0;
    const std::string quality = PollQualityReference(object, &status);
    if (NoAnswer(status)) {
        LOG4CXX_WARN(GetLogger(), "Client poll: the definition of " << reference << " got no answer ("
                                                                     << StatusText(status) << ")");
        ExchangeFailed(status, "Client poll of " + reference);
        return;
    }
    if (!quality.empty()) {
        char qld[kReferenceSize] = {}, qln[kReferenceSize] = {}, qfc[3] = {}, qrest[kReferenceSize] = {};
        char text[PROVIDER_TEXT_SIZE] = {};
        if (SplitPath(quality.c_str(), qld, qln, qfc, qrest, GetLogger()) == 0) {
            status = api_->GetDataValues(connectionIndex_, qld, qln, qfc, qrest, "", text);
            if (status == 0) {
                PollAnswered(quality);
                ReportObject(FieldText(text).c_str(), quality.c_str(), "[client-poll]");
            } else if (NoAnswer(status)) {
                PollFailed(quality, "Client poll:iec61850_getDataValues " + quality, status, FieldText(text));
                ExchangeFailed(status, "Client poll of " + quality);
                return;
            }
        }
    }
    char text[PROVIDER_TEXT_SIZE] = {};
    status = api_->GetDataValues(connectionIndex_, ld, ln, fc, rest, "", text);
    const std::string line = "Client poll:iec61850_getDataValues " + reference + "(ld=" + ld + ",ln=" + ln +
                             ",fc=" + fc + ",name=" + rest + ")";
    if (status != 0) {
        PollFailed(reference, line, status, FieldText(text));
        // A time-out or a lost connection is a failed exchange; a refusal is the IED's answer.
        if (NoAnswer(status))
            ExchangeFailed(status, "Client poll of " + reference);
        else
            ExchangeWorked();
        return;
    }
    ExchangeWorked();
    PollAnswered(reference);
    LOG4CXX_TRACE(GetLogger(), line << " ok");
    ReportObject(FieldText(text).c_str(), reference.c_str(), "[client-poll]");
}

void Iec61850Client::PollFailed(const std::string& reference, const std::string& line, int status,
                                const std::string& iedText) {
    // Neither a path the IED does not have nor a silent IED is a fault of the gateway: the
    // device's status shows the one, the line names the other.
    auto& repeated = pollFailureLogs_[reference];
    if (!repeated) repeated = std::make_unique<Gw::RepeatedLog>();
    repeated->Log(GetLogger(), log4cxx::Level::getWarn(), [&] {
        return line + " error, error hint=" + iedText + ": " + FailureWords(status, iedText);
    });
}

void Iec61850Client::PollAnswered(const std::string& reference) {
    const auto found = pollFailureLogs_.find(reference);
    if (found == pollFailureLogs_.end()) return;
    found->second->End(GetLogger(), log4cxx::Level::getInfo(), "Client poll of " + reference + " failed");
    pollFailureLogs_.erase(found);
}

}  // namespace Gateway::Protocol::Iec61850
