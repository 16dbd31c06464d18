#pragma once
// The APDUs a scripted 104 peer printed ("RX <hex>" / "TX <hex>"), read back by tshark's
// IEC 60870-5 dissector: the type and cause of every ASDU, and whether any frame is malformed or
// carries an error.
#include <filesystem>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Hex.h"
#include "support/TcpCapture.h"

namespace lumox::test {

struct Dissected {
    std::vector<std::string> asdus;  // "<type>/<cause>"
    bool flagged = false;
};

// rxFromMaster: the peer's "RX" lines came from the controlling station (the peer is the
// outstation); else its "TX" lines did.
inline Dissected Dissect(const std::filesystem::path& dir, ChildProcess& peer,
                         const std::string& dissector = "iec60870_104", bool rxFromMaster = true,
                         const std::string& name = "outstation") {
    constexpr uint16_t kCapturePort = 2404;
    struct CapturedFrame {
        bool fromMaster;
        std::vector<uint8_t> bytes;
    };
    std::vector<CapturedFrame> frames;
    for (const std::string& line : peer.Lines()) {
        const bool rx = line.rfind("RX ", 0) == 0;
        if (!rx && line.rfind("TX ", 0) != 0) continue;
        frames.push_back({rx == rxFromMaster, HexBytes(line.substr(3))});
    }
    const std::filesystem::path file = dir / (name + "-" + dissector.substr(0, dissector.find(' ')) + ".pcap");
    WriteTcpCapture(file, frames, kCapturePort);
    const std::string command = "tshark -r " + file.string() + " -d tcp.port==" + std::to_string(kCapturePort) +
                                "," + dissector + " -T fields -E separator='|' -e iec60870_asdu.typeid"
                                " -e iec60870_asdu.causetx -e _ws.malformed -e _ws.expert.severity 2>/dev/null";
    Dissected d;
    for (const auto& f : TsharkFields(command, 4)) {
        if (!f[2].empty() || ExpertError(f[3])) d.flagged = true;
        if (!f[0].empty()) d.asdus.push_back(f[0] + "/" + f[1]);
    }
    return d;
}

}  // namespace lumox::test
