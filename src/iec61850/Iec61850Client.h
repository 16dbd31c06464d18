#pragma once
// The gateway's IEC 61850 client: a protocol that reads one IED through the provider daemon
// mmsprovd, which it starts or finds, and the client library libmmsprov. It runs a thread of
// its own with a state machine; each state runs when the state timer has expired, and the
// thread sleeps in between until the timer expires or a stop is asked.
//
// States (ClientState): Init reads the addresses of the channel's port; InitProvider makes sure
// the daemon runs; Associate associates with the IED; ForceReadout (on request) logs the IED's
// structure; ConfFromNetwork / ConfFromNetworkOnlyDataSetMembers learn the IED's model;
// InitObjects and FilterConf pair the gateway's objects with it; StartWork arms the timers of
// Work, which drains reports and keeps the association alive; Release releases and goes back
// to Associate or InitProvider; Disable releases for good and leads to Idle, where the client
// waits until the gateway enables it again.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "iec61850/ClientProviderApi.h"
#include "iec61850/ClientRecords.h"
#include "iec61850/ClientSetup.h"
#include "iec61850/ClientTexts.h"
#include "iec61850/ClientWebApi.h"
#include "iec61850/IedModel.h"
#include "iec61850/ProviderRecords.h"
#include "protocol/CProtocol.h"
#include "protocol/ChannelIface.h"
#include "runtime/RepeatedLog.h"
#include "runtime/Thread.h"
#include "runtime/Timer.h"

namespace Gateway::Protocol::Iec61850 {

class ProviderControl;

enum ClientState : int32_t {
    Init = 0,
    InitProvider = 1,
    Associate = 2,
    Release = 3,
    ForceReadout = 4,
    ConfFromNetwork = 5,
    ConfFromNetworkOnlyDataSetMembers = 6,
    FilterConf = 7,
    InitObjects = 8,
    Work = 9,
    StartWork = 10,
    Disable = 11,
    Idle = 12,
};

class Iec61850Client : public Channel2Protocol, public libcpp::Thread {
public:
    using IEC61850_SERVER_RCB = Iec61850::IEC61850_SERVER_RCB;

    static constexpr uint32_t kRetryMs = 3000;        // after a failure
    // How long a daemon this client started may take to show in the process table before it
    // is started again.
    static constexpr uint32_t kProviderStartUpMs = 60000;
    static constexpr uint32_t kTestPeriodMs = 90000;  // keep-alive test without reports
    // How much longer than the association's time-out the daemon may take to answer a request of
    // the Work state (a report call's wait comes on top). Without an answer by then the request
    // ends its exchange: the library shuts the provider connection's stream, so that no late
    // answer is taken for a later request, and the association is made again.
    static constexpr uint32_t kProviderAnswerMarginMs = 2000;
    static constexpr int kReportBatch = 500;          // records per report call

    Iec61850Client(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);
    ~Iec61850Client() override;

    // CProtocol
    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;
    void ConfigureTimezone(const XmlConfig::XMLNodeExt& protocolNode) override;
    void CoreConfigured() override;
    bool HasRequestedDelay() const override { return true; }
    // Two seconds on; soon while the channel has the client's news of its device to take.
    boost::posix_time::ptime TakeRequestedDelay() override;
    // The channel's view of the device: a failed exchange not yet counted is a time-out; an
    // association that ended shows the device lost at once (as a port that closed); Work is a
    // success, Release a time-out.
    ProcessReturnValue Process() override;
    // On the channel's thread: the device answers again (back in Work, or an exchange that
    // worked after failures). A device removed from polling is tried at once, so the status
    // follows it within the channel's next step.
    bool TakeAnsweredAgain() override;
    // The web interface's direct access to the IED over the client's association (topics
    // "associate", "release", "test", the directories, data values, report control blocks and
    // "delete_data_set"; "config" as every protocol). Runs on the web server's thread, which it
    // never keeps waiting: each topic is handed to the client's thread, which answers it once
    // done (a refusal, and a request the thread cannot take, are answered at once). False only
    // after a "delete_data_set" with a report control block reference of fewer than four parts.
    bool DoWebApi(const WebRequestPtr& request) override;
    // Web requests that may wait for the client's thread; more are refused as "the client is busy".
    static constexpr std::size_t kWebRequestsWaiting = 16;

    // libcpp::Thread: also wakes the sleeping thread.
    void RequestStop() override;

    // Seams for tests and benchmarks: the library and the daemon control the client uses
    // (before the thread starts), one run of the current state as the thread does it (false
    // after "Unknown state"), and how often the thread has woken up.
    void SetProviderApi(std::shared_ptr<ProviderApi> api) { api_ = std::move(api); }
    void SetProviderControl(ProviderControl* control) { control_ = control; }
    bool RunCurrentState();
    // The web requests handed over so far, each done and answered as the thread does them
    // before each state run; the first call opens the hand-over as the thread's start does.
    void RunWebRequests();
    // The keep-alive test's period without reports (90 s).
    void SetKeepAlivePeriodMs(uint32_t ms) { keepAliveMs_ = ms; }
    uint64_t WakeUps() const { return wakeUps_.load(); }
    ClientState GetClientState() const { return static_cast<ClientState>(clientState_.load()); }
    void SetClientState(int32_t state) { clientState_ = state; }
    const libcpp::Timer& GetClientTimer() const { return clientTimer_; }
    uint32_t GetCommDelayMs() const { return commDelayMs_; }
    const AssociateRecord& GetAssociateRecord() const { return associateRecord_; }
    int GetConnectionIndex() const { return connectionIndex_.load(); }
    const ClientSetup& GetSetup() const { return setup_; }
    bool IsExternalProvider() const { return externalProvider_; }
    // The daemon's command line as the process table shows it, and the start command.
    const std::vector<std::string>& GetProviderCommandLine() const { return providerProcessText_; }
    const std::vector<std::string>& GetProviderStartCommand() const { return providerStartCommand_; }

    // The model, object and report control block lists the states build (tests and later steps).
    const IedModel* GetIedModel() const { return iedModel_.get(); }
    int32_t GetConfStep() const { return confStep_; }
    std::vector<IEC61850_SERVER_RCB>& GetServerRcbs() { return serverRcbs_; }
    const std::vector<ObjectEntry>& GetInputObjects() const { return inputObjects_; }
    const std::vector<ObjectEntry>& GetDoObjects() const { return doObjects_; }
    const std::vector<ObjectEntry>& GetAoObjects() const { return aoObjects_; }
    int32_t GetObjectsConfigured() const { return objectsConfigured_; }
    bool AreObjectsInitialised() const { return objectsInitialised_; }
    bool AreRcbsInUse() const { return rcbsInUse_; }
    bool IsClientPollActive() const { return clientPollActive_; }
    int32_t GetObjectsUpdatedByGi() const { return objectsUpdatedByGi_; }

    // Splits the reference and finds its type description: from the cache, else asked once of
    // the provider (and kept). False when it cannot be split or the provider fails.
    bool checkPath(const char* reference, IEC61850_REFERENCE* out);
    // Non-zero unless a daemon the clients found has gone.
    int providerRunning();

    // Reserves, configures and enables the block in the IED, then reads back what it holds: 0
    // when the IED has it enabled and its configuration revision is known, else -1.
    int RcbEnable(IEC61850_SERVER_RCB& rcb);
    // Switches the block off; removes the data set the client made for it.
    void RcbDisable(IEC61850_SERVER_RCB& rcb);
    // Deletes the block's data set when the IED has it, then (deleteOnly 0) creates it with the
    // references of the input objects: 0, the failing provider status, or 1 without memory.
    int CreateDataSet(IEC61850_SERVER_RCB& rcb, unsigned int deleteOnly);
    // One record of a report: checked against the block whose data set it names, its member
    // passed on to ReportObject.
    void ProcessReport(IEC61850_REPORT_DATA* record);
    // One member's value text (or a polled value, reason "[client-poll]") into the input objects
    // it feeds, with quality, the IED's time and the GI flag.
    void ReportObject(const char* value, const char* memberReference, const char* reason);
    // A deactivation of a digital command goes to the IED as a cancel.
    bool CarriesDigitalDeactivation() const override { return true; }
    // One command of the gateway to the IED; the output object gets its answers.
    void SendDigitalOutput(CDatabaseEngine::SDigitalOutputCommand& command, uint32_t id);
    void SendAnalogOutput(CDatabaseEngine::SAnalogOutputCommand& command, uint32_t id);
    // The leaves of a data object's value text along its type description (ValueWalker.h).
    void buildObjectValues(const char* reference, const char* description, const char* valueText, unsigned count,
                           const char* prefix, std::map<std::string, std::string>* values,
                           std::map<std::string, std::string>* types);

protected:
    void main() override;

private:
    bool RunState();  // the current state's handler; false after "Unknown state"

    // The states.
    void ClientStateInit();
    void ClientStateInitProvider();
    void ClientStateAssociate();
    void ClientStateRelease();
    void ClientStateForceReadout();
    void ClientStateConfFromNetwork();
    void ClientStateConfFromNetworkOnlyDataSetMembers();
    void ClientStateFilterConf();
    void ClientStateInitObjects();
    void ClientStateWork();
    void ClientStateStartWork();
    void ClientStateDisable();
    void ClientStateIdle();
    void ClientStateExit();

    // Configuration from the IED model.
    void SetConfStep(int32_t step);
    void ConfFailed(int status, bool legacy);
    bool ConfNodeNames(int acsiClass, bool legacy);  // a logical node directory walk
    void ConfRcbDataSets(bool unbuffered);
    bool ConfMembers(bool legacy);                   // false when the handler left
    bool ConfClosing(bool legacy);                   // false when the handler left
    void AddConfiguredRcb(const ReportControlEntry& entry);
    void ConfCheckDevices();
    void ConfCheckNodes();
    void PairRcbsWithDataSets();
    void LogInitialisationTime();

    // Reports and polls (ClientReports.cpp): the quality that applies to an object's value (the
    // nearest enclosing data object's q; nothing when none is known), a value given to an input
    // object (and kept), and the objects below a data object whose quality alone changed given
    // their last value again with it (true when any configured object lies below it).
    bool QualityOf(const std::string& reference, bool* invalid, bool* notTopical, std::string* text) const;
    void PushInput(const ObjectEntry& object, const PushedInput& value, const boost::posix_time::ptime* time,
                   bool timeInvalid, bool gi);
    // stamp gives the data object's time (or none) and whether it is invalid, asked once and
    // only when an object is given its value again.
    bool RepushForQuality(const std::string& dataObject, const std::set<std::pair<int32_t, uint32_t>>& given,
                          const std::function<const boost::posix_time::ptime*(bool*)>& stamp, bool gi);

    // Report control blocks: what the client writes to enable one, and the provider calls with
    // the block's own functional constraint.
    struct WriteItem {
        std::string name;
        std::string value;
    };
    std::vector<WriteItem> EnableWrites(IEC61850_SERVER_RCB& rcb, bool& failed);
    int GetRcbValue(const IEC61850_SERVER_RCB& rcb, const char* attribute, char* text);
    int SetRcbValue(const IEC61850_SERVER_RCB& rcb, const char* attribute, char* text);
    // After a status that leaves the provider connection unusable: logged (once for the
    // connection), then Release after the retry time. False for any other status.
    bool LeaveOnLostConnection(int status, const log4cxx::LoggerPtr& logger, const std::string& what);
    bool HasCommentWord(const char* word) const { return GetComment().find(word) != std::string::npos; }

    // Steps shared by states.
    int ReleaseAssociation();             // RCBs off, then the release; its status
    int AssociateNow();                   // Associate's call and where it leads; its status
    void SetConnectionIndex(int index);   // under slotMutex_
    void DisableRcbs();                   // every enabled RCB off in the IED
    void RetryRcbEnable();                // Work: RCBs not yet enabled
    ClientState StateAfterAssociation();  // where an association (or a readout) leads
    void FindOrStartProvider();           // InitProvider under the provider lock
    bool StartProvider();                 // false when the daemon's path is unusable
    void EndOtherProvider();              // a daemon on the socket with other options ends
    void SendPendingControls();
    struct Termination {
        bool digital = true;
        uint32_t id = 0;
        uint32_t value = 0;      // the digital command's state
        float analog = 0;        // the analog command's value
        std::string control;     // "<LD>/<LN>$CO$<DO>": its Oper is "<control>$Oper"
        std::string valueText;   // the control value as sent
        libcpp::Timer deadline;  // the command time-out
    };
    // Commands operated with enhanced security (ClientControls.cpp): the IED's CommandTermination
    // is their result. An operate the IED took waits for it (confirmed meanwhile); an information
    // report of its Oper variable ends it positively, a LastApplError of its control (the first
    // part of a negative termination) negatively, and so does the command time-out or the end of
    // the association.
    void AwaitTermination(bool digital, uint32_t id, uint32_t value, float analog, const std::string& control,
                          const std::string& valueText);
    // An information report that ends a waiting command: true when it did.
    bool TakeTermination(const std::string& name, const std::string& lastApplErrorPath, const std::string& cause);
    void WatchTerminations();
    void EndTerminations(const std::string& why);
    // A waiting command of that object is dropped: a newer command took its place.
    void DropTermination(bool digital, uint32_t id);
    void AnswerTermination(const Termination& t, bool positive);
    void GiAfterOverflow();
    void ServeGiRequest();
    void DrainReports();
    void DrainInformationReports();
    void KeepAlive();
    void PollNextObject();
    // Blocks whose reports stopped for more than twice their integrity period (and their buffer
    // time): the association is tested at once.
    void WatchIntegrity();
    // Exchanges with the IED, for the channel's count: one that got no answer (the association
    // is tested at once), one that got an answer.
    // what names the request in the line of a provider connection that failed.
    void ExchangeFailed(int status, const std::string& what);
    void ExchangeWorked();
    // In Work each read and write on the provider connection waits at most the association's
    // time-out and the margin; outside it (and for the web's requests) the library's default.
    void BoundProviderWaits(bool work);
    // The poll of a reference failed with this status and the IED's text: a WARN that says so
    // in words, once, then counted; PollAnswered ends the count of that reference.
    void PollFailed(const std::string& reference, const std::string& line, int status, const std::string& iedText);
    void PollAnswered(const std::string& reference);
    // The association went out of work (for a release), or came back into it.
    void AssociationLost();
    void AssociationBack();
    void WakeChannel() const;
    // The q read beside a polled attribute: of the nearest data object that encloses it and has
    // one (ClientReports.cpp); empty when it has none or the attribute is it.
    std::string PollQualityReference(const ObjectEntry& object, int* status);
    // Sleeps up to ms or until a stop is asked (or, with forWeb, a web request is handed over);
    // counts the wake-up.
    void Sleep(uint32_t ms, bool forWeb = false);

    // The web interface (ClientWebApi.cpp).
    struct WebCall;
    bool WebTopic(const std::string& topic, WebCall& call);
    void WebWalk(const std::string& topic, WebCall& call, const std::function<int(int, int*, char*)>& service);
    // The walk's entries added (with once: each entry not yet in it, no empty one); false after
    // a failing call, whose text is added last.
    bool WebWalkInto(const std::string& topic, WebCall& call, const std::function<int(int, int*, char*)>& service,
                     std::set<std::string>* once);
    void WebSingle(WebCall& call, bool rcb, int status, const char* buffer);
    void WebRcb(const std::string& topic, WebCall& call, const std::string& path);
    bool WebDeleteDataSet(WebCall& call, const std::string& path);
    bool WebMayWrite(const std::string& topic, WebCall& call);
    // On the client's thread: the requests handed over by the web thread, each done and
    // answered (before each state run, and at the end, where they are refused).
    void RunWebConnectionRequests(bool ending = false);
    void WebAssociation(const WebRequestPtr& request);
    void RunWebTopic(const WebRequestPtr& request);
    void SetState(ClientState state) { clientState_ = state; }

    std::shared_ptr<ProviderApi> api_;
    ProviderControl* control_;
    ClientSetup setup_;

    // Association and provider.
    AssociateRecord associateRecord_{};
    // Written by the client's thread only, under slotMutex_, which a web request holds while it
    // calls the library on the slot, so a slot released meanwhile is never used.
    std::atomic<int> connectionIndex_{-1};
    std::mutex slotMutex_;
    std::vector<std::string> providerStartCommand_;
    std::vector<std::string> providerProcessText_;
    std::string iedIpAddress_;
    bool externalProvider_ = false;
    int ioLimitMs_ = 0;            // the slot's limit of reads and writes (0: the library's default)
    // The provider connection of the slot carries no further request (its stream failed).
    bool providerLost_ = false;

    // State machine.
    std::atomic<int32_t> clientState_{Init};
    libcpp::Timer clientTimer_;
    // Runs from a start of the daemon that succeeded until the daemon is found (stopped: no
    // daemon of this client is coming up).
    libcpp::Timer providerStartUp_;
    uint32_t commDelayMs_ = 2;
    boost::posix_time::ptime initStartTime_;
    bool objectsInitialised_ = false;
    bool rcbsInUse_ = false;
    libcpp::Timer testTimer_;
    uint32_t keepAliveMs_ = kTestPeriodMs;
    libcpp::Timer giTimer_;
    libcpp::Timer rcbRetryTimer_;
    int32_t testFailCount_ = 0;
    bool clientPollActive_ = false;
    bool giAfterOverflowPending_ = false;
    int32_t objectsConfigured_ = 0;
    int32_t objectsUpdatedByGi_ = 0;

    // ForceReadout.
    int32_t readoutStep_ = 0;
    std::vector<std::string> readoutLds_;
    std::vector<std::string> readoutLns_;
    std::vector<std::string> readoutDataSets_;
    int32_t readoutLdIndex_ = 0;
    int32_t readoutLnIndex_ = 0;
    int32_t readoutDataSetIndex_ = 0;
    std::string readoutLd_;
    std::string readoutLn_;
    std::string readoutDataSet_;

    // The IED model and the progress of the configuration states.
    std::unique_ptr<IedModel> iedModel_;
    int32_t confStep_ = 0;
    uint32_t ldIndex_ = 0;
    uint32_t lnIndex_ = 0;
    uint32_t itemIndex_ = 0;

    // Objects and report control blocks.
    std::vector<IEC61850_SERVER_RCB> serverRcbs_;
    std::vector<ObjectEntry> inputObjects_;
    std::vector<ObjectEntry> doObjects_;
    std::vector<ObjectEntry> aoObjects_;
    std::size_t pollCursor_ = 0;
    int lastCheckStatus_ = 0;  // the provider status of the last checkPath (0 from the cache)
    bool releasing_ = false;       // the blocks are being disabled for a release
    bool connectionLost_ = false;  // a call of the blocks' operations lost the connection

    // The device's communication as the channel learns it (set on the client's thread, taken on
    // the channel's): failed exchanges not yet counted, an association that ended, an answer
    // after a loss.
    std::atomic<int> failedExchanges_{0};
    std::atomic<bool> associationLost_{false};
    std::atomic<bool> answeredAgain_{false};
    ChannelIface::Callback wakeChannel_;
    bool working_ = false;        // in Work since the last StartWork
    bool everWorked_ = false;
    bool exchangesFailed_ = false;  // an exchange failed since the last one that worked
    // The q references of polled attributes (reference and suffix -> q reference, "" for none).
    std::map<std::string, std::string> pollQuality_;
    // A poll that keeps failing (the IED has no such object, or does not answer) is told once,
    // then counted, for each polled reference.
    std::map<std::string, std::unique_ptr<Gw::RepeatedLog>> pollFailureLogs_;

    std::vector<Termination> terminations_;

    // Reports: one batch of records, kept by the client (not on the thread's stack).
    std::vector<IEC61850_REPORT_DATA> reportBuffer_;
    std::map<std::string, std::string> definitionCache_;
    std::string reportDataSet_;       // the data set of the report in progress, quoted
    Gw::RepeatedLog refusedValues_;    // report values that fit no object: once, then counted
    std::string lastUnknownDataSet_;  // the last report of an unknown data set, logged once
    std::string lastUnknownReportId_;
    bool droppingReport_ = false;        // the report in progress is not its block's
    // The IED's quality of each data object (or sub-object) that has one, as last reported or
    // polled: "<LD>/<LN>$<FC>$<DO>[$<SDO>...]" -> the quality's bit text. It applies to every
    // attribute of the object the gateway reads. Emptied when an association ends.
    std::map<std::string, std::string> doQuality_;
    std::map<std::pair<int32_t, uint32_t>, PushedInput> pushed_;  // inputs (kind, id) -> last value given
    std::set<std::pair<int32_t, uint32_t>> giUpdatedObjects_;  // inputs (kind, id) that had a GI or integrity value

    // Sleeping.
    std::mutex sleepMutex_;
    std::condition_variable wake_;
    bool stopAsked_ = false;
    std::atomic<uint64_t> wakeUps_{0};
    std::deque<WebRequestPtr> webConnectionRequests_;  // the web's requests, under sleepMutex_
    bool webHandOver_ = false;  // the thread takes them (under sleepMutex_)

    log4cxx::LoggerPtr initProviderLogger_;
    log4cxx::LoggerPtr checkProviderLogger_;
    log4cxx::LoggerPtr readoutLogger_;
    log4cxx::LoggerPtr rcbEnableLogger_;
    log4cxx::LoggerPtr rcbDisableLogger_;
    log4cxx::LoggerPtr createDataSetLogger_;
    log4cxx::LoggerPtr webLogger_;
    // A page's request that fails or is refused: one WARN that names the request and its user,
    // the same again counted.
    RepeatedWarnings webMistakes_;
};

}  // namespace Gateway::Protocol::Iec61850
