// Frames of a whole session with the simulator, written to a capture and read back by tshark's
// DNP3 dissector: every frame must be recognised, and none may be malformed or carry an error.
#include "StackFixture.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

using namespace dnp3test;
using namespace std::chrono_literals;

namespace {

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

void Put16(std::string& out, uint16_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v & 0xFF));
}
void Put32(std::string& out, uint32_t v) {
    Put16(out, uint16_t(v >> 16));
    Put16(out, uint16_t(v & 0xFFFF));
}
template <class T>
void PutLE(std::ofstream& out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out.put(char((uint64_t(v) >> (8 * i)) & 0xFF));
}

// A capture of raw IPv4 packets, each frame in one TCP segment between the master (40000) and
// the outstation (20000, the port the dissector listens on).
void WriteCapture(const std::filesystem::path& file, const std::vector<OutstationSim::WireFrame>& frames) {
    std::ofstream out(file, std::ios::binary);
    PutLE<uint32_t>(out, 0xA1B2C3D4);
    PutLE<uint16_t>(out, 2);
    PutLE<uint16_t>(out, 4);
    PutLE<uint32_t>(out, 0);
    PutLE<uint32_t>(out, 0);
    PutLE<uint32_t>(out, 65535);
    PutLE<uint32_t>(out, 101);  // raw IP
    uint32_t seq[2] = {1000, 5000};
    uint32_t usec = 0;
    for (const auto& f : frames) {
        int from = f.fromMaster ? 0 : 1;
        std::string tcp;
        Put16(tcp, f.fromMaster ? 40000 : 20000);
        Put16(tcp, f.fromMaster ? 20000 : 40000);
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
        uint16_t checksum = uint16_t(~sum);
        ip[10] = char(checksum >> 8);
        ip[11] = char(checksum & 0xFF);
        std::string packet = ip + tcp;
        usec += 1000;
        PutLE<uint32_t>(out, 1700000000 + usec / 1000000);
        PutLE<uint32_t>(out, usec % 1000000);
        PutLE<uint32_t>(out, uint32_t(packet.size()));
        PutLE<uint32_t>(out, uint32_t(packet.size()));
        out.write(packet.data(), long(packet.size()));
    }
}

struct Verdict {
    int packets = 0;
    int dnp3 = 0;
    std::vector<std::string> problems;
};

Verdict Dissect(const lumox::test::TempDir& dir, const std::filesystem::path& capture) {
    std::string cmd = "HOME='" + dir.Path().string() + "' tshark -n -r '" + capture.string() +
                      "' -T fields -E separator='|' -e frame.number -e dnp3.ctl"
                      " -e _ws.malformed -e _ws.expert.severity -e _ws.expert.message"
                      " -e dnp3.hdr.CRC.incorrect -e dnp3.data_chunk.CRC.incorrect 2>/dev/null";
    Verdict v;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return v;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '|')) fields.push_back(field);
        while (fields.size() < 7) fields.emplace_back();
        if (!fields.back().empty() && fields.back().back() == '\n') fields.back().pop_back();
        ++v.packets;
        if (!fields[1].empty()) ++v.dnp3;
        bool error = fields[1].empty() || !fields[2].empty() || !fields[5].empty() || !fields[6].empty();
        std::stringstream severities(fields[3]);
        std::string s;
        while (std::getline(severities, s, ','))
            if (!s.empty() && std::stoul(s, nullptr, 0) >= 0x00800000) error = true;
        if (error) v.problems.push_back(std::string(line));
    }
    pclose(pipe);
    return v;
}

}  // namespace

TEST(Dissector, FramesOfASessionDecodeWithoutErrors) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto sim = OutstationSim::Tcp();
    sim->SetStaticObjects({1, 2, 0x00, 0, 1, 0x81, 0x01, 30, 1, 0x00, 0, 0, 0x01, 0x2A, 0x00, 0x00, 0x00,
                           20, 1, 0x00, 0, 0, 0x01, 7, 0, 0, 0, 3, 1, 0x00, 0, 3, 0xE4});
    sim->QueueEvents({2, 2, 0x17, 1, 7, 0x81, 0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00});
    sim->SetIIN(0x10, 0x00);
    Stack s;
    auto config = FastConfig();
    config.master.timeSyncMode = TimeSyncMode::NonLAN;
    config.link.KeepAliveTimeout = TimeDuration::Milliseconds(300);
    s.Tcp(sim->Port(), config);
    ASSERT_TRUE(s.rec.WaitCount("complete NON_LAN_TIME_SYNC SUCCESS", 1));
    ASSERT_TRUE(s.rec.WaitCount("complete ENABLE_UNSOLICITED SUCCESS", 1));
    sim->SendUnsolicited({51, 1, 0x07, 1, 0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00, 2, 3, 0x17, 1, 8, 0x01, 0x10, 0x00,
                          13, 1, 0x17, 1, 3, 0x80, 32, 5, 0x28, 1, 0, 4, 0, 0x01, 0x00, 0x00, 0x20, 0x41});
    ASSERT_TRUE(s.rec.WaitPrefix("soe g32v5"));
    std::promise<TaskCompletion> operated;
    s.master->DirectOperate(CommandSet({WithIndex(ControlRelayOutputBlock(ControlCode::LATCH_OFF), 3)}),
                            [&](const ICommandTaskResult& r) { operated.set_value(r.summary); });
    EXPECT_EQ(TaskCompletion::SUCCESS, operated.get_future().get());
    ASSERT_TRUE(s.rec.WaitCount("keepalive success", 1));
    s.channel->Shutdown();

    lumox::test::TempDir dir;
    auto frames = sim->Frames();
    WriteCapture(dir / "session.pcap", frames);
    auto verdict = Dissect(dir, dir / "session.pcap");
    EXPECT_EQ(int(frames.size()), verdict.packets);
    EXPECT_EQ(int(frames.size()), verdict.dnp3);
    EXPECT_TRUE(verdict.problems.empty()) << verdict.problems.front();

    // The check itself must see a damaged data block.
    auto damaged = frames;
    auto longest = std::max_element(damaged.begin(), damaged.end(),
                                    [](const auto& a, const auto& b) { return a.bytes.size() < b.bytes.size(); });
    ASSERT_GT(longest->bytes.size(), 12u);
    longest->bytes[12] ^= 0x01;
    WriteCapture(dir / "damaged.pcap", damaged);
    auto bad = Dissect(dir, dir / "damaged.pcap");
    EXPECT_EQ(int(frames.size()), bad.packets);
    EXPECT_EQ(1u, bad.problems.size());
}
