#pragma once
// Captures for tshark's dissectors: a session's frames as raw IPv4 packets, each frame in one
// TCP segment between the master (127.0.0.1, port 40000) and the device (127.0.0.2).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lumox::test {

inline bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// The lines a tshark command prints with "-T fields -E separator='|'", each split into its
// fields (at least `count`, the missing ones empty), with the line itself last.
inline std::vector<std::vector<std::string>> TsharkFields(const std::string& command, size_t count) {
    std::vector<std::vector<std::string>> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return lines;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::vector<std::string> fields;
        std::stringstream ss(text);
        std::string field;
        while (std::getline(ss, field, '|')) fields.push_back(field);
        fields.resize(std::max(fields.size(), count));
        fields.push_back(text);
        lines.push_back(std::move(fields));
    }
    pclose(pipe);
    return lines;
}

// One row per occurrence: a TCP segment that carries several ASDUs (a loaded sender coalesces
// them) gives tshark's per-ASDU fields as comma lists, here split into a row each; the other
// fields are copied into every row.
inline std::vector<std::vector<std::string>> EveryOccurrence(const std::vector<std::vector<std::string>>& rows,
                                                              const std::vector<size_t>& columns) {
    std::vector<std::vector<std::string>> out;
    for (const auto& row : rows) {
        std::vector<std::vector<std::string>> values(columns.size());
        size_t count = 1;
        for (size_t c = 0; c < columns.size(); ++c) {
            std::stringstream ss(columns[c] < row.size() ? row[columns[c]] : std::string());
            std::string v;
            while (std::getline(ss, v, ',')) values[c].push_back(v);
            count = std::max(count, values[c].size());
        }
        for (size_t i = 0; i < count; ++i) {
            std::vector<std::string> one = row;
            for (size_t c = 0; c < columns.size(); ++c)
                if (columns[c] < one.size()) one[columns[c]] = i < values[c].size() ? values[c][i] : std::string();
            out.push_back(std::move(one));
        }
    }
    return out;
}

// True when a list of tshark's expert severities (_ws.expert.severity) holds an error.
inline bool ExpertError(const std::string& severities) {
    std::stringstream ss(severities);
    std::string s;
    while (std::getline(ss, s, ','))
        if (!s.empty() && std::stoul(s, nullptr, 0) >= 0x00800000) return true;
    return false;
}

namespace capture {
inline void Put16(std::string& out, uint16_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v & 0xFF));
}
inline void Put32(std::string& out, uint32_t v) {
    Put16(out, uint16_t(v >> 16));
    Put16(out, uint16_t(v & 0xFFFF));
}
template <class T>
void PutLE(std::ofstream& out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out.put(char((uint64_t(v) >> (8 * i)) & 0xFF));
}

// The file header of a pcap capture of the given link type.
inline void PutPcapHeader(std::ofstream& out, uint32_t linkType) {
    PutLE<uint32_t>(out, 0xA1B2C3D4);
    PutLE<uint16_t>(out, 2);
    PutLE<uint16_t>(out, 4);
    PutLE<uint32_t>(out, 0);
    PutLE<uint32_t>(out, 0);
    PutLE<uint32_t>(out, 65535);
    PutLE<uint32_t>(out, linkType);
}
}  // namespace capture

// Frames are anything with a bool fromMaster and a byte container bytes.
template <class Frame>
void WriteTcpCapture(const std::filesystem::path& file, const std::vector<Frame>& frames, uint16_t devicePort) {
    using namespace capture;
    std::ofstream out(file, std::ios::binary);
    PutPcapHeader(out, 101);  // raw IP
    uint32_t seq[2] = {1000, 5000};
    uint32_t usec = 0;
    for (const auto& f : frames) {
        const int from = f.fromMaster ? 0 : 1;
        std::string tcp;
        Put16(tcp, f.fromMaster ? 40000 : devicePort);
        Put16(tcp, f.fromMaster ? devicePort : 40000);
        Put32(tcp, seq[from]);
        Put32(tcp, seq[1 - from]);
        tcp.push_back(char(0x50));
        tcp.push_back(char(0x18));  // PSH, ACK
        Put16(tcp, 0xFFFF);
        Put16(tcp, 0);
        Put16(tcp, 0);
        tcp.append(f.bytes.begin(), f.bytes.end());
        seq[from] += uint32_t(f.bytes.size());
        std::string ip;
        ip.push_back(char(0x45));
        ip.push_back(0);
        Put16(ip, uint16_t(20 + tcp.size()));
        Put16(ip, 0);
        Put16(ip, 0x4000);
        ip.push_back(64);
        ip.push_back(6);
        Put16(ip, 0);
        Put32(ip, f.fromMaster ? 0x7F000001 : 0x7F000002);
        Put32(ip, f.fromMaster ? 0x7F000002 : 0x7F000001);
        uint32_t sum = 0;
        for (size_t i = 0; i < 20; i += 2) sum += (uint8_t(ip[i]) << 8) | uint8_t(ip[i + 1]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        const uint16_t checksum = uint16_t(~sum);
        ip[10] = char(checksum >> 8);
        ip[11] = char(checksum & 0xFF);
        const std::string packet = ip + tcp;
        usec += 1000;
        PutLE<uint32_t>(out, 1700000000 + usec / 1000000);
        PutLE<uint32_t>(out, usec % 1000000);
        PutLE<uint32_t>(out, uint32_t(packet.size()));
        PutLE<uint32_t>(out, uint32_t(packet.size()));
        out.write(packet.data(), std::streamsize(packet.size()));
    }
}

}  // namespace lumox::test
