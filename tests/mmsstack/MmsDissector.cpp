/*
 * Builds MMS responses by hand as nested BER and lets tshark judge PDUs. The two response builders
 * wrap encoded content from the inside out through Cat and Tlv. Dissect writes the PDUs to a
 * capture, runs tshark on it and turns each output line into one result, so results come in the
 * order of the PDUs.
 */
#include "MmsDissector.h"

#include "support/TcpCapture.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace mmstest {

namespace {

// BER length: 5 becomes 05, 200 becomes 81 c8 and 300 becomes 82 01 2c. Two bytes are the longest
// form, so content may have at most 65535 bytes.
void PutLength(Bytes& out, size_t n) {
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(uint8_t(n));
    } else {
        out.push_back(0x82);
        out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(n));
    }
}

Bytes Tlv(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    PutLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two bytes whatever the value, so 1 becomes 02 02 00 01.
Bytes InvokeId(uint32_t id) { return Tlv(0x02, {uint8_t(id >> 8), uint8_t(id)}); }

}  // namespace

// From outside in: confirmed response, invoke id, read service, list of access results.
Bytes ReadResponse(const std::vector<Bytes>& accessResults, uint32_t invokeId) {
    Bytes list;
    for (const auto& r : accessResults) list.insert(list.end(), r.begin(), r.end());
    return Tlv(0xA1, Cat({InvokeId(invokeId), Tlv(0xA4, Tlv(0xA1, list))}));
}

Bytes AccessAttributesResponse(const Bytes& typeSpecification, uint32_t invokeId) {
    // The 80 element is mmsDeletable, here false.
    return Tlv(0xA1, Cat({InvokeId(invokeId), Tlv(0xA6, Cat({Tlv(0x80, {0x00}), Tlv(0xA2, typeSpecification)}))}));
}

std::vector<DissectedPdu> Dissect(const lumox::test::TempDir& dir, const std::vector<Bytes>& pdus,
                                  const std::vector<std::string>& fields) {
    const auto capture = dir.Path() / "mms.pcap";
    {
        using namespace lumox::test::capture;
        std::ofstream out(capture, std::ios::binary);
        PutPcapHeader(out, 147);  // the first user link type
        uint32_t seconds = 0;
        for (const auto& pdu : pdus) {
            // Packet header: seconds, fraction, captured length and original length.
            PutLE<uint32_t>(out, ++seconds);
            PutLE<uint32_t>(out, 0);
            PutLE<uint32_t>(out, uint32_t(pdu.size()));
            PutLE<uint32_t>(out, uint32_t(pdu.size()));
            out.write(reinterpret_cast<const char*>(pdu.data()), std::streamsize(pdu.size()));
        }
    }
    // Link type 147 is mapped to the mms dissector, so no lower layers are needed.
    std::string cmd = "HOME='" + dir.Path().string() + "' tshark -n -r '" + capture.string() +
                      "' -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mms\",\"0\",\"\",\"0\",\"\"'"
                      " -T fields -E separator='|' -E occurrence=a -e _ws.malformed -e _ws.expert.severity";
    for (const auto& f : fields) cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::vector<DissectedPdu> result;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return result;
    char line[65536];
    while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // Trailing empty fields can get lost in the split and are padded, keeping each value at
        // its index.
        std::vector<std::string> parts;
        std::stringstream ss(text);
        std::string part;
        while (std::getline(ss, part, '|')) parts.push_back(part);
        while (parts.size() < fields.size() + 2) parts.emplace_back();
        DissectedPdu pdu;
        pdu.malformed = !parts[0].empty();
        std::stringstream severities(parts[1]);
        std::string s;
        // Several severities of one packet are separated by commas; one at error level is enough.
        while (std::getline(severities, s, ','))
            if (!s.empty() && std::stoul(s, nullptr, 0) >= 0x00800000) pdu.malformed = true;
        pdu.fields.assign(parts.begin() + 2, parts.end());
        result.push_back(pdu);
    }
    pclose(pipe);
    return result;
}

}  // namespace mmstest
