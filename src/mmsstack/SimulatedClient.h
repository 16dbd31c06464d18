#pragma once
// The simulated IED behind the MMS client interface: the model of a model file, the state
// directory it shares with every other client of the same IED, its report control blocks and
// control objects. Requests are answered inside the next Pump; an injected time-out answers
// kTimedOut once the request time-out has passed.
#include "mmsstack/MmsClient.h"
#include "mmsstack/SimModel.h"
#include "mmsstack/SimState.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Gateway::MmsStack {

class SimulatedClient : public MmsClientInterface {
public:
    explicit SimulatedClient(const SimulatedIedOptions& options);
    ~SimulatedClient() override;

    int Associate(const AssociateParams& params, StatusCallback done) override;
    int Conclude(StatusCallback done) override;
    void Abort() override;
    bool Associated() const override { return associated_; }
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

    // Something to run inside Pump once due: an answer, a failure or a report.
    struct Item {
        Clock::time_point due;
        std::function<void()> run;
        std::function<void(int)> fail;  // answers of requests: how they fail when the association ends
    };

    struct BuiltMember {
        int index = -1;
        std::string reference;
        Bytes value;
        Bytes reason;
    };
    struct BuiltReport {
        ReportHeader header;
        std::vector<BuiltMember> members;
        uint64_t entry = 0;
    };
    struct RcbRun {
        const SimRcb* rcb = nullptr;
        SimNode* node = nullptr;
        bool enabled = false;
        uint32_t sqNum = 0;
        std::map<size_t, uint8_t> pending;  // member index -> reasons
        Clock::time_point pendingSince;
        Clock::time_point nextIntegrity;
        std::deque<BuiltReport> buffer;  // buffered reports while disabled
        bool overflow = false;
        uint64_t entries = 0;
    };
    struct OpenFile {
        Bytes content;
        size_t position = 0;
    };

    // Starts a request: checks the association and an injected time-out; answer runs in Pump.
    int Start(const char* service, std::function<void()> answer, std::function<void(int)> fail,
              bool needsAssociation = true);
    void Queue(std::function<void()> run, Clock::time_point due = Clock::time_point::min());
    void CatchUp();
    void Apply(const SimState::Entry& e);
    void Journal(const std::string& kind, const ObjectName& name, const std::string& rest);
    // A written value: as its value text, or as BER in hex when the text would not give it back.
    void JournalValue(const ObjectName& name, const Bytes& data);
    void ReleaseAll();
    std::map<ObjectName, SimDataSet>::const_iterator FindDataSet(const ObjectName& name) const;
    bool ListExists(const ObjectName& name) const;
    const SimDataSet* DataSetOfText(const std::string& reference) const;

    AccessResult ReadOne(const ObjectName& name);
    int WriteOne(const ObjectName& name, const Bytes& data);

    // Report control blocks (SimReports.cpp).
    RcbRun* RunOf(const SimRcb* rcb);
    std::string OwnerOf(const ObjectName& rcb) const;
    int WriteRcb(RcbRun& run, const std::string& attribute, const ObjectName& name, const Bytes& data);
    void LeafChanged(const std::string& domain, const SimNode& leaf);
    void FlushReports(bool endOfBatch);
    BuiltReport BuildReport(RcbRun& run, const std::map<size_t, uint8_t>& members);
    void Deliver(RcbRun& run, BuiltReport report);
    void QueueReport(const BuiltReport& report);
    void AllMembers(RcbRun& run, int reasonBit);

    // Control objects (SimControls.cpp).
    AccessResult ReadSelect(const SimControl& control, const ObjectName& name);
    int WriteControl(const SimControl& control, const ObjectName& name, const Bytes& data);
    // LastApplError of the service with its AddCause, as an information report into the items.
    void QueueLastApplError(const SimControl& control, const std::string& service, const Bytes& data, int addCause,
                            std::vector<Item>& into);
    // An operate among the variables that an injected silence leaves unanswered (hold the lock).
    bool OperateUnanswered(const std::vector<ObjectName>& variables);

    std::unique_ptr<SimModel> model_;
    SimState state_;
    std::string origin_;
    bool associated_ = false;
    std::chrono::milliseconds timeout_{1000};
    std::vector<Item> items_;
    std::function<void(int)> currentFail_;  // of the request being started
    std::vector<Item> afterAnswer_;         // what follows the answer of the write being served
    ReportHandlerInterface* handler_ = nullptr;
    std::map<ObjectName, SimDataSet> dataSets_;  // domain-specific ones, the model's and defined ones
    std::map<ObjectName, SimDataSet> associationLists_;
    std::map<ObjectName, std::string> owners_;  // report control block -> owning origin
    std::vector<RcbRun> runs_;
    std::set<std::string> selected_;  // control objects selected by this association
    std::map<int32_t, OpenFile> files_;
    int32_t nextFrsm_ = 1;
};

// Reads and writes of leaf values in report control blocks and controls.
bool SimBool(const SimNode* leaf);
uint64_t SimUnsigned(const SimNode* leaf);
uint32_t SimBits(const SimNode* leaf);  // bit n of the bit string as (value >> n) & 1
std::string SimString(const SimNode* leaf);

}  // namespace Gateway::MmsStack
