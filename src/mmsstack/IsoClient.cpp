/*
 * Runs the client side of one MMS association, from the transport connection through association
 * and requests to conclusion or abort. Pump drives it: it takes transport events, checks the
 * deadlines and runs deferred callbacks, while phase_ decides which PDUs are acceptable. A request
 * waits in pending_ under its invoke id until an answer, a timeout or the end of the association
 * completes it. Outgoing PDUs are built from the inside out, MMS first and session last; incoming
 * ones are unwrapped in the opposite order.
 */
#include "mmsstack/IsoClient.h"

#include "mmsstack/IsoAcse.h"
#include "mmsstack/IsoPresentation.h"
#include "mmsstack/IsoSession.h"
#include "mmsstack/MmsReports.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace Gateway::MmsStack {

namespace {

// These stand in for called selectors that the association parameters leave empty. The calling
// selectors come from the options as they are, without a default.
const Bytes kDefaultTSelector{0x00, 0x01};
const Bytes kDefaultSSelector{0x00, 0x01};
const Bytes kDefaultPSelector{0x00, 0x00, 0x00, 0x01};
// Bounds each single wait in Pump, after which events and timers are looked at again.
constexpr std::chrono::milliseconds kLongestWait{250};
constexpr size_t kUpperLayerOverhead = 4096;  // session, presentation and ACSE around an MMS PDU

// MMS reject reasons: a confirmed request the client does not serve.
constexpr uint32_t kRejectConfirmedRequest = 1;
constexpr int64_t kUnrecognizedService = 1;

const Bytes& OrDefault(const Bytes& selector, const Bytes& fallback) { return selector.empty() ? fallback : selector; }

}  // namespace

std::unique_ptr<MmsClientInterface> CreateIsoClient(const ClientOptions& options) {
    return std::make_unique<IsoClient>(options);
}

IsoClient::IsoClient(const ClientOptions& options) : options_(options) {}

IsoClient::~IsoClient() {
    // While Connecting, no session connect has gone out, so there is nothing to abort. Callbacks
    // still waiting are dropped with the object, not called.
    if (phase_ != Phase::Idle && phase_ != Phase::Connecting) {
        BerWriter w;
        Iso::PutAbort(w);
        Iso::WrapAbortPpdu(w);
        Iso::WrapAbortSpdu(w);
        transport_.SendTsdu(w.View());
        transport_.Flush();
    }
}

void IsoClient::Log(const std::string& line) const {
    if (options_.log) options_.log(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
}

// ---- association ------------------------------------------------------------------------------

int IsoClient::Associate(const AssociateParams& params, StatusCallback done) {
    // done is called only if this function returns kSuccess; any other result is the whole answer.
    if (phase_ != Phase::Idle) return ClientResult::kBadConnectionState;
    if (!Iso::ValidApTitle(params.apTitle)) return ClientResult::kBadParameters;
    // At least 1 ms, so a zero or negative timeout still gives a deadline that lies ahead.
    timeout_ = std::max(params.timeout, std::chrono::milliseconds(1));
    const auto& a = params.iedAddress;
    ied_ = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
    params_ = params;
    Iso::TransportConnection::Endpoints endpoints;
    endpoints.localAddress = options_.localAddress;
    endpoints.remoteAddress = params.iedAddress;
    endpoints.remotePort = params.iedPort;
    endpoints.callingSelector = options_.localTSelector;
    endpoints.calledSelector = OrDefault(params.tSelector, kDefaultTSelector);
    std::string error;
    if (!transport_.Start(endpoints, size_t(proposal_.maxPduSize) + kUpperLayerOverhead, error)) {
        Log("ERROR association with " + ied_ + ": " + error);
        return ClientResult::kTransportClosed;
    }
    // Limits granted by an earlier server must not carry over to this association.
    grant_ = InitiateGrant{};
    phase_ = Phase::Connecting;
    phaseDone_ = std::move(done);
    // One deadline covers both the transport connection and the association, as SendConnect does
    // not restart it.
    phaseDeadline_ = Clock::now() + timeout_;
    return ClientResult::kSuccess;
}

// Runs once the transport connection is confirmed. The initiate request, the AARQ and the
// presentation connect each wrap the whole of w, so their order is fixed.
void IsoClient::SendConnect() {
    BerWriter w(512);
    PutInitiateRequest(w, proposal_);
    Iso::CalledEntity called;
    called.apTitle = params_.apTitle;
    called.aeQualifier = params_.aeQualifier;
    called.apInvocationId = params_.apInvocationId;
    called.aeInvocationId = params_.aeInvocationId;
    Iso::WrapAarq(w, called);
    Iso::WrapConnectPpdu(w, options_.localPSelector, OrDefault(params_.pSelector, kDefaultPSelector));
    const Bytes connect =
        Iso::EncodeConnect(options_.localSSelector, OrDefault(params_.sSelector, kDefaultSSelector), w.View());
    transport_.SendTsdu(connect);
    phase_ = Phase::Associating;
}

// Concluding takes two exchanges: the conclude response makes HandleMms send the release request,
// and the answer to that closes the connection. The deadline set here spans both, and Send refuses
// new requests from now on.
int IsoClient::Conclude(StatusCallback done) {
    if (phase_ != Phase::Associated) return ClientResult::kServerNotConnected;
    BerWriter w(16);
    PutConcludeRequest(w);
    SendMms(w);
    phase_ = Phase::Concluding;
    phaseDone_ = std::move(done);
    phaseDeadline_ = Clock::now() + timeout_;
    return ClientResult::kSuccess;
}

// No callback runs inside this call. They are queued in deferred_, so the caller is not re-entered
// while it aborts.
void IsoClient::Abort() {
    const bool open = phase_ != Phase::Idle;
    std::map<uint32_t, Pending> outstanding;
    outstanding.swap(pending_);
    StatusCallback phaseDone = std::move(phaseDone_);
    phaseDone_ = nullptr;
    if (open) EndConnection(true);
    // What is still owed completes in the next pump.
    for (auto& [id, p] : outstanding) {
        auto complete = std::move(p.complete);
        deferred_.push_back([complete] { complete(ClientResult::kConnectionTerminated, ByteView()); });
    }
    if (phaseDone) deferred_.push_back([phaseDone] { phaseDone(ClientResult::kConnectionTerminated); });
}

// Ends only the transport connection and the phase. Requests in pending_ and the phase callback
// are left to the caller.
void IsoClient::EndConnection(bool sendAbort) {
    // An abort makes sense only after the session connect was sent, which takes a confirmed
    // transport and a phase past Connecting. It must go out before Close.
    if (sendAbort && transport_.Confirmed() && phase_ != Phase::Connecting) {
        BerWriter w(64);
        Iso::PutAbort(w);
        Iso::WrapAbortPpdu(w);
        Iso::WrapAbortSpdu(w);
        transport_.SendTsdu(w.View());
        transport_.Flush();
    }
    transport_.Close();
    phase_ = Phase::Idle;
}

int IsoClient::EndAssociation(int result, const std::string& why, bool sendAbort) {
    Log(why);
    // The phase is Idle before any callback runs, so a callback that calls Send gets
    // kServerNotConnected instead of using a dead connection.
    EndConnection(sendAbort);
    std::map<uint32_t, Pending> outstanding;
    // Taken out as a whole, so that a callback cannot change the map during the loop.
    outstanding.swap(pending_);
    int ran = 0;
    for (auto& [id, p] : outstanding) {
        p.complete(result, ByteView());
        ++ran;
    }
    // The number of callbacks run, which Pump adds up to decide whether to return.
    return ran + FinishPhase(result);
}

int IsoClient::FinishPhase(int result) {
    if (!phaseDone_) return 0;
    // Moved out and cleared before the call, because done may start a new phase that stores its
    // own callback; clearing afterwards would lose that one.
    StatusCallback done = std::move(phaseDone_);
    phaseDone_ = nullptr;
    done(result);
    return 1;
}

// ---- sending ----------------------------------------------------------------------------------

void IsoClient::SendMms(BerWriter& w) {
    // w must hold one complete MMS PDU. The presentation header goes in front of it, then the
    // session header.
    Iso::WrapUserData(w, Iso::kMmsContext);
    Iso::PrependDataTransfer(w);
    transport_.SendTsdu(w.View());
}

int IsoClient::Send(uint32_t service, BerWriter& w, std::function<bool(int, ByteView)> complete) {
    if (phase_ != Phase::Associated) return ClientResult::kServerNotConnected;
    // A granted number of zero or less sets no limit. With a limit of 5, the sixth request is
    // refused while five still wait.
    if (grant_.maxOutstandingCalling > 0 && pending_.size() >= size_t(grant_.maxOutstandingCalling))
        return ClientResult::kMaxServicesExceeded;
    while (pending_.count(nextInvokeId_) > 0) nextInvokeId_ = (nextInvokeId_ + 1) & 0x7FFFFFFF;
    // This id belongs to no waiting request. The mask takes the counter from 0x7FFFFFFF back to 0,
    // so ids stay non-negative as signed 32-bit numbers.
    const uint32_t id = nextInvokeId_;
    nextInvokeId_ = (nextInvokeId_ + 1) & 0x7FFFFFFF;
    WrapConfirmedRequest(w, id);
    // Measured with the confirmed-request header but before the lower layers, since the granted
    // size is that of the MMS PDU. A request refused here is not entered in pending_, and complete
    // is not called.
    if (grant_.maxPduSize > 0 && w.Size() > size_t(grant_.maxPduSize)) return ClientResult::kInsufficientResources;
    pending_[id] = Pending{service, Clock::now() + timeout_, std::move(complete)};
    SendMms(w);
    return ClientResult::kSuccess;
}

// ---- the pump ---------------------------------------------------------------------------------

int IsoClient::Pump(std::chrono::milliseconds maxWait) {
    // Returns as soon as a pass has run at least one callback, with their count, or 0 when maxWait
    // is over. A maxWait of zero makes one pass without waiting.
    const auto deadline = Clock::now() + maxWait;
    int ran = RunDeferred();
    for (;;) {
        // Handling an event may close the connection, so the loop asks Open() before each Next().
        Iso::TransportConnection::Event event;
        while (transport_.Open() && transport_.Next(event)) ran += HandleEvent(event);
        ran += CheckTimers();
        ran += RunDeferred();
        if (ran > 0) return ran;
        auto now = Clock::now();
        if (now >= deadline) return 0;
        auto wait = std::min<Clock::duration>(deadline - now, kLongestWait);
        // The wait is cut to the nearest deadline, so a timeout is noticed when it falls due and
        // not at the end of maxWait.
        for (const auto& [id, p] : pending_) wait = std::min<Clock::duration>(wait, p.deadline - now);
        if (phaseDone_) wait = std::min<Clock::duration>(wait, phaseDeadline_ - now);
        // The cast drops fractions, so one is added: 12.7 ms left gives 13. Without it the loop
        // would wake just short of the deadline and spin. The lower bound of 1 covers a deadline
        // that has already passed.
        const auto ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1);
        // The added millisecond can make 251 of 250, hence the second limit. With the transport
        // closed there is nothing to wait on, and a sleep passes the time.
        if (transport_.Open()) transport_.Wait(std::chrono::milliseconds(std::min<int64_t>(ms, kLongestWait.count())));
        else std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(ms, kLongestWait.count())));
    }
}

int IsoClient::RunDeferred() {
    int ran = 0;
    while (!deferred_.empty()) {
        // Works on a batch of its own, since a callback may queue more; the outer loop then runs
        // those as well.
        auto due = std::move(deferred_);
        deferred_.clear();
        for (auto& run : due) {
            run();
            ++ran;
        }
    }
    return ran;
}

int IsoClient::CheckTimers() {
    const auto now = Clock::now();
    if (phaseDone_ && now >= phaseDeadline_) {
        // Read before EndAssociation resets the phase. A phase that times out ends the whole
        // association, so waiting requests complete with kTimedOut too, whatever their own
        // deadlines.
        const bool associating = phase_ == Phase::Connecting || phase_ == Phase::Associating;
        return EndAssociation(ClientResult::kTimedOut,
                              std::string("ERROR ") + (associating ? "association with " : "conclusion with ") + ied_ +
                                  " timed out",
                              phase_ != Phase::Connecting);
    }
    // Collected first and completed after the loop, because a callback may call Send and change
    // pending_. The association stays up, and a late answer finds no entry and is ignored by
    // HandleConfirmed.
    std::vector<Pending> expired;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.deadline <= now) {
            expired.push_back(std::move(it->second));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& p : expired) p.complete(ClientResult::kTimedOut, ByteView());
    return int(expired.size());
}

// ---- receiving --------------------------------------------------------------------------------

int IsoClient::HandleEvent(Iso::TransportConnection::Event& event) {
    using Kind = Iso::TransportConnection::EventKind;
    switch (event.kind) {
        case Kind::Confirmed:
            // Sending runs no callback of the user, so it counts as 0.
            if (phase_ == Phase::Connecting) SendConnect();
            return 0;
        case Kind::Tsdu: return HandleTsdu(event.tsdu);
        case Kind::Closed:
            // The connection is already gone, so no abort is sent.
            return EndAssociation(ClientResult::kTransportClosed,
                                  "ERROR connection to " + ied_ + " lost: " + event.text, false);
        case Kind::Malformed:
        default:
            return EndAssociation(ClientResult::kConnectionTerminated,
                                  "ERROR malformed PDU from " + ied_ + ", association aborted: " + event.text, false);
    }
}

// Used for a PDU that does not decode and for one that comes in the wrong phase. Either ends the
// association with an abort, and all that waits completes with kConnectionTerminated.
int IsoClient::Malformed(const std::string& what) {
    return EndAssociation(ClientResult::kConnectionTerminated,
                          "ERROR malformed PDU from " + ied_ + ", association aborted: " + what, true);
}

int IsoClient::HandleTsdu(ByteView tsdu) {
    Iso::SessionPdu spdu;
    std::string error;
    if (!Iso::DecodeSpdu(tsdu, spdu, error)) return Malformed(error);
    switch (spdu.type) {
        case Iso::Spdu::kAccept:
            if (phase_ != Phase::Associating) return Malformed("session accept outside the association");
            return HandleAssociationAnswer(spdu.userData);
        case Iso::Spdu::kRefuse:
            if (phase_ != Phase::Associating) return Malformed("session refuse outside the association");
            // A refused session leaves nothing to abort, hence false.
            return EndAssociation(ClientResult::kApplicationError,
                                  "ERROR association refused by " + ied_ + " (session reason " +
                                      std::to_string(spdu.refuseReason) + ")",
                                  false);
        case Iso::Spdu::kAbort:
        case Iso::Spdu::kAbortAccept: {
            ByteView acse;
            Iso::DecodeAbortPpdu(spdu.userData, acse, error);  // what it says does not change the outcome
            return EndAssociation(ClientResult::kConnectionTerminated, "ERROR association aborted by " + ied_, false);
        }
        case Iso::Spdu::kDataTransfer: {
            // Answers and reports may cross the conclude or release request on the line, so data
            // is still taken in those two phases.
            if (phase_ != Phase::Associated && phase_ != Phase::Concluding && phase_ != Phase::Releasing)
                return Malformed("data before the association");
            int64_t context = 0;
            ByteView pdu;
            if (!Iso::DecodeUserData(spdu.userData, context, pdu, error)) return Malformed(error);
            if (context != Iso::kMmsContext) return Malformed("data of presentation context " + std::to_string(context));
            return HandleMms(pdu);
        }
        case Iso::Spdu::kDisconnect:
        case Iso::Spdu::kNotFinished: {
            if (phase_ != Phase::Releasing) return Malformed("session release answer without release");
            int64_t context = 0;
            ByteView acse;
            Iso::AcsePduKind kind = Iso::AcsePduKind::Other;
            if (!Iso::DecodeUserData(spdu.userData, context, acse, error) || !Iso::DecodeAcseKind(acse, kind, error))
                return Malformed(error);
            // The server may keep the association: the phase goes back to Associated, requests can
            // be sent again, and the Conclude callback learns of the refusal.
            if (spdu.type == Iso::Spdu::kNotFinished || kind != Iso::AcsePduKind::ReleaseResponse) {
                Log("ERROR release refused by " + ied_);
                phase_ = Phase::Associated;
                return FinishPhase(ClientResult::kConfirmedServiceError);
            }
            // Both sides have agreed to the release, so the connection closes without an abort.
            EndConnection(false);
            return FinishPhase(ClientResult::kSuccess);
        }
        case Iso::Spdu::kFinish:
            // A release begun by the server is taken as the end of the association, and waiting
            // requests complete with kConnectionTerminated.
            return EndAssociation(ClientResult::kConnectionTerminated, "ERROR association released by " + ied_, false);
        default: return Malformed("unexpected SPDU " + std::to_string(spdu.type));
    }
}

// Unwraps presentation, ACSE and MMS in turn. Each layer can refuse by itself, so acceptance by
// one says nothing about the next.
int IsoClient::HandleAssociationAnswer(ByteView presentation) {
    Iso::PresentationAccept accept;
    std::string error;
    if (!Iso::DecodeConnectResponse(presentation, accept, error)) return Malformed(error);
    if (!accept.accepted)
        return EndAssociation(ClientResult::kApplicationError, "ERROR presentation connection refused by " + ied_, false);
    Iso::Aare aare;
    if (!Iso::DecodeAare(accept.acsePdu, aare, error)) return Malformed(error);
    if (aare.result != 0)
        return EndAssociation(ClientResult::kApplicationError,
                              "ERROR association rejected by " + ied_ + " (result " + std::to_string(aare.result) +
                                  ", diagnostic " + std::to_string(aare.diagnostic) + ")",
                              false);
    MmsPdu pdu;
    if (aare.mmsPdu.empty() || !DecodeMmsPdu(aare.mmsPdu, pdu, error))
        return Malformed(aare.mmsPdu.empty() ? "AARE without initiate response" : error);
    // At this point the ACSE association stands although MMS has refused, so an abort is sent to
    // take it down.
    if (pdu.kind == MmsPdu::Kind::InitiateError)
        return EndAssociation(ClientResult::kConfirmedServiceError,
                              "ERROR initiate refused by " + ied_ + ": " + ServiceErrorText(pdu), true);
    if (pdu.kind != MmsPdu::Kind::InitiateResponse) return Malformed("AARE does not carry an initiate response");
    if (!DecodeInitiateResponse(pdu.body, grant_, error)) return Malformed(error);
    // Set before the callback runs, so that done can send its first request at once.
    phase_ = Phase::Associated;
    return FinishPhase(ClientResult::kSuccess);
}

int IsoClient::HandleMms(ByteView bytes) {
    MmsPdu pdu;
    std::string error;
    if (!DecodeMmsPdu(bytes, pdu, error)) return Malformed(error);
    switch (pdu.kind) {
        case MmsPdu::Kind::ConfirmedResponse:
        case MmsPdu::Kind::ConfirmedError: return HandleConfirmed(pdu);
        case MmsPdu::Kind::Reject:
            // A reject with the id of a waiting request completes that request. Any other is only
            // logged, and the association goes on.
            if (pdu.haveInvokeId && pending_.count(pdu.invokeId) > 0) return HandleConfirmed(pdu);
            Log("ERROR " + ied_ + " rejected a PDU: reason " + std::to_string(pdu.errorClass) + "/" +
                std::to_string(pdu.errorCode));
            return 0;
        case MmsPdu::Kind::Unconfirmed: {
            if (pdu.service != 0) return 0;  // unsolicited status and event notifications are not taken
            InformationReport report;
            if (!DecodeInformationReport(pdu.body, report, error)) return Malformed(error);
            // Checked after decoding, so a malformed report ends the association even when no
            // handler is set.
            if (handler_ == nullptr) return 0;
            const int hooks = DeliverInformationReport(report, *handler_, error);
            if (hooks == 0 && !error.empty()) Log("ERROR report from " + ied_ + " dropped: " + error);
            return hooks;
        }
        case MmsPdu::Kind::ConcludeResponse: {
            if (phase_ != Phase::Concluding) return Malformed("conclude response without conclude request");
            // The second step of Conclude. The release request travels in the ACSE context and a
            // finish SPDU, unlike MMS data.
            BerWriter w(32);
            Iso::PutReleaseRequest(w);
            Iso::WrapUserData(w, Iso::kAcseContext);
            Iso::WrapFinishSpdu(w);
            transport_.SendTsdu(w.View());
            phase_ = Phase::Releasing;
            return 0;
        }
        case MmsPdu::Kind::ConcludeError:
            if (phase_ != Phase::Concluding) return Malformed("conclude error without conclude request");
            Log("ERROR conclude refused by " + ied_ + ": " + ServiceErrorText(pdu));
            phase_ = Phase::Associated;
            return FinishPhase(ClientResult::kConfirmedServiceError);
        case MmsPdu::Kind::ConfirmedRequest: {
            BerWriter w(32);
            // The client serves no requests. The reject carries the server's invoke id, so the
            // server can tell which of its requests it answers.
            PutReject(w, true, pdu.invokeId, kRejectConfirmedRequest, kUnrecognizedService);
            SendMms(w);
            return 0;
        }
        default: Log("ERROR unexpected MMS PDU from " + ied_ + " ignored"); return 0;
    }
}

int IsoClient::HandleConfirmed(const MmsPdu& pdu) {
    auto it = pending_.find(pdu.invokeId);
    // This is also the way of an answer that comes after its request has timed out.
    if (it == pending_.end()) {
        Log("ERROR answer from " + ied_ + " to invoke id " + std::to_string(pdu.invokeId) +
            " without a request waiting for it, ignored");
        return 0;
    }
    // Taken out of the map before complete runs: the callback may call Send or Abort, and Abort
    // would otherwise complete the same request again.
    Pending p = std::move(it->second);
    pending_.erase(it);
    switch (pdu.kind) {
        case MmsPdu::Kind::ConfirmedError:
            Log("ERROR service error from " + ied_ + ": " + ServiceErrorText(pdu));
            p.complete(ClientResult::kConfirmedServiceError, ByteView());
            return 1;
        case MmsPdu::Kind::Reject:
            Log("ERROR request rejected by " + ied_ + ": reason " + std::to_string(pdu.errorClass) + "/" +
                std::to_string(pdu.errorCode));
            p.complete(ClientResult::kServiceRejected, ByteView());
            return 1;
        default: break;
    }
    // complete returns false when the body does not decode, and is then called a second time with
    // kConnectionTerminated, so it must bear that second call. For an answer of another service
    // the first call is skipped.
    if (pdu.service != p.service || !p.complete(ClientResult::kSuccess, pdu.body)) {
        p.complete(ClientResult::kConnectionTerminated, ByteView());
        // The 1 counts this request, which is no longer in pending_; Malformed adds the others it
        // completes.
        return 1 + Malformed("response to service " + std::to_string(p.service) + " does not decode");
    }
    return 1;
}

}  // namespace Gateway::MmsStack
