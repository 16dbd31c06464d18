/*
 * Turns the texts of an XML setup into numbers by comparing them with fixed rows, keeping no state
 * beyond constant tables. Protocol texts run down one chain of tests. Object formats go through
 * one choice of table that two functions share, so the code given and the answer whether the text
 * is known rest on the same rows. Slave links have smaller tables of their own with other
 * fallbacks.
 */
#include "setup/XmlTypeTables.h"

#include <iterator>
#include <utility>

namespace {
bool Contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// The array size is deduced, so a table can grow without a count to keep in step. A text in no row
// gives the caller's fallback, which may equal a real code: in the DI table of
// SlaveSubTypeFromText, "Triple" and "Single" both give 1.
template <std::size_t N>
int Lookup(const std::pair<const char*, int> (&table)[N], const std::string& text, int otherwise) {
    for (const auto& [name, code] : table)
        if (text == name) return code;
    return otherwise;
}
}  // namespace

// Exact and substring tests are mixed, so "ModBus TCP" matches while "IEC104 x" does not. Some
// rows ignore the flag: a "Spabus" text gives the master code for a slave too.
CSetupProtocol::EProtocol ProtocolTypeFromText(const std::string& t, bool master) {
    using P = CSetupProtocol;
    if (t == "IEC101UB") return master ? P::PROTOCOL_IEC101_UB_MASTER : P::PROTOCOL_IEC101_UB_SLAVE;
    if (t == "IEC101B") return P::PROTOCOL_IEC101_B;
    if (t == "IEC103") return master ? P::PROTOCOL_IEC103_MASTER : P::PROTOCOL_IEC103_SLAVE;
    if (t == "IEC104") return master ? P::PROTOCOL_IEC104_MASTER : P::PROTOCOL_IEC104_SLAVE;
    if (Contains(t, "Spabus")) return P::PROTOCOL_SPABUS_MASTER;
    if (Contains(t, "ModBus") && master) return P::PROTOCOL_MODBUS_MASTER;
    if (t == "Lumox v") return P::PROTOCOL_LUMOX_MASTER;
    if (t == "61850 v") return P::PROTOCOL_IEC61850_CLIENT;
    if (Contains(t, "62056")) return master ? P::PROTOCOL_IEC62056_MASTER : P::PROTOCOL_IEC62056_SLAVE;
    if (t == "GPRS Modem") return P::PROTOCOL_GPRS_MODEM;
    if (t == "EventGenerator") return P::PROTOCOL_EVENT_GENERATOR;
    if (t == "SMS") return P::PROTOCOL_SMS;
    // Masters have left at the earlier "ModBus" row, so what arrives here is a slave.
    if (Contains(t, "ModBus")) return P::PROTOCOL_MODBUS_SLAVE;
    if (t == "ICMP") return P::PROTOCOL_ICMP;
    if (t == "OPC UA") return P::PROTOCOL_OPC_UA;
    if (Contains(t, "DALI")) return P::PROTOCOL_DALI;
    if (t == "There is no such thing as virtual master protocol in XML") return P::PROTOCOL_VIRTUAL_MASTER;
    if (t == "There is no such thing as formula protocol in XML") return P::PROTOCOL_FORMULA;
    if (t == "There is no such thing as GWMODULE protocol in XML") return P::PROTOCOL_GWMODULE;
    if (t == "There is no such thing as VX3_RTC_MASTER protocol in XML") return P::PROTOCOL_VX3_RTC_MASTER;
    if (t == "There is no such thing as PNXXA_MASTER protocol in XML") return P::PROTOCOL_PNXXA_MASTER;
    if (t == "WebServer") return P::PROTOCOL_WEBSERVER;
    if (t == "Transp.con.") return P::PROTOCOL_TRANSPARENT;
    if (Contains(t, "FTDIBitBang")) return P::PROTOCOL_FTDI_BITBANG;
    if (Contains(t, "JQTIO")) return P::PROTOCOL_JQTIO;
    if (Contains(t, "DNP3 v")) return P::PROTOCOL_DNP3_MASTER;
    return P::PROTOCOL_NONE;
}

// The type is worked out first, so a Modbus slave gets 0 whatever the attribute says. "Spabus
// REF542" gives 1.
unsigned ProtocolSubVersionFromText(const std::string& type, bool isMaster, unsigned subVersionAttribute) {
    switch (ProtocolTypeFromText(type, isMaster)) {
        case CSetupProtocol::PROTOCOL_MODBUS_MASTER: return subVersionAttribute;
        case CSetupProtocol::PROTOCOL_SPABUS_MASTER:
            if (Contains(type, "Standard")) return 0;
            if (Contains(type, "REF542")) return 1;
            if (Contains(type, "SPAC330C")) return 2;
            return 0;
        default: return 0;
    }
}

namespace {

// The format tables of ObjectFormatToSubType, and the code of a text none of them names.
struct FormatTable {
    // Null with size 0 for a type without a table, so the loops over it do not run.
    const std::pair<const char*, int>* rows;
    std::size_t size;
    int otherwise;
};

// The tables are static because the result points into them after the return. Codes belong to a
// type, "Scaled" being 3 for AI and 1 for AO, and rows may share one, as "Normalized" and "Int16"
// do for AI.
FormatTable FormatTableOf(const std::string& type) {
    static const std::pair<const char*, int> ai[] = {
        {"Normalized", 0}, {"Float", 1},   {"Scaled", 3},    {"Step", 2},     {"Int16", 0},     {"FP", 1},   {"IT", 2},
        {"FP B", 3},       {"FP BB", 4},   {"FP L", 5},      {"FP LB", 6},    {"UINT16", 7},    {"Int64", 8}, {"FP64 B", 9},
        {"FP64 BB", 10},   {"FP64 L", 11}, {"FP64 LB", 12},  {"Int32", 13},   {"UINT", 14},     {"UINT W", 15},
    };
    static const std::pair<const char*, int> dout[] = {{"Single", 0}, {"Double", 1}};
    static const std::pair<const char*, int> ao[] = {
        {"Normalized", 0}, {"Float", 2}, {"Scaled", 1}, {"int32", 3}, {"uint32", 4},
        {"INT W", 5},      {"UINT W", 6}, {"FP BB", 7}, {"FP L", 8},  {"FP LB", 9},
    };
    if (type == "AI") return {ai, std::size(ai), 0};
    if (type == "DO" || type == "DO_FN" || type == "DO_P139") return {dout, std::size(dout), 0};
    if (type == "AO") return {ao, std::size(ao), 2};
    return {nullptr, 0, 0};
}

}  // namespace

// An unlisted AO format gives 2, the same as "Float"; IsObjectFormatText tells the two apart.
int ObjectFormatToSubType(const std::string& type, const std::string& format) {
    const FormatTable table = FormatTableOf(type);
    for (std::size_t i = 0; i < table.size; ++i)
        if (format == table.rows[i].first) return table.rows[i].second;
    return table.otherwise;
}

bool IsObjectFormatText(const std::string& type, const std::string& format) {
    const FormatTable table = FormatTableOf(type);
    for (std::size_t i = 0; i < table.size; ++i)
        if (format == table.rows[i].first) return true;
    return false;
}

// The whole words come first, since by first character "I-DB" and "I-FB" would both end as 73, the
// code of 'I'.
uint8_t DataFormatFromDataTypeText(const std::string& dataType) {
    if (dataType == "I-DB") return 11;
    if (dataType == "V-DB") return 12;
    if (dataType == "I-FB") return 13;
    return dataType.empty() ? 0 : static_cast<uint8_t>(dataType[0]);
}

// Differs from ObjectFormatToSubType: "FP" on an AI gives 0 here and 1 there, and an unlisted AO
// text gives 0 instead of 2.
int SlaveSubTypeFromText(const std::string& type, const std::string& subType) {
    static const std::pair<const char*, int> di[] = {{"Single", 1}, {"Double", 2}};
    static const std::pair<const char*, int> ai[] = {{"Normalized", 0}, {"Float", 1}, {"Scaled", 3}, {"Step", 2}};
    static const std::pair<const char*, int> ao[] = {{"Normalized", 0}, {"Float", 2}, {"Scaled", 1}};
    if (type == "DI") return Lookup(di, subType, 1);
    if (type == "AI") return Lookup(ai, subType, 0);
    if (type == "AO") return Lookup(ao, subType, 0);
    return 0;
}
