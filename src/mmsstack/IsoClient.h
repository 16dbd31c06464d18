#pragma once
// The MMS client over ISO-on-TCP: one association with one IED at a time through the transport
// connection, the session, presentation and ACSE layers. Requests go out at once and complete
// inside Pump when their answer came, their time-out passed (kTimedOut) or the connection ended.
#include "mmsstack/IsoConnection.h"
#include "mmsstack/MmsClient.h"
#include "mmsstack/MmsPdu.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Gateway::MmsStack {

class IsoClient : public MmsClientInterface {
public:
    explicit IsoClient(const ClientOptions& options);
    ~IsoClient() override;

    int Associate(const AssociateParams& params, StatusCallback done) override;
    int Conclude(StatusCallback done) override;
    void Abort() override;
    bool Associated() const override { return phase_ == Phase::Associated; }
    void SetRequestTimeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }
    int Identify(std::function<void(int, const Identity&)> done) override;
    int GetNameList(ObjectClass objectClass, NameScope scope, const std::string& domain,
                    const std::string& continueAfter, std::function<void(int, const NameList&)> done) override;
    int Read(const std::vector<ObjectName>& variables,
             std::function<void(int, const std::vector<AccessResult>&)> done) override;
    int Write(const std::vector<ObjectName>& variables, const std::vector<DataEncoder>& data,
              std::function<void(int, const std::vector<int>&)> done) override;
    int GetVariableAccessAttributes(const ObjectName& variable,
                                    std::function<void(int, const VariableAttributes&)> done) override;
    int DefineNamedVariableList(const ObjectName& list, const std::vector<ObjectName>& members,
                                StatusCallback done) override;
    int DeleteNamedVariableList(const ObjectName& list,
                                std::function<void(int, uint32_t, uint32_t)> done) override;
    int GetNamedVariableListAttributes(const ObjectName& list,
                                       std::function<void(int, const ListAttributes&)> done) override;
    int GetFileDirectory(const std::string& path, const std::string& continueAfter,
                         std::function<void(int, const FileDirectory&)> done) override;
    int FileOpen(const std::string& name, uint32_t initialPosition,
                 std::function<void(int, const FileOpened&)> done) override;
    int FileRead(int32_t frsmId, std::function<void(int, const FileChunk&)> done) override;
    int FileClose(int32_t frsmId, StatusCallback done) override;
    int FileDelete(const std::string& name, StatusCallback done) override;
    void SetReportHandler(ReportHandlerInterface* handler) override { handler_ = handler; }
    int Pump(std::chrono::milliseconds maxWait) override;

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Idle, Connecting, Associating, Associated, Concluding, Releasing };

    // A confirmed request waiting for its answer. complete gets kSuccess with the response's
    // body, or a failure with an empty body; it returns false when the body does not decode.
    struct Pending {
        uint32_t service = 0;
        Clock::time_point deadline;
        std::function<bool(int, ByteView)> complete;
    };

    // Sends a confirmed request whose service element w holds; 0 or the client result.
    int Send(uint32_t service, BerWriter& w, std::function<bool(int, ByteView)> complete);
    // The same for a service whose answer decodes into T.
    template <class T>
    int Request(uint32_t service, BerWriter& w, bool (*decode)(ByteView, T&), std::function<void(int, const T&)> done);
    int RequestNull(uint32_t service, BerWriter& w, StatusCallback done);

    // Sends an MMS PDU (what w holds) as presentation data of the MMS context.
    void SendMms(BerWriter& w);
    // Connect SPDU with the presentation connect, the AARQ and the initiate request.
    void SendConnect();
    int HandleEvent(Iso::TransportConnection::Event& event);
    int HandleTsdu(ByteView tsdu);
    int HandleAssociationAnswer(ByteView presentation);
    int HandleMms(ByteView pdu);
    int HandleConfirmed(const MmsPdu& pdu);
    int CheckTimers();
    // Closes the connection, after an abort when asked and the association was under way.
    void EndConnection(bool sendAbort);
    // Ends the association and the connection; everything outstanding completes with result.
    int EndAssociation(int result, const std::string& why, bool sendAbort);
    // A PDU the client cannot read: the association is aborted.
    int Malformed(const std::string& what);
    int FinishPhase(int result);
    int RunDeferred();
    void Log(const std::string& line) const;

    ClientOptions options_;
    InitiateProposal proposal_;
    AssociateParams params_;
    Iso::TransportConnection transport_;
    Phase phase_ = Phase::Idle;
    StatusCallback phaseDone_;  // association or conclusion under way
    Clock::time_point phaseDeadline_;
    std::chrono::milliseconds timeout_{1000};
    std::map<uint32_t, Pending> pending_;
    uint32_t nextInvokeId_ = 1;
    InitiateGrant grant_;
    ReportHandlerInterface* handler_ = nullptr;
    std::vector<std::function<void()>> deferred_;  // completions owed after Abort
    std::string ied_;                               // "a.b.c.d" for log lines
};

}  // namespace Gateway::MmsStack
