#pragma once
// The MMS client as the provider daemon sees it: the one seam between the daemon's service
// handlers and an IED. A request is started with a completion callback; the call returns at
// once with 0 when the request went out, or with a client result when it could not be started
// (the callback then never runs). Callbacks and report hooks run only inside Pump, on the
// caller's thread. One object holds one association at a time.
#include "mmsstack/Ber.h"
#include "mmsstack/MmsTypes.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Gateway::MmsStack {

// Client results, the numbers the provider passes on to its clients.
namespace ClientResult {
constexpr int kSuccess = 0;
constexpr int kServerNotDefined = 1;
constexpr int kServerNotConnected = 2;
constexpr int kConnectionTerminated = 3;
constexpr int kFlowControlled = 4;
constexpr int kMaxServicesExceeded = 5;
constexpr int kEmptyRead = 6;
constexpr int kInsufficientResources = 7;
constexpr int kEncodingFailure = 8;
constexpr int kBadTransaction = 9;
constexpr int kNoTransactions = 10;
constexpr int kTransportClosed = 11;
constexpr int kTimedOut = 12;
constexpr int kBadConnectionState = 13;
constexpr int kApplicationError = 14;
constexpr int kBadParameters = 15;
constexpr int kConfirmedServiceError = 16;
constexpr int kServiceRejected = 17;
constexpr int kOther = 100;  // any other failure of the client
}  // namespace ClientResult

// "SUCCESS", "Server not defined" ... "Service rejected", "Unknown client error".
const char* ClientResultText(int result);

// Addressing of one association, as the provider's association record gives it.
struct AssociateParams {
    std::chrono::milliseconds timeout{1000};  // the association and every later request
    std::array<uint8_t, 4> iedAddress{};      // network order: iedAddress[0] is the first number
    uint16_t iedPort = 102;
    int32_t aeInvocationId = 0;
    int32_t aeQualifier = 0;
    int32_t apInvocationId = 0;
    std::vector<int32_t> apTitle;  // the arcs as given (0 to 9)
    // Called selectors; an empty one leaves the client's default in force.
    Bytes pSelector, sSelector, tSelector;
};

// What the client itself is: its own address and calling selectors, and where its log lines go
// (null: standard error).
struct ClientOptions {
    std::array<uint8_t, 4> localAddress{};
    Bytes localTSelector{0x00, 0x01};
    Bytes localSSelector{0x00, 0x01};
    Bytes localPSelector{0x00, 0x00, 0x00, 0x01};
    std::function<void(const std::string&)> log;
};

// MMS object classes of get-name-list.
enum class ObjectClass : int { NamedVariable = 0, NamedVariableList = 2, Journal = 8, Domain = 9 };
enum class NameScope { Vmd, Domain, Association };

// The outcome of one variable of a read: a Data token, or a DataAccessError code.
struct AccessResult {
    int error = -1;  // -1: success
    Bytes data;
    bool Ok() const { return error < 0; }
};

struct Identity {
    std::string vendor, model, revision;
};

struct NameList {
    std::vector<std::string> names;
    bool moreFollows = false;
};

struct VariableAttributes {
    bool deletable = false;
    Bytes typeSpecification;  // one TypeSpecification token
};

struct ListAttributes {
    bool deletable = false;
    std::vector<ObjectName> members;
};

struct FileEntry {
    std::string name;
    bool nameDecoded = true;
    uint64_t size = 0;
    enum class Time { None, Decoded, Undecoded } time = Time::None;
    std::string lastModified;  // GeneralizedTime text
};

struct FileDirectory {
    std::vector<FileEntry> entries;
    bool moreFollows = false;
};

struct FileOpened {
    int32_t frsmId = 0;
    uint64_t size = 0;
    FileEntry::Time time = FileEntry::Time::None;
    std::string lastModified;
};

struct FileChunk {
    Bytes data;
    bool moreFollows = false;
};

// The header of a received IEC 61850 report. Fields the report does not carry are 0 or empty.
struct ReportHeader {
    // Bits of OptFlds, bit 0 the first of the bit string.
    enum OptFld : int {
        kSequenceNumber = 1, kReportTimeStamp = 2, kReasonForInclusion = 3, kDataSetName = 4,
        kDataReference = 5, kBufferOverflow = 6, kEntryId = 7, kConfRevision = 8, kSegmentation = 9
    };
    std::string rptId;
    uint32_t optFlds = 0;  // bit n of the bit string is (optFlds >> n) & 1
    uint32_t sqNum = 0;
    uint32_t timeOfEntryMs = 0;    // milliseconds of the day
    uint32_t timeOfEntryDays = 0;  // days since 1984-01-01
    std::string datSet;
    bool bufOvfl = false;
    std::array<uint8_t, 8> entryId{};
    uint32_t confRev = 0;
    uint32_t subSeqNum = 0;
    bool moreSegmentsFollow = false;
    bool Has(OptFld bit) const { return (optFlds >> bit) & 1u; }
};

// One member of a report as the hooks receive it; the views live until the hook returns.
struct ReportMember {
    int index = -1;          // position in the data set; -1 when the reference is given
    std::string reference;   // data reference, when the report carries references
    ByteView value;          // Data token
    ByteView reason;         // bit-string token of the reason for inclusion; empty without reasons
    bool first = false;      // first member of its report
    bool last = false;       // last member of its report
};

// The report hooks, called inside Pump.
class ReportHandlerInterface {
public:
    virtual ~ReportHandlerInterface() = default;
    virtual void OnReportMemberByIndex(const ReportHeader& header, const ReportMember& member) = 0;
    virtual void OnReportMemberByName(const ReportHeader& header, const ReportMember& member) = 0;
    // A variable of an information report that names variables; name is null for a variable
    // given without a name.
    virtual void OnInformationReport(const std::string* name, ByteView value) = 0;
    // An information report of a named variable list other than a report.
    virtual void OnListInformationReport(const ObjectName& /*list*/) {}
};

// Writes one variable's Data in front of what the writer holds; returns its size, 0 on failure.
using DataEncoder = std::function<size_t(BerWriter&)>;

class MmsClientInterface {
public:
    using StatusCallback = std::function<void(int result)>;

    virtual ~MmsClientInterface() = default;

    // Association. The time-out of the parameters becomes the request time-out.
    virtual int Associate(const AssociateParams& params, StatusCallback done) = 0;
    virtual int Conclude(StatusCallback done) = 0;
    // Ends the association at once; outstanding requests complete with kConnectionTerminated.
    virtual void Abort() = 0;
    virtual bool Associated() const = 0;
    // Time-out of each later request; one that gets no answer within it completes with kTimedOut.
    virtual void SetRequestTimeout(std::chrono::milliseconds timeout) = 0;

    virtual int Identify(std::function<void(int, const Identity&)> done) = 0;
    // One answer of get-name-list; continueAfter empty for the first.
    virtual int GetNameList(ObjectClass objectClass, NameScope scope, const std::string& domain,
                            const std::string& continueAfter, std::function<void(int, const NameList&)> done) = 0;

    // One result per variable, in order, when the result is kSuccess.
    virtual int Read(const std::vector<ObjectName>& variables,
                     std::function<void(int, const std::vector<AccessResult>&)> done) = 0;
    // Each encoder is called while the request is built; one that fails makes the call return
    // kEncodingFailure. The results hold -1 for a variable written, else its DataAccessError.
    virtual int Write(const std::vector<ObjectName>& variables, const std::vector<DataEncoder>& data,
                      std::function<void(int, const std::vector<int>&)> done) = 0;
    virtual int GetVariableAccessAttributes(const ObjectName& variable,
                                            std::function<void(int, const VariableAttributes&)> done) = 0;

    virtual int DefineNamedVariableList(const ObjectName& list, const std::vector<ObjectName>& members,
                                        StatusCallback done) = 0;
    virtual int DeleteNamedVariableList(const ObjectName& list,
                                        std::function<void(int, uint32_t matched, uint32_t deleted)> done) = 0;
    virtual int GetNamedVariableListAttributes(const ObjectName& list,
                                               std::function<void(int, const ListAttributes&)> done) = 0;

    // path empty: the root directory.
    virtual int GetFileDirectory(const std::string& path, const std::string& continueAfter,
                                 std::function<void(int, const FileDirectory&)> done) = 0;
    virtual int FileOpen(const std::string& name, uint32_t initialPosition,
                         std::function<void(int, const FileOpened&)> done) = 0;
    virtual int FileRead(int32_t frsmId, std::function<void(int, const FileChunk&)> done) = 0;
    virtual int FileClose(int32_t frsmId, StatusCallback done) = 0;
    virtual int FileDelete(const std::string& name, StatusCallback done) = 0;

    // The hooks stay the caller's; null removes them.
    virtual void SetReportHandler(ReportHandlerInterface* handler) = 0;

    // Lets the client do its work: receive, run timers, run completion callbacks and report
    // hooks. Waits up to maxWait for something to happen; returns the number of callbacks and
    // hooks run.
    virtual int Pump(std::chrono::milliseconds maxWait) = 0;
};

// Where the simulated IED lives: its model file and the state directory that every client of
// the same IED shares (created on first use).
struct SimulatedIedOptions {
    std::string modelFile;
    std::string stateDirectory;
};

std::unique_ptr<MmsClientInterface> CreateSimulatedClient(const SimulatedIedOptions& options);

// The client that speaks MMS to an IED over ISO-on-TCP (RFC 1006, TCP port 102 unless the
// association says otherwise). A called selector left empty takes the default: transport 00 01,
// session 00 01, presentation 00 00 00 01.
std::unique_ptr<MmsClientInterface> CreateIsoClient(const ClientOptions& options);

}  // namespace Gateway::MmsStack
