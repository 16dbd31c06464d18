/*
 * Holds a setup in memory as a tree: a channel owns protocols, and a protocol owns configuration
 * parts derived from one base class. The parts sit in one list and are told apart only by the
 * number GetKind returns, which callers use for lookup before casting to the concrete class. Most
 * basic values are fixed by the constructors, while comments, ids and similar extras are filled in
 * afterwards through setters. Protocols and parts are handed over as raw pointers, and the
 * containers delete them, so such a pointer must come from new and be added once only.
 */
#pragma once
// Channels and protocols of the setup model, with the configuration parts of a protocol.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <string>

// A forward declaration is enough, as this header only stores and returns pointers to it.
class CSetupObjectBase;

// The three texts a binary setup keeps per object for each protocol that serves it.
class ObjectComment {
public:
    // Needed by SetObjectComment: the map's operator[] creates an empty entry before the
    // assignment fills it.
    ObjectComment() = default;
    ObjectComment(const std::string& name, const std::string& slaveAddress, const std::string& comment)
        : name_(name), slaveAddress_(slaveAddress), comment_(comment) {}
    virtual ~ObjectComment() = default;
    // The three getters return references into this object, so a caller that outlives it must copy
    // the text.
    const std::string& GetObjectName() const { return name_; }
    const std::string& GetSlaveAddress() const { return slaveAddress_; }
    const std::string& GetComment() const { return comment_; }

private:
    std::string name_, slaveAddress_, comment_;
};

// Common base that lets one list hold different parts. The destructor has to be virtual because
// CSetupProtocol deletes the parts through this type.
class CSetupProtocolConfBase {
public:
    virtual ~CSetupProtocolConfBase() = default;
    // The only type tag of a part. Lookups cast on its word without a check, so a new class needs
    // a number of its own; 0, 1, 2, 6 and 8 are already taken.
    virtual int GetKind() const = 0;
};

// General parameters of a protocol (kind 0).
class CSetupGeneralConf : public CSetupProtocolConfBase {
public:
    // Most parameters are plain unsigned values, so swapped arguments compile without complaint.
    // Note that the ASDU address length comes before the ASDU address, and that the values are
    // stored without range checks.
    CSetupGeneralConf(unsigned linkAddress, unsigned asduAddressLength, unsigned asduAddress, unsigned objectAddressLength,
                      bool timeSyncForwarding, bool timeTypeUp, unsigned commDelayMsec, bool timeSyncReceivingDisabled,
                      unsigned pollingTimeoutMsec, unsigned t0, unsigned t1, unsigned t2, unsigned t3, unsigned w,
                      unsigned k, bool explicitIec104Timers)
        : linkAddress_(linkAddress), asduAddressLength_(asduAddressLength), asduAddress_(asduAddress),
          objectAddressLength_(objectAddressLength), timeSyncForwarding_(timeSyncForwarding), timeTypeUp_(timeTypeUp),
          commDelayMsec_(commDelayMsec), timeSyncReceivingDisabled_(timeSyncReceivingDisabled),
          pollingTimeoutMsec_(pollingTimeoutMsec), t0_(t0), t1_(t1), t2_(t2), t3_(t3), w_(w), k_(k),
          explicitIec104Timers_(explicitIec104Timers) {}
    int GetKind() const override { return 0; }

    unsigned GetLinkAddress() const { return linkAddress_; }
    unsigned GetAsduAddressLength() const { return asduAddressLength_; }
    unsigned GetAsduAddress() const { return asduAddress_; }
    unsigned GetObjectAddressLength() const { return objectAddressLength_; }
    bool IsTimeSyncForwarding() const { return timeSyncForwarding_; }
    bool GetTimeTypeUp() const { return timeTypeUp_; }
    unsigned GetCommDelayMsec() const { return commDelayMsec_; }
    bool IsTimeSyncReceivingDisabled() const { return timeSyncReceivingDisabled_; }
    unsigned GetPollingTimeoutMsec() const { return pollingTimeoutMsec_; }
    unsigned GetT0Sec() const { return t0_; }
    unsigned GetT1Sec() const { return t1_; }
    unsigned GetT2Sec() const { return t2_; }
    unsigned GetT3Sec() const { return t3_; }
    unsigned GetW() const { return w_; }
    unsigned GetK() const { return k_; }
    bool HasExplicitIec104Timers() const { return explicitIec104Timers_; }

private:
    unsigned linkAddress_, asduAddressLength_, asduAddress_, objectAddressLength_;
    bool timeSyncForwarding_, timeTypeUp_;
    unsigned commDelayMsec_;
    bool timeSyncReceivingDisabled_;
    // Going by the getter names, the polling timeout is in milliseconds and t0 to t3 are in
    // seconds; nothing here converts between them.
    unsigned pollingTimeoutMsec_, t0_, t1_, t2_, t3_, w_, k_;
    bool explicitIec104Timers_;
};

// The digital input that shows the protocol's status (kind 6); not owned.
class CSetupStatusDi : public CSetupProtocolConfBase {
public:
    // Stores the pointer as given, null included. The object must outlive this part, and the
    // part's destructor leaves it alone.
    explicit CSetupStatusDi(CSetupObjectBase* object) : object_(object) {}
    int GetKind() const override { return 6; }
    CSetupObjectBase* GetStatusDi() const { return object_; }

private:
    CSetupObjectBase* object_;
};

// Kind 8: a value and three lists of plain records.
class CSetupMainModule : public CSetupProtocolConfBase {
public:
    // A plain aggregate without constructors, which lets AddRecord7 build it from a braced list.
    struct Record7 {
        int32_t v[7];
    };
    struct Record2 {
        int32_t a, b;
    };
    // Brace initialisation fills the members by position, so this order (a, b, d, c) and the one
    // in AddRecordMixed have to change together.
    struct RecordMixed {
        int32_t a, b;
        double d;
        int32_t c;
    };
    explicit CSetupMainModule(int32_t value) : value_(value) {}
    int GetKind() const override { return 8; }
    int32_t GetValue() const { return value_; }

    void AddRecord7(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g) {
        // The outer braces stand for the struct and the inner ones for its array, so a to g land
        // in v[0] to v[6].
        records7_.push_back({{a, b, c, d, e, f, g}});
    }
    void AddRecord2(int32_t a, int32_t b) { records2_.push_back({a, b}); }
    void AddRecordMixed(int32_t a, int32_t b, double d, int32_t c) { recordsMixed_.push_back({a, b, d, c}); }
    // The three counts are narrowed to 16 bits, so they equal the list sizes only up to 65535
    // entries.
    uint16_t GetRecord7Count() const { return static_cast<uint16_t>(records7_.size()); }
    uint16_t GetRecord2Count() const { return static_cast<uint16_t>(records2_.size()); }
    uint16_t GetRecordMixedCount() const { return static_cast<uint16_t>(recordsMixed_.size()); }
    // Copies; std::out_of_range past the end.
    Record7 GetRecord7(unsigned index) const { return records7_.at(index); }
    Record2 GetRecord2(unsigned index) const { return records2_.at(index); }
    RecordMixed GetRecordMixed(unsigned index) const { return recordsMixed_.at(index); }

private:
    int32_t value_;
    std::deque<Record7> records7_;
    std::deque<Record2> records2_;
    std::deque<RecordMixed> recordsMixed_;
};

// One protocol instance on a channel. Type, device number, role and sub version can't change after
// construction; the other values start from the defaults given at the fields.
class CSetupProtocol {
public:
    // The numbers matter, not just the names: the output operator and ProtocolTypeName compare
    // bare numbers, and the port and subdevice records translate their own codes into these
    // values. Renumbering an entry would silently change those results.
    enum EProtocol : int32_t {
        PROTOCOL_IEC101_UB_SLAVE = 0,
        PROTOCOL_IEC101_UB_MASTER = 1,
        PROTOCOL_IEC101_B = 2,
        PROTOCOL_IEC103_MASTER = 3,
        PROTOCOL_IEC104_SLAVE = 4,
        PROTOCOL_MODBUS_MASTER = 5,
        PROTOCOL_LUMOX_MASTER = 6,
        PROTOCOL_SPABUS_MASTER = 7,
        PROTOCOL_IEC61850_CLIENT = 8,
        PROTOCOL_IEC104_MASTER = 9,
        PROTOCOL_IEC62056_MASTER = 10,
        PROTOCOL_IEC62056_SLAVE = 11,
        PROTOCOL_GPRS_MODEM = 12,
        PROTOCOL_EVENT_GENERATOR = 13,
        PROTOCOL_SMS = 14,
        PROTOCOL_MODBUS_SLAVE = 15,
        PROTOCOL_ICMP = 16,
        PROTOCOL_OPC_UA = 34,
        PROTOCOL_DALI = 37,
        PROTOCOL_FTDI_BITBANG = 38,
        PROTOCOL_JQTIO = 39,
        PROTOCOL_DNP3_MASTER = 40,
        PROTOCOL_FORMULA = 100,
        PROTOCOL_GWMODULE = 200,
        PROTOCOL_VIRTUAL_MASTER = 255,
        PROTOCOL_VX3_RTC_MASTER = 300,
        PROTOCOL_PNXXA_MASTER = 310,
        PROTOCOL_WEBSERVER = 400,
        PROTOCOL_TRANSPARENT = 401,
        PROTOCOL_NONE = 402,
        PROTOCOL_IEC103_SLAVE = 1000,
    };

    CSetupProtocol(EProtocol type, int deviceNr, bool isMaster, unsigned subVersion)
        : type_(type), deviceNr_(deviceNr), subVersion_(subVersion), isMaster_(isMaster) {}
    virtual ~CSetupProtocol();
    // Copying is off because a copy would hold the same part pointers, and both destructors would
    // delete them.
    CSetupProtocol(const CSetupProtocol&) = delete;
    CSetupProtocol& operator=(const CSetupProtocol&) = delete;

    EProtocol GetType() const { return type_; }
    int GetDeviceNr() const { return deviceNr_; }
    bool IsMaster() const { return isMaster_; }
    unsigned GetSubVersion() const { return subVersion_; }
    int GetSignalBlockingAddress() const { return signalBlockingAddress_; }
    void SetSignalBlockingAddress(int address) { signalBlockingAddress_ = address; }
    unsigned GetUniqueProtocolId() const { return uniqueProtocolId_; }
    void SetUniqueProtocolId(unsigned id) { uniqueProtocolId_ = id; }
    const std::string& GetComment() const { return comment_; }
    void SetComment(const std::string& comment) { comment_ = comment; }
    bool IsSlaveLinksDisabled() const { return slaveLinksDisabled_; }
    void SetSlaveLinksDisabled(bool disabled) { slaveLinksDisabled_ = disabled; }
    // The id of the setup's Device element that describes this protocol; empty when the setup
    // names none (the gateway core then looks for the element by the device number).
    const std::string& GetDeviceElementId() const { return deviceElementId_; }
    void SetDeviceElementId(const std::string& id) { deviceElementId_ = id; }

    // Both keys are unsigned, so swapped arguments compile and file the text under the wrong pair.
    // The id comes first, then the type.
    void SetObjectComment(unsigned setupObjectId, unsigned objectType, const ObjectComment& comment);
    // Raises std::runtime_error "ObjectComment not found" when nothing is stored.
    const ObjectComment& GetObjectComment(unsigned setupObjectId, unsigned objectType) const;

    // Takes ownership.
    void AddConf(CSetupProtocolConfBase* conf);
    // Shorthand for the first part of a kind, null when there is none. It suits kinds that occur
    // once; for repeated ones, use the two-argument form with CountConf.
    CSetupProtocolConfBase* GetConf(int kind) const { return GetConf(0u, kind); }
    CSetupProtocolConfBase* GetConf(unsigned n, int kind) const;
    // The valid n for GetConf with this kind run from 0 to this count minus one.
    unsigned CountConf(int kind) const;

    friend std::ostream& operator<<(std::ostream& os, const CSetupProtocol& protocol);

    // Read and written directly, without accessors.
    bool minuteTimeSyncEnabled = false;

private:
    // Owned. The order of adding is kept and has meaning, since the n of GetConf counts along it.
    std::deque<CSetupProtocolConfBase*> confs_;
    EProtocol type_;
    // Stays -1 until SetSignalBlockingAddress is called.
    int signalBlockingAddress_ = -1;
    int deviceNr_;
    unsigned uniqueProtocolId_ = 0;
    unsigned subVersion_;
    bool isMaster_;
    // Object type first, then setup object id, so the same id may carry separate texts under
    // different types.
    std::map<unsigned, std::map<unsigned, ObjectComment>> objectComments_;
    std::string comment_;
    std::string deviceElementId_;
    bool slaveLinksDisabled_ = false;
};

// Groups the protocols that share one channel, with its timeouts and redundancy settings. It has
// no role of its own: IsMaster asks the first protocol, so the order of AddProtocol calls decides
// the answer.
class CSetupChannel {
public:
    // In redundancyGroupIndex(redundancyGroupIndex) and replaceTime(replaceTime) the outer name is
    // the member and the inner one the parameter.
    CSetupChannel(unsigned timeoutRemoveCount, unsigned timeoutRemoveTime, unsigned initializationTimeout,
                  bool priorityChannel, int redundancyGroupIndex, bool replaceTime)
        : timeoutRemoveCount_(timeoutRemoveCount), timeoutRemoveTime_(timeoutRemoveTime),
          initializationTimeout_(initializationTimeout), priorityChannel_(priorityChannel),
          redundancyGroupIndex(redundancyGroupIndex), replaceTime(replaceTime) {}
    virtual ~CSetupChannel();
    // Copying would leave two channels deleting the same protocols.
    CSetupChannel(const CSetupChannel&) = delete;
    CSetupChannel& operator=(const CSetupChannel&) = delete;

    unsigned GetTimeoutRemoveCount() const { return timeoutRemoveCount_; }
    void SetTimeoutRemoveCount(unsigned count) { timeoutRemoveCount_ = count; }
    unsigned GetTimeoutRemoveTime() const { return timeoutRemoveTime_; }
    unsigned GetInitializationTimeout() const { return initializationTimeout_; }
    bool IsPriorityChannel() const { return priorityChannel_; }

    // Takes ownership.
    void AddProtocol(CSetupProtocol* protocol) { protocols_.push_back(protocol); }
    // Unsigned, while GetProtocol takes an int, so loops over the count cast the index.
    unsigned GetProtocolCount() const { return static_cast<unsigned>(protocols_.size()); }
    // Null when the index is not below the count.
    CSetupProtocol* GetProtocol(int index) const;
    // IsMaster of the first protocol; std::runtime_error "no cSetupProtocols" without one.
    bool IsMaster() const;

    const std::string& GetComment() const { return comment_; }
    void SetComment(const std::string& comment) { comment_ = comment; }
    void SetTimeSyncCorrectionMs(int ms) { timeSyncCorrectionMs_ = ms; }
    int GetTimeSyncCorrectionMs() const { return timeSyncCorrectionMs_; }

    friend std::ostream& operator<<(std::ostream& os, const CSetupChannel& channel);

private:
    unsigned timeoutRemoveCount_, timeoutRemoveTime_, initializationTimeout_;
    bool priorityChannel_;

public:
    // This and replaceTime are open to change after construction, unlike timeoutRemoveTime_, which
    // has no setter.
    int redundancyGroupIndex;
    bool replaceTime;

private:
    // Owned; the destructor deletes from the back.
    std::deque<CSetupProtocol*> protocols_;
    std::string comment_;
    int timeSyncCorrectionMs_ = 0;
};

// The name of a protocol type code; the empty text for a code without a name.
std::string ProtocolTypeName(CSetupProtocol::EProtocol code);
// The program's build number.
uint16_t GetProgramBuildNumber();
