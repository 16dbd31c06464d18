/*
 * Decodes and writes the fixed-layout records of a binary setup. Bytes are kept as they came from
 * the file, and accessors pick fields out by offset and bit mask when asked, using the
 * little-endian helpers in Vx2. Indexed accessors mostly check the index first and answer a bad
 * one with a fallback value and a log line instead of an exception. The setDefaults methods
 * rebuild records from nothing, and the write functions return word sums that callers can add up
 * into a checksum.
 */
#include "setup/Vx2Records.h"

#include "setup/SetupProtocol.h"
#include "setup/Vx2ErrorLog.h"
#include "port/TcpIpSetup.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace Vx2 {
// Assembles the value byte by byte, low byte first, so neither the host's byte order nor alignment
// matters: F4 01 gives 500.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Three bytes, low first: 10 27 01 gives 0x012710, or 75536.
uint32_t U24(const uint8_t* p) { return p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16); }
// The top byte is widened to uint32_t before the shift, since shifting a byte of 0x80 or more by
// 24 as an int would run into the sign bit.
uint32_t U32(const uint8_t* p) { return U24(p) | (static_cast<uint32_t>(p[3]) << 24); }
float F32(const uint8_t* p) {
    uint32_t bits = U32(p);
    float f;
    // Copying the bits keeps within the aliasing rules that a pointer cast would break. Bytes 00
    // 00 80 3F become 1.0.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Adds little-endian words modulo 65536. An odd last byte is left out: 01 00 02 01 05 gives 1 +
// 258 = 259. Sums of separate blocks add up to the sum of the whole only if the blocks before the
// last have even length.
uint16_t WordSum(const uint8_t* data, size_t size) {
    uint16_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) sum = static_cast<uint16_t>(sum + U16(data + i));
    return sum;
}
}  // namespace Vx2

namespace NErrorLogger {
void logError(const std::string& text) {
    // Looked up once, on the first call, and kept for later ones.
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("NErrorLogger");
    LOG4CXX_ERROR(logger, text);
}
}  // namespace NErrorLogger

namespace {
log4cxx::LoggerPtr SetupLogger() {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Setup");
    return logger;
}
}  // namespace

// A short read counts as failure, though data may then be partly overwritten.
bool CVx2SetupBase::readBlock(std::FILE* file, uint8_t* data, size_t size) {
    return std::fread(data, 1, size, file) == size;
}

// The sum covers the bytes handed over, whether or not they reached the file.
uint16_t CVx2SetupBase::writeBlock(std::FILE* file, const uint8_t* data, size_t size) {
    std::fwrite(data, 1, size, file);  // errors are seen by the file writer through ferror
    return Vx2::WordSum(data, size);
}

// A longer buffer is accepted and its tail ignored; a shorter one leaves data untouched.
bool CVx2SetupBase::copyBlock(const uint8_t* buffer, size_t length, uint8_t* data, size_t size) {
    if (length < size) return false;
    std::memcpy(data, buffer, size);
    return true;
}

// ---- General ----

int CVx2SetupGeneral::getRedundancyGroup(unsigned portIndex) const {
    const unsigned p = portIndex + 1;
    auto holds = [p](uint16_t w) { return (w & 0x1F) == p || ((w >> 5) & 0x1F) == p || ((w >> 10) & 0x1F) == p; };
    if (holds(Vx2::U16(&m_data[54]))) return 0;
    if (holds(Vx2::U16(&m_data[56]))) return 1;
    if (holds(Vx2::U16(&m_data[2]))) return 2;
    return -1;
}

// Returns a new object that the caller has to delete. Byte 25 holds the first octet of the
// address; when it is 0, no address is set and fixed defaults are used instead.
Gateway::Port::Network::InterfaceSetup* CVx2SetupGeneral::CreateInterfaceSetup() const {
    using Gateway::Port::Network::InterfaceSetup;
    using Gateway::Port::Network::IpAddress;
    // Each address is two little-endian words whose high byte is the earlier octet.
    if (m_data[25] == 0)
        return new InterfaceSetup("eth0", IpAddress(192, 168, 0, 111), 24, IpAddress(192, 168, 0, 1));
    // The record counts host bits, not prefix bits: 8 gives a prefix of 24. From 32 upwards the
    // prefix is 0, which keeps the unsigned subtraction from wrapping.
    const unsigned hostBits = m_data[30];
    return new InterfaceSetup("eth0", IpAddress(m_data[25], m_data[24], m_data[27], m_data[26]),
                              hostBits >= 32 ? 0 : 32 - hostBits, IpAddress(m_data[11], m_data[10], m_data[13], m_data[12]));
}

size_t CVx2SetupGeneral::setDefaults(unsigned portCount) {
    // Saved before the wipe: the upper half of byte 61 survives a reset to defaults, while the
    // lower half becomes 0.
    const uint8_t keepHigh = m_data[61] & 0xF0;
    m_data.fill(0);
    // Octets are swapped within each word, so A8 C0 reads back as 192 then 168 in
    // CreateInterfaceSetup.
    const uint8_t gateway[4] = {0xA8, 0xC0, 0x01, 0x00};
    const uint8_t address[4] = {0xA8, 0xC0, 0x6F, 0x00};
    std::memcpy(&m_data[10], gateway, 4);
    Vx2::PutU16(&m_data[14], 3);
    std::memcpy(&m_data[24], address, 4);
    Vx2::PutU16(&m_data[28], 2404);
    // Eight host bits, which CreateInterfaceSetup turns into a prefix of 24.
    m_data[30] = 8;
    m_data[46] = 1;
    m_data[47] = static_cast<uint8_t>(portCount);
    Vx2::PutU16(&m_data[48], 1);
    Vx2::PutU16(&m_data[58], 20);
    m_data[60] = 2;
    m_data[61] = keepHigh;
    // Has to follow the fill, which would otherwise zero these words.
    stampGatewayValues();
    return 64;
}

// Touches only the words at 16, 18, 32, 34 and 36, so it can also be applied to a filled record
// without disturbing its other settings.
void CVx2SetupGeneral::stampGatewayValues() {
    Vx2::PutU16(&m_data[16], 772);
    Vx2::PutU16(&m_data[18], GetProgramBuildNumber());
    Vx2::PutU16(&m_data[32], 20);
    Vx2::PutU16(&m_data[34], 5);
    Vx2::PutU16(&m_data[36], 5);
}

// ---- PNX and DIDO filters ----

const CVx2SetupPnxMainBoardFilter::FilterEntry CVx2SetupPnxMainBoardFilter::kDefaultFilterEntry = {
    0x05, 0x00, 0x05, 0x00, 0x32, 0x00, 0x05, 0x05, 0x01, 0x00, 0x00, 0x00};
// Has the four bytes of a stored short entry, so callers can't tell it from one by its size.
const CVx2SetupPnxMainBoardFilter::ShortEntry CVx2SetupPnxMainBoardFilter::kDefaultShortEntry = {0xF4, 0x01, 0x02,
                                                                                                  0x00};

// Two 12-byte entries fill bytes 0 to 23, right before the word read by getFilterValue. A higher
// index gets the default entry, without a log line.
CVx2SetupPnxMainBoardFilter::FilterEntry CVx2SetupPnxMainBoardFilter::getFilterEntry(unsigned i) const {
    if (i > 1) return kDefaultFilterEntry;
    FilterEntry e;
    std::copy_n(&m_data[12 * i], 12, e.begin());
    return e;
}

// Only index 0 is stored; the others give 1500.
unsigned CVx2SetupPnxMainBoardFilter::getFilterValue(unsigned i) const {
    return i == 0 ? Vx2::U16(&m_data[24]) : 1500;
}

// Six 4-byte entries start at byte 28, so index 5 covers bytes 48 to 51.
CVx2SetupPnxMainBoardFilter::ShortEntry CVx2SetupPnxMainBoardFilter::getShortEntry(unsigned i) const {
    if (i > 5) return kDefaultShortEntry;
    ShortEntry e;
    std::copy_n(&m_data[28 + 4 * i], 4, e.begin());
    return e;
}

// The device number is the low half of byte 0; the upper half is ignored, and a device above 15
// can't match. The first match wins. The pointer leads into m_setupData, so use it before that
// list changes.
const CVx2SetupDidoDeviceFilter::Record* CVx2SetupDidoDeviceFilter::find(unsigned device) const {
    for (const auto& r : m_setupData)
        if ((r[0] & 0x0F) == device) return &r;
    return nullptr;
}

// Sixteen 12-byte entries follow a 4-byte head and end at 4 + 12 * 16 = 196, where the words of
// getFilterValue begin. An unknown device gets the same default as a bad index.
CVx2SetupDidoDeviceFilter::FilterEntry CVx2SetupDidoDeviceFilter::getFilterEntry(unsigned device, unsigned i) const {
    const Record* r = find(device);
    if (!r || i >= 16) return CVx2SetupPnxMainBoardFilter::kDefaultFilterEntry;
    FilterEntry e;
    std::copy_n(&(*r)[4 + 12 * i], 12, e.begin());
    return e;
}

// Four words, at bytes 196 to 203.
unsigned CVx2SetupDidoDeviceFilter::getFilterValue(unsigned device, unsigned i) const {
    const Record* r = find(device);
    if (!r || i > 3) return 1500;
    return Vx2::U16(&(*r)[196 + 2 * i]);
}

// ---- Ports ----

bool CVx2SetupPort::readFromFile(std::FILE* file, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        SPortSetup p;
        if (!readBlock(file, p.bytes.data(), p.bytes.size())) return false;
        m_setupData.push_back(p);
    }
    return true;
}

uint16_t CVx2SetupPort::writeToFile(std::FILE* file, size_t index) const {
    // at() throws std::out_of_range for a bad index, so nothing is written in that case.
    const auto& p = m_setupData.at(index);
    return writeBlock(file, p.bytes.data(), p.bytes.size());
}

// Writes the TCP/IP entries in list order and returns their combined sum modulo 65536, which is 0
// for an empty list.
uint16_t CVx2SetupPort::writeTcpIpToFile(std::FILE* file) const {
    uint16_t sum = 0;
    for (const auto& t : m_tcpIp) sum = static_cast<uint16_t>(sum + writeBlock(file, t.bytes.data(), t.bytes.size()));
    return sum;
}

// Returns the port's code if it is in the accepted list. A result of 0 is ambiguous: it can be the
// stored code, code 20, an unknown code or a refused index, and only the unknown code is logged.
// The other accepted codes are the ones getMasterProtocol has a case for.
unsigned CVx2SetupPort::getProtocol(size_t i) const {
    if (!ok(i)) return 0;
    const unsigned code = m_setupData[i].protocol();
    switch (code) {
    case 0: case 1: case 3: case 7: case 9: case 11: case 13: case 17: case 25: case 29: case 37:
        return code;
    case 20:
        return 0;
    default:
        LOG4CXX_WARN(SetupLogger(), "CVx2SetupPort::getProtocol invalid protocol, " << code);
        return 0;
    }
}

// Translates the port's code into a CSetupProtocol::EProtocol number, for example 2 into 15
// (PROTOCOL_MODBUS_SLAVE). The fallback 0 is itself a real type, PROTOCOL_IEC101_UB_SLAVE, so
// callers can't detect an unknown code from the result.
unsigned CVx2SetupPort::getSlaveProtocol(size_t i) const {
    if (!ok(i)) return 0;
    const unsigned code = m_setupData[i].protocol();
    switch (code) {
    case 0:
    case 20: {
        // Codes 0 and 20 leave the choice to the variant: 1 gives PROTOCOL_IEC101_B (2), 3 gives
        // PROTOCOL_IEC104_SLAVE (4), and the rest give PROTOCOL_IEC101_UB_SLAVE (0).
        const unsigned v = m_setupData[i].variant();
        return v == 1 ? 2 : (v == 3 ? 4 : 0);
    }
    case 2: return 15;
    case 8: return 11;
    case 14: return 400;
    case 18: return 401;
    case 22: case 31: return 402;
    case 26: return 14;
    case 29: return 16;
    case 34: return 34;
    case 37: return 37;
    default:
        LOG4CXX_WARN(SetupLogger(), "CVx2SetupPort::getSlaveProtocol invalid protocol, " << code);
        return 0;
    }
}

// Replaces all ports and TCP/IP entries. The last port gets other values than the rest at bytes 4,
// 12 and 24; with a single port, that port is the last. One TCP/IP entry is added even for zero
// ports.
size_t CVx2SetupPort::setDefaults(unsigned portCount) {
    m_setupData.clear();
    m_tcpIp.clear();
    for (unsigned i = 0; i < portCount; ++i) {
        SPortSetup p;
        auto* b = p.bytes.data();
        const bool last = i + 1 == portCount;
        // Code 6 is 9600 bit/s in the rate table of SerialPortSetupBin.
        Vx2::PutU16(b + 0, 6);
        Vx2::PutU16(b + 4, last ? 3 : 0);
        Vx2::PutU16(b + 6, 1);
        Vx2::PutU16(b + 8, 1);
        Vx2::PutU16(b + 12, last ? 3 : 2);
        Vx2::PutU16(b + 14, 2);
        Vx2::PutU16(b + 18, static_cast<uint16_t>(i));
        Vx2::PutU16(b + 24, last ? 3 : 0);
        Vx2::PutU16(b + 26, 500);
        b[28] = 5;
        b[29] = 20;
        m_setupData.push_back(p);
    }
    STcpIpSetup t;
    t.bytes[0] = 24;
    // Holds the index of the last port. Zero ports are handled apart and give 255.
    t.bytes[1] = portCount == 0 ? 255 : static_cast<uint8_t>(portCount - 1);
    Vx2::PutU16(&t.bytes[10], 2404);
    m_tcpIp.push_back(t);
    // With 4 ports this is 32 * 4 + 12 = 140.
    return 32 * portCount + 12 * m_tcpIp.size();
}

// Prints the raw record codes, so a port at 9600 bit/s shows "baudrate: 6". No newline follows the
// last value.
std::ostream& operator<<(std::ostream& os, const CVx2SetupPort::SPortSetup& p) {
    os << "baudrate: " << p.baudrate() << "\nparity: " << p.parity() << "\nstopbitCount: " << p.stopbitCount()
       << "\ncommunicationMode: " << p.communicationMode() << "\nupchannelLinkAddr: " << p.upchannelLinkAddr()
       << "\nupchannelAsduAddr: " << p.upchannelAsduAddr()
       << "\npollingAnsweringDelayMs: " << p.pollingAnsweringDelayMs()
       << "\nupchannelObjectAddressLength: " << p.upchannelObjectAddressLength()
       << "\nupchannelAsduAddressLength: " << p.upchannelAsduAddressLength() << "\nprotocol: " << p.protocol()
       << "\nphysicalPortId: " << p.physicalPortId() << "\nenableSetupRoute: " << p.enableSetupRoute()
       << "\nsuppressEcho: " << p.suppressEcho() << "\ntimesyncReceiveingDisabled: " << p.timesyncReceiveingDisabled()
       << "\nReplaceTime: " << p.ReplaceTime() << "\nreserv1: " << p.reserv1() << "\ntimeTypeUp: " << p.timeTypeUp()
       << "\nreserv3: " << p.reserv3();
    return os;
}

// ---- Subdevices ----

bool CVx2SetupSubdevice::check(size_t i, const char* accessor) const {
    if (i < m_setupData.size()) return true;
    NErrorLogger::logError(std::string("Warning: CVx2SetupSubdevice::") + accessor + " index >= m_setupData.size()");
    return false;
}

unsigned CVx2SetupSubdevice::getObjectCount(size_t i) const {
    return check(i, "getObjectCount") ? Vx2::U16(&m_setupData[i][0]) : 1;
}
unsigned CVx2SetupSubdevice::getLinkAddress(size_t i) const {
    return check(i, "getLinkAddress") ? m_setupData[i][2] : 1;
}
bool CVx2SetupSubdevice::isDeviceInUse(size_t i) const {
    return check(i, "isDeviceInUse") && (m_setupData[i][3] & 0x01);
}
// Bits 1 and 2 of byte 3 are stored inverted, so a set bit switches the function off. The default
// byte 3 (binary 011) means in use, no minute time sync, and forwarding on. A bad index gives
// false for all three flags.
bool CVx2SetupSubdevice::isMinuteTimesyncEnabled(size_t i) const {
    return check(i, "isMinuteTimesyncEnabled") && !(m_setupData[i][3] & 0x02);
}
bool CVx2SetupSubdevice::isTimesyncForwarding(size_t i) const {
    return check(i, "isTimesyncForwarding") && !(m_setupData[i][3] & 0x04);
}
unsigned CVx2SetupSubdevice::getAsduAddress(size_t i) const {
    return check(i, "getAsduAddress") ? Vx2::U16(&m_setupData[i][4]) : 1;
}
unsigned CVx2SetupSubdevice::getAsduAddressLength(size_t i) const {
    return check(i, "getAsduAddressLength") ? Vx2::U16(&m_setupData[i][6]) : 2;
}
unsigned CVx2SetupSubdevice::getObjectAddressLength(size_t i) const {
    return check(i, "getObjectAddressLength") ? Vx2::U16(&m_setupData[i][8]) : 2;
}
unsigned CVx2SetupSubdevice::getPortIndex(size_t i) const {
    return check(i, "getPortIndex") ? Vx2::U16(&m_setupData[i][10]) : 1;
}
unsigned CVx2SetupSubdevice::getProtocolSubVersion(size_t i) const {
    return check(i, "getProtocolSubVersion") ? Vx2::U16(&m_setupData[i][12]) : 0;
}
// A 24-bit address in bytes 17 to 19, which doesn't start on a word boundary.
unsigned CVx2SetupSubdevice::SignalBlockAddress(size_t i) const {
    return check(i, "SignalBlockAddress") ? Vx2::U24(&m_setupData[i][17]) : 0;
}

// Gives the EProtocol number for the master side. Most port codes decide it alone; code 1 leaves
// it to the sub version word at byte 12. Port code 1 with sub version 3 gives 9,
// PROTOCOL_IEC104_MASTER, while port code 3 gives 5 whatever the sub version is.
unsigned CVx2SetupSubdevice::getMasterProtocol(size_t i, unsigned portProtocol) const {
    if (!check(i, "getMasterProtocol")) return 1;
    switch (portProtocol) {
    case 1: break;
    case 3: return 5;
    case 7: return 6;
    case 9: return 10;
    case 11: return 7;
    case 13: return 8;
    case 17: return 12;
    case 25: return 13;
    case 29: return 16;
    case 37: return 37;
    default:
        // An unknown port code is logged and then treated like code 1, so the sub version still
        // picks the result.
        NErrorLogger::logError("Warning: CVx2SetupSubdevice::getMasterProtocol illegal protocol");
        break;
    }
    switch (Vx2::U16(&m_setupData[i][12])) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    case 3: return 9;
    default:
        NErrorLogger::logError("Warning: CVx2SetupSubdevice::getMasterProtocol unknown iec subversion");
        return 1;
    }
}

// Leaves exactly one record. Bytes not set here stay zero through the braces, so its object count
// and sub version are 0.
size_t CVx2SetupSubdevice::setDefaults() {
    m_setupData.clear();
    Record r{};
    r[2] = 1;
    r[3] = 3;
    Vx2::PutU16(&r[4], 1);
    Vx2::PutU16(&r[6], 2);
    Vx2::PutU16(&r[8], 2);
    // The largest value a word can hold, thus no usual port index.
    Vx2::PutU16(&r[10], 65535);
    m_setupData.push_back(r);
    return 20;
}

// ---- Objects ----

bool CVx2SetupObject::check(size_t i, const char* text) const {
    if (i < m_setupData.size()) return true;
    NErrorLogger::logError(text);
    return false;
}

// Both arguments must be string literals, because the compiler joins them with the fixed text into
// one message.
#define VX2_IDX(name, cls) "Warning: " cls "::" name " index >= m_setupData.size()"

// Byte 0 holds two fields: the low seven bits are the type and the top bit is the flag of
// isInitWithoutFlags. 0x83 is type 3 with the flag set.
unsigned CVx2SetupObject::getObjectType(size_t i) const {
    return check(i, VX2_IDX("getObjectType", "CVx2SetupPort")) ? (m_setupData[i][0] & 0x7F) : 0;
}
bool CVx2SetupObject::isInitWithoutFlags(size_t i) const {
    return check(i, VX2_IDX("isInitWithoutFlags", "CVx2SetupPort")) && (m_setupData[i][0] & 0x80);
}
bool CVx2SetupObject::isDigitalInvert(size_t i) const {
    if (!check(i, VX2_IDX("isDigitalInvert", "CVx2SetupPort"))) return false;
    // The invert bit counts only for these types; for others the call is logged and gives false.
    switch (m_setupData[i][0] & 0x7F) {
    case 0: case 3: case 4: case 100: case 102: case 103:
        return m_setupData[i][1] & 0x01;
    default:
        NErrorLogger::logError("Warning: CVx2SetupPort::isDigitalInvert object not digital");
        return false;
    }
}
unsigned CVx2SetupObject::getDigitalInputSlaveSubtype(size_t i) const {
    if (!check(i, VX2_IDX("getDigitalInputSlaveSubtype", "CVx2SetupPort"))) return 0;
    const unsigned v = m_setupData[i][2] & 0x07;
    // Stored 0 and 1 become 1 and 2, which leaves 0 free to report a bad index or an unknown
    // value.
    if (v <= 1) return v + 1;
    NErrorLogger::logError("Warning: CVx2SetupPort::getDigitalInputSlaveSubtype unknown type");
    return 0;
}
unsigned CVx2SetupObject::getAnalogInputSlaveSubtype(size_t i) const {
    if (!check(i, VX2_IDX("getAnalogInputSlaveSubtype", "CVx2SetupPort"))) return 0;
    const unsigned v = m_setupData[i][2] & 0x07;
    // Here 0 is both a valid subtype and the fallback, so only the log tells them apart.
    if (v <= 3) return v;
    NErrorLogger::logError("Warning: CVx2SetupPort::getAnalogInputSlaveSubtype unknown type");
    return 0;
}
// Byte 3 is shared: this accessor and several below read it as a flag, a subtype, a scale mode or
// a set of bits. They don't check the object type, so the caller must pick the accessor that fits
// getObjectType.
bool CVx2SetupObject::isDigitalInputForceFallback(size_t i) const {
    return check(i, VX2_IDX("isDigitalInputForceFallback", "CVx2SetupPort")) && m_setupData[i][3] == 1;
}
unsigned CVx2SetupObject::GetAnalogInputMasterSubType(size_t i) const {
    return check(i, VX2_IDX("GetAnalogInputMasterSubType", "CVx2SetupObject")) ? m_setupData[i][3] : 0;
}
unsigned CVx2SetupObject::getAnalogInputScaleMode(size_t i) const {
    if (!check(i, VX2_IDX("getAnalogInputScaleMode", "CVx2SetupObject"))) return 0;
    const unsigned v = m_setupData[i][3];
    if (v <= 2) return v;
    NErrorLogger::logError("Warning: CVx2SetupObject::getAnalogInputScaleMode unknown type");
    return 0;
}
unsigned CVx2SetupObject::getAnalogOutputSlaveSubtype(size_t i) const {
    if (!check(i, VX2_IDX("getAnalogOutputSlaveSubtype", "CVx2SetupObject"))) return 2;
    const unsigned b = m_setupData[i][3];
    if (b >= 2 && b <= 9) return b;
    // Outside 2 to 9 the byte is read as bits: bit 0 adds 1 and bit 2 adds 2. So 0 and 1 stay as
    // they are, and 13 (binary 1101) gives 3.
    return (b & 0x01) + 2 * ((b >> 2) & 0x01);
}
bool CVx2SetupObject::isDigitalOutputMasterDouble(size_t i) const {
    return check(i, VX2_IDX("isDigitalOutputMasterDouble", "CVx2SetupObject")) && (m_setupData[i][3] & 0x01);
}
bool CVx2SetupObject::isDigitalOutputSelectCommandEnabled(size_t i) const {
    // A bad index gives true here, whereas the other yes/no accessors of byte 3 give false.
    if (!check(i, VX2_IDX("isDigitalOutputSelectCommandEnabled", "CVx2SetupObject"))) return true;
    return m_setupData[i][3] & 0x02;
}
bool CVx2SetupObject::IsPnxClearLeds(size_t i) const {
    return check(i, VX2_IDX("IsPnxClearLeds", "CVx2SetupPort")) && (m_setupData[i][3] & 0x04);
}
bool CVx2SetupObject::isDigitalOutputSlaveDouble(size_t i) const {
    check(i, VX2_IDX("isDigitalOutputSlaveDouble", "CVx2SetupObject"));
    return false;
}
// The 24-bit master address takes bytes 4 to 6 and its index byte 7; the slave address follows in
// bytes 8 to 10.
unsigned CVx2SetupObject::getMasterAddress(size_t i) const {
    return check(i, VX2_IDX("getMasterAddress", "CVx2SetupPort")) ? Vx2::U24(&m_setupData[i][4]) : 0;
}
unsigned CVx2SetupObject::getMasterAddressIndex(size_t i) const {
    return check(i, VX2_IDX("getMasterAddressIndex", "CVx2SetupObject")) ? m_setupData[i][7] : 0;
}
unsigned CVx2SetupObject::getSlaveAddress(size_t i) const {
    return check(i, VX2_IDX("getSlaveAddress", "CVx2SetupPort")) ? Vx2::U24(&m_setupData[i][8]) : 0;
}
// Stored in hundredths: 250 means 2.5.
float CVx2SetupObject::getAnalogInputDeadband(size_t i) const {
    return check(i, VX2_IDX("getAnalogInputDeadband", "CVx2SetupObject")) ? Vx2::U16(&m_setupData[i][12]) / 100.0f
                                                                         : 0.0f;
}
// One byte in hundredths, so at most 2.55.
float CVx2SetupObject::getAnalogInputDeadband2(size_t i) const {
    return check(i, VX2_IDX("getAnalogInputDeadband", "CVx2SetupObject")) ? m_setupData[i][11] / 100.0f : 0.0f;
}
// Reads the same word as getAnalogInputDeadband but unscaled: a stored 250 means 250 for a
// counter.
float CVx2SetupObject::getCounterInputDeadband(size_t i) const {
    return check(i, VX2_IDX("getCounterInputDeadband", "CVx2SetupObject")) ? Vx2::U16(&m_setupData[i][12]) : 0.0f;
}
// The four scaling values are 32-bit floats in a row from byte 16: raw maximum, raw minimum, scale
// maximum, scale minimum.
float CVx2SetupObject::getAnalogInputRawMax(size_t i) const {
    return check(i, VX2_IDX("getAnalogInputRawMax", "CVx2SetupObject")) ? Vx2::F32(&m_setupData[i][16]) : 0.0f;
}
float CVx2SetupObject::getAnalogInputRawMin(size_t i) const {
    return check(i, VX2_IDX("getAnalogInputRawMin", "CVx2SetupObject")) ? Vx2::F32(&m_setupData[i][20]) : 0.0f;
}
float CVx2SetupObject::getAnalogInputScaleMax(size_t i) const {
    return check(i, VX2_IDX("getAnalogInputScaleMax", "CVx2SetupObject")) ? Vx2::F32(&m_setupData[i][24]) : 0.0f;
}
float CVx2SetupObject::getAnalogInputScaleMin(size_t i) const {
    return check(i, VX2_IDX("getAnalogInputScaleMin", "CVx2SetupObject")) ? Vx2::F32(&m_setupData[i][28]) : 0.0f;
}
// A bad index counts as forbidden, so an object that isn't there is blocked on all ports.
bool CVx2SetupObject::isPortForbidden(size_t i, unsigned port) const {
    if (!check(i, VX2_IDX("isPortForbidden", "CVx2SetupPort"))) return true;
    const uint16_t w = Vx2::U16(&m_setupData[i][32]);
    // Bit 15 lies above the three 5-bit fields and blocks all ports at once.
    if (w & 0x8000) return true;
    // Port numbers are stored from 1, and the cast turns an empty field (0 - 1) into 255. The word
    // 0x0003 therefore gives 2, 255 and 255, and forbids port 2.
    const auto field = [w](int shift) { return static_cast<uint8_t>(((w >> shift) & 0x1F) - 1); };
    return port == field(0) || port == field(5) || port == field(10);
}
unsigned CVx2SetupObject::getAlarmNumber(size_t i) const {
    return check(i, VX2_IDX("getAlarmNumber", "CVx2SetupPort")) ? m_setupData[i][34] : 0;
}
unsigned CVx2SetupObject::getSpiAddress(size_t i) const {
    return check(i, VX2_IDX("getSpiAddress", "CVx2SetupPort")) ? m_setupData[i][35] : 0;
}

#undef VX2_IDX

// ---- Formula members ----

unsigned CVx2SetupFormula::getMemberCode(size_t i) const {
    const unsigned c = m_setupData.at(i)[2];
    return ((c >= 10 && c <= 20) || (c >= 100 && c <= 108)) ? c : 0;
}

// Several members can share a formula number, and the set drops the repeats: numbers 1, 1, 2 count
// as two formulas.
size_t CVx2SetupFormula::distinctFormulaCount() const {
    std::set<unsigned> numbers;
    for (size_t i = 0; i < m_setupData.size(); ++i) numbers.insert(getFormulaNumber(i));
    return numbers.size();
}
