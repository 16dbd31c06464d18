/*
 * Decodes setup fields on demand: a getter computes its value from fixed byte offsets at each call
 * and a setter writes into the same bytes, so a record goes back to the file with the bytes that
 * have no accessor intact. CVx2SetupGeneral is read first, because its presence bits and counts
 * tell how many records of the other classes follow. Sections that can repeat keep their records
 * in vectors, the others hold one array. Comments sit beside the records in maps keyed by index
 * and are no part of the record bytes.
 */
#pragma once
// The records of the binary setup file, kept byte for byte as they stand in the file, with typed
// accessors. Every multi-byte field is little-endian.
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace Gateway::Port::Network {
class InterfaceSetup;
}

namespace Vx2 {
// The readers take no length, so the caller must make sure that 2, 3 or 4 bytes follow p; the
// accessors below do so with constant offsets inside their fixed arrays.
uint16_t U16(const uint8_t* p);
uint32_t U24(const uint8_t* p);
uint32_t U32(const uint8_t* p);
float F32(const uint8_t* p);
void PutU16(uint8_t* p, uint16_t v);
// Sum of the 16-bit words of a block modulo 65536; an odd last byte is not summed.
uint16_t WordSum(const uint8_t* data, size_t size);
}  // namespace Vx2

// Block input and output shared by every record class.
class CVx2SetupBase {
public:
    virtual ~CVx2SetupBase() = default;

protected:
    // True only when the whole block was read.
    static bool readBlock(std::FILE* file, uint8_t* data, size_t size);
    // Writes the block and returns the sum of its words (see Vx2::WordSum).
    static uint16_t writeBlock(std::FILE* file, const uint8_t* data, size_t size);
    // False (nothing copied) when the buffer is shorter than the block.
    static bool copyBlock(const uint8_t* buffer, size_t length, uint8_t* data, size_t size);
};

// A list of fixed-size records, appended to by every read.
template <size_t N>
class CVx2RecordList : public CVx2SetupBase {
public:
    using Record = std::array<uint8_t, N>;
    // N has to be even: WordSum leaves out an odd last byte, and the file checksum is built by
    // adding the sums of separate blocks, which matches the sum over the whole file only while
    // each block starts on a word boundary.
    static constexpr size_t kSize = N;

    // Records are appended one at a time, so after a short read this returns false but the records
    // already read stay in the list. A count of 0 reads nothing and succeeds.
    bool readFromFile(std::FILE* file, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            Record r{};
            if (!readBlock(file, r.data(), N)) return false;
            m_setupData.push_back(r);
        }
        return true;
    }
    // An index past the end throws std::out_of_range from at() before anything is written. The
    // returned word sum goes into the running file checksum.
    uint16_t writeToFile(std::FILE* file, size_t index) const {
        return writeBlock(file, m_setupData.at(index).data(), N);
    }
    size_t size() const { return m_setupData.size(); }
    // The reference points into the vector, so a later append or readFromFile can leave it
    // dangling.
    const Record& record(size_t index) const { return m_setupData.at(index); }
    Record& record(size_t index) { return m_setupData.at(index); }
    // Adds the record only here. The matching count in CVx2SetupGeneral stays as it was, and that
    // count decides how many records get written.
    void append(const Record& r) { m_setupData.push_back(r); }
    void clear() { m_setupData.clear(); }

protected:
    std::vector<Record> m_setupData;
};

// A single record of fixed size.
template <size_t N>
class CVx2SingleRecord : public CVx2SetupBase {
public:
    static constexpr size_t kSize = N;
    bool readFromFile(std::FILE* file) { return readBlock(file, m_data.data(), N); }
    uint16_t writeToFile(std::FILE* file) const { return writeBlock(file, m_data.data(), N); }
    size_t size() const { return 1; }
    const std::array<uint8_t, N>& data() const { return m_data; }
    std::array<uint8_t, N>& data() { return m_data; }

protected:
    std::array<uint8_t, N> m_data{};
};

class CVx2SetupGeneral : public CVx2SingleRecord<64> {
public:
    CVx2SetupGeneral() { setDefaults(0); }
    // Takes the first 64 bytes and ignores whatever follows, so a whole file image can be passed.
    // With fewer than 64 bytes it returns false and the record keeps its former contents.
    bool fromBuffer(const uint8_t* buffer, size_t length) { return copyBlock(buffer, length, m_data.data(), 64); }

    // Counts 16-bit words, not bytes: a file of 548 bytes has length 274. writeRawData refuses a
    // buffer whose size disagrees with this field.
    uint16_t getLength() const { return Vx2::U16(&m_data[0]); }
    void setLength(uint16_t words) { Vx2::PutU16(&m_data[0], words); }
    uint16_t getSetupToolVersion() const { return Vx2::U16(&m_data[14]); }
    uint16_t getGatewayBuildNumber() const { return Vx2::U16(&m_data[18]); }
    void setGatewayBuildNumber(uint16_t n) { Vx2::PutU16(&m_data[18], n); }
    uint16_t getTcpPortNumber() const { return Vx2::U16(&m_data[28]); }
    // Byte 43 is shared: bit 3 marks the filter record and the upper four bits count the DIDO
    // device filters. For example, 0x28 means a main board filter and 2 device filters; the count
    // cannot exceed 15.
    bool isPnxMainBoardFilterPresent() const { return (m_data[43] & 0x08) != 0; }
    unsigned getDidoDeviceFilterCount() const { return m_data[43] >> 4; }
    bool isModemPresent() const { return (m_data[44] & 0x01) != 0; }
    // The bit works inverted: a clear bit 1 gives true. So 0x01 in byte 44 gives true here and a
    // modem, while 0x03 gives false here and a modem.
    bool isGenerateBitSet() const { return (m_data[44] & 0x02) == 0; }
    unsigned getTcpIpPortCount() const { return m_data[46]; }
    unsigned getPortCount() const { return m_data[47]; }
    unsigned getSubdeviceCount() const { return Vx2::U16(&m_data[48]); }
    unsigned getObjectRecordCount() const { return Vx2::U16(&m_data[50]); }
    unsigned getFormulaMemberCount() const { return Vx2::U16(&m_data[52]); }
    // 0, 1 or 2 for the group holding the port; -1 when none does.
    int getRedundancyGroup(unsigned portIndex) const;
    unsigned getInitializationTimeout() const { return Vx2::U16(&m_data[58]); }
    bool isChannelTimeSyncIgnored() const { return (m_data[61] & 0x02) != 0; }
    // Bits 2 and 3 of byte 61 as a number from 0 to 3. Byte 0x0A gives 2, and its bit 1 also makes
    // isChannelTimeSyncIgnored true.
    unsigned getGeneralModeBits() const { return (m_data[61] >> 2) & 0x03; }

    size_t setDefaults(unsigned portCount);
    // writeRawData calls this on a received record before writing it, so the checksum must be
    // computed after the call.
    void stampGatewayValues();

    // A new interface "eth0" from the record's address (G+24..27), host bit count (G+30) and
    // default gateway (G+10..13); 192.168.0.111/24 through 192.168.0.1 when the address's first
    // octet is 0. The caller owns it.
    Gateway::Port::Network::InterfaceSetup* CreateInterfaceSetup() const;
};

class CVx2SetupPnxMainBoardFilter : public CVx2SingleRecord<52> {
public:
    using FilterEntry = std::array<uint8_t, 12>;
    using ShortEntry = std::array<uint8_t, 4>;
    static const FilterEntry kDefaultFilterEntry;
    static const ShortEntry kDefaultShortEntry;
    FilterEntry getFilterEntry(unsigned i) const;
    unsigned getFilterValue(unsigned i) const;
    ShortEntry getShortEntry(unsigned i) const;
};

class CVx2SetupDidoDeviceFilter : public CVx2RecordList<212> {
public:
    using FilterEntry = CVx2SetupPnxMainBoardFilter::FilterEntry;
    FilterEntry getFilterEntry(unsigned device, unsigned i) const;
    unsigned getFilterValue(unsigned device, unsigned i) const;

private:
    const Record* find(unsigned device) const;
};

class CVx2SetupModem : public CVx2SingleRecord<64> {};

// Holds two lists that are filled separately: the 32-byte port records, and the 12-byte TCP/IP
// records, which stand later in the file and arrive through SetTcpIpConfig.
class CVx2SetupPort : public CVx2SetupBase {
public:
    // The parity of a code matters: isSlavePort takes an even code as a slave and an odd one as a
    // master. Of the codes here only 0 is even, so a new code has to get the right parity.
    enum E_Protocol : unsigned {
        P_IEC101_SLAVE = 0, P_IEC101_MASTER = 1, P_MODBUS_MASTER = 3, P_LUMOX_MASTER = 7,
        P_IEC62056_MASTER = 9, P_SPABUS_MASTER = 11, P_IEC61850_CLIENT = 13, P_GPRS_MODEM = 17,
        P_EVENT_GENERATOR = 25, P_ICMP = 29, P_DALI = 37
    };
    // One 32-byte port record.
    struct SPortSetup {
        std::array<uint8_t, 32> bytes{};
        unsigned baudrate() const { return Vx2::U16(&bytes[0]); }
        unsigned parity() const { return bytes[2]; }
        unsigned stopbitCount() const { return bytes[3]; }
        unsigned communicationMode() const { return Vx2::U16(&bytes[4]); }
        void setCommunicationMode(uint16_t m) { Vx2::PutU16(&bytes[4], m); }
        unsigned upchannelLinkAddr() const { return Vx2::U16(&bytes[6]); }
        unsigned upchannelAsduAddr() const { return Vx2::U16(&bytes[8]); }
        unsigned pollingAnsweringDelayMs() const { return Vx2::U16(&bytes[10]); }
        unsigned upchannelObjectAddressLength() const { return Vx2::U16(&bytes[12]); }
        unsigned upchannelAsduAddressLength() const { return Vx2::U16(&bytes[14]); }
        unsigned protocol() const { return Vx2::U16(&bytes[16]); }
        unsigned physicalPortId() const { return Vx2::U16(&bytes[18]); }
        // One word packs the switches below, from bit 0 upwards. For example, 0x0045 has bits 0, 2
        // and 6 set: the setup route is enabled, time sync reception is disabled, and timeTypeUp,
        // taken from bits 5 and 6, is 2.
        unsigned flags() const { return Vx2::U16(&bytes[20]); }
        bool enableSetupRoute() const { return flags() & 0x01; }
        bool suppressEcho() const { return (flags() >> 1) & 1; }
        bool timesyncReceiveingDisabled() const { return (flags() >> 2) & 1; }
        bool ReplaceTime() const { return (flags() >> 3) & 1; }
        unsigned reserv1() const { return (flags() >> 4) & 1; }
        unsigned timeTypeUp() const { return (flags() >> 5) & 3; }
        unsigned reserv3() const { return flags() >> 7; }
        unsigned dataBits() const { return Vx2::U16(&bytes[22]); }
        unsigned variant() const { return Vx2::U16(&bytes[24]); }
        unsigned pollingTimeoutMs() const { return Vx2::U16(&bytes[26]); }
        unsigned TimeoutRemoveCount() const { return bytes[28]; }
        unsigned TimeoutRemoveTime() const { return bytes[29]; }
    };
    // One 12-byte TCP/IP port record.
    struct STcpIpSetup {
        std::array<uint8_t, 12> bytes{};
        unsigned prefixLength() const { return bytes[0]; }
        unsigned portIndex() const { return bytes[1]; }
        std::array<uint8_t, 4> peerIp() const { return {bytes[2], bytes[3], bytes[4], bytes[5]}; }
        std::array<uint8_t, 4> ownIp() const { return {bytes[6], bytes[7], bytes[8], bytes[9]}; }
        unsigned tcpPort() const { return Vx2::U16(&bytes[10]); }
    };

    bool readFromFile(std::FILE* file, size_t count);
    uint16_t writeToFile(std::FILE* file, size_t index) const;
    uint16_t writeTcpIpToFile(std::FILE* file) const;
    size_t size() const { return m_setupData.size(); }
    size_t tcpIpCount() const { return m_tcpIp.size(); }

    // Per-field accessors; an index past the end gives the field's fixed default.
    unsigned getBaudrate(size_t i) const { return ok(i) ? m_setupData[i].baudrate() : 0; }
    unsigned getParity(size_t i) const { return ok(i) ? m_setupData[i].parity() : 0; }
    unsigned getStopbitCount(size_t i) const { return ok(i) ? m_setupData[i].stopbitCount() : 0; }
    unsigned getCommunicationMode(size_t i) const { return ok(i) ? m_setupData[i].communicationMode() : 0; }
    // Addresses and address lengths fall back to 1, where fields such as the baud rate or the
    // polling delay fall back to 0.
    unsigned getUpchannelLinkAddr(size_t i) const { return ok(i) ? m_setupData[i].upchannelLinkAddr() : 1; }
    unsigned getUpchannelAsduAddr(size_t i) const { return ok(i) ? m_setupData[i].upchannelAsduAddr() : 1; }
    unsigned getPollingAnsweringDelayMs(size_t i) const { return ok(i) ? m_setupData[i].pollingAnsweringDelayMs() : 0; }
    unsigned getUpchannelObjectAddressLength(size_t i) const { return ok(i) ? m_setupData[i].upchannelObjectAddressLength() : 1; }
    unsigned getUpchannelAsduAddressLength(size_t i) const { return ok(i) ? m_setupData[i].upchannelAsduAddressLength() : 1; }
    unsigned getPhysicalPortId(size_t i) const { return ok(i) ? m_setupData[i].physicalPortId() : 0; }
    unsigned getPollingTimeout(size_t i) const { return ok(i) ? m_setupData[i].pollingTimeoutMs() : 0; }
    unsigned getTimeoutRemoveCount(size_t i) const { return ok(i) ? m_setupData[i].TimeoutRemoveCount() : 0; }
    unsigned getTimeoutRemoveTime(size_t i) const { return ok(i) ? m_setupData[i].TimeoutRemoveTime() : 0; }
    bool isSuppressEcho(size_t i) const { return ok(i) && m_setupData[i].suppressEcho(); }
    bool isTimesyncReceiveingDisabled(size_t i) const { return ok(i) && m_setupData[i].timesyncReceiveingDisabled(); }
    bool isReplaceTime(size_t i) const { return ok(i) && m_setupData[i].ReplaceTime(); }
    // Uses at(), so unlike its neighbours it throws std::out_of_range for an index past the end
    // instead of giving a default.
    bool isTimeTypeUpLowBit(size_t i) const { return m_setupData.at(i).timeTypeUp() & 1; }
    // Decides by the lowest bit of the protocol code: 1 is a master, 20 a slave. An index past the
    // end counts as a slave.
    bool isSlavePort(size_t i) const { return !ok(i) || (m_setupData[i].protocol() & 1) == 0; }
    bool isUnlinkedSlave(size_t i) const { return ok(i) && m_setupData[i].protocol() == 20; }
    unsigned getProtocol(size_t i) const;
    unsigned getSlaveProtocol(size_t i) const;

    const SPortSetup& GetPortSetupStruct(size_t i) const { return m_setupData.at(i); }
    SPortSetup& GetPortSetupStruct(size_t i) { return m_setupData.at(i); }
    // Only appends; the count in byte 46 of the general record is kept separately and does not
    // follow.
    void SetTcpIpConfig(const STcpIpSetup& r) { m_tcpIp.push_back(r); }
    const STcpIpSetup& GetTcpIpConfig(size_t i) const { return m_tcpIp.at(i); }

    // operator[] creates an empty entry for an unknown index, so looking up a comment this way
    // adds one. Read through comments() to leave the map as it is.
    std::string& comment(uint32_t index) { return m_comments[index]; }
    const std::map<uint32_t, std::string>& comments() const { return m_comments; }

    size_t setDefaults(unsigned portCount);
    void append(const SPortSetup& p) { m_setupData.push_back(p); }

private:
    bool ok(size_t i) const { return i < m_setupData.size(); }
    std::vector<SPortSetup> m_setupData;
    std::vector<STcpIpSetup> m_tcpIp;
    std::map<uint32_t, std::string> m_comments;
};

std::ostream& operator<<(std::ostream& os, const CVx2SetupPort::SPortSetup& p);

// Bytes 10 and 11 of each 20-byte record are also read directly by CVx2Setup when it counts the
// devices that have a comment line, so a change of layout affects both places.
class CVx2SetupSubdevice : public CVx2RecordList<20> {
public:
    unsigned getObjectCount(size_t i) const;
    unsigned getLinkAddress(size_t i) const;
    bool isDeviceInUse(size_t i) const;
    bool isMinuteTimesyncEnabled(size_t i) const;
    bool isTimesyncForwarding(size_t i) const;
    unsigned getAsduAddress(size_t i) const;
    unsigned getAsduAddressLength(size_t i) const;
    unsigned getObjectAddressLength(size_t i) const;
    unsigned getPortIndex(size_t i) const;
    unsigned getProtocolSubVersion(size_t i) const;
    unsigned SignalBlockAddress(size_t i) const;
    // portProtocol: the port's code as getProtocol gives it.
    unsigned getMasterProtocol(size_t i, unsigned portProtocol) const;

    std::string& comment(uint32_t index) { return m_comments[index]; }
    const std::map<uint32_t, std::string>& comments() const { return m_comments; }
    size_t setDefaults();

private:
    bool check(size_t i, const char* accessor) const;
    std::map<uint32_t, std::string> m_comments;
};

class CVx2SetupObject : public CVx2RecordList<36> {
public:
    enum Type : unsigned { DI = 0, AI = 1, CI = 2, TX = 3, ST = 4, DO = 100, AO = 101, DO2 = 102, DO3 = 103 };
    unsigned getObjectType(size_t i) const;
    bool isInitWithoutFlags(size_t i) const;
    bool isDigitalInvert(size_t i) const;
    unsigned getDigitalInputSlaveSubtype(size_t i) const;
    unsigned getAnalogInputSlaveSubtype(size_t i) const;
    bool isDigitalInputForceFallback(size_t i) const;
    unsigned GetAnalogInputMasterSubType(size_t i) const;
    unsigned getAnalogInputScaleMode(size_t i) const;
    unsigned getAnalogOutputSlaveSubtype(size_t i) const;
    bool isDigitalOutputMasterDouble(size_t i) const;
    bool isDigitalOutputSelectCommandEnabled(size_t i) const;
    bool IsPnxClearLeds(size_t i) const;
    bool isDigitalOutputSlaveDouble(size_t i) const;
    unsigned getMasterAddress(size_t i) const;
    unsigned getMasterAddressIndex(size_t i) const;
    unsigned getSlaveAddress(size_t i) const;
    float getAnalogInputDeadband(size_t i) const;
    float getAnalogInputDeadband2(size_t i) const;
    float getCounterInputDeadband(size_t i) const;
    float getAnalogInputRawMax(size_t i) const;
    float getAnalogInputRawMin(size_t i) const;
    float getAnalogInputScaleMax(size_t i) const;
    float getAnalogInputScaleMin(size_t i) const;
    bool isPortForbidden(size_t i, unsigned port) const;
    unsigned getAlarmNumber(size_t i) const;
    unsigned getSpiAddress(size_t i) const;
    // Without an index check: callers pass indexes below size().
    unsigned getByte14(size_t i) const { return m_setupData.at(i)[14]; }
    unsigned getByte15(size_t i) const { return m_setupData.at(i)[15]; }
    unsigned getWord34(size_t i) const { return Vx2::U16(&m_setupData.at(i)[34]); }
    unsigned getByte3(size_t i) const { return m_setupData.at(i)[3]; }
    bool getDiFlag4(size_t i) const { return (m_setupData.at(i)[1] >> 4) & 1; }
    // Three bytes, 17 to 19, lowest first: 01 02 00 gives 513.
    unsigned getBlockedDoAddress(size_t i) const { return Vx2::U24(&m_setupData.at(i)[17]); }

    std::string& comment(uint32_t index) { return m_comments[index]; }
    const std::map<uint32_t, std::string>& comments() const { return m_comments; }

private:
    bool check(size_t i, const char* text) const;
    std::map<uint32_t, std::string> m_comments;
};

// Several records can share a formula number: records numbered 5, 5 and 6 are three members but
// two formulas. The comment lines in the file are counted per formula, not per record.
class CVx2SetupFormula : public CVx2RecordList<8> {
public:
    unsigned getFormulaNumber(size_t i) const { return Vx2::U16(&m_setupData.at(i)[0]); }
    unsigned getMemberCode(size_t i) const;
    unsigned getByte3(size_t i) const { return m_setupData.at(i)[3]; }
    // The number of distinct formula numbers.
    size_t distinctFormulaCount() const;
};
