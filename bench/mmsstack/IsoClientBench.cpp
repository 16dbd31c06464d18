// The client over ISO-on-TCP beside the simulated IED's rates: reads per second and report
// members per second against an IED over loopback TCP that answers with bytes a test IED sent
// (so the IED costs next to nothing), and the same PDUs decoded through every layer without a
// socket.
#include "mmsstack/IsoPresentation.h"
#include "mmsstack/IsoSession.h"
#include "mmsstack/MmsClient.h"
#include "mmsstack/MmsPdu.h"
#include "mmsstack/MmsReports.h"
#include "mmsstack/MmsServices.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

using namespace Gateway::MmsStack;

namespace {

// Two digits make one byte, so "01ff" gives 1 and 255; an odd last digit is dropped. std::stoul
// throws on text that is not hex, and since the constants below are built during static
// initialisation, that would end the program before main.
Bytes FromHex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// TSDUs of the test IED (see fuzz/make-seeds.py): the association's accept, the answer to a read
// of LD0/MMXU1$MX$Hz, and a general interrogation report of three members with references.
const Bytes kAccept = FromHex(
    "0e8605061301001601021402000234020001c1743172a003800101a26b830400000001a5123007800100810251013007800100810251"
    "01614f304d020101a0486146a107060528ca220203a203020100a305a103020100be2f282d020103a028a926800300fde88101058201"
    "0583010aa416800101810305f100820c036e1c00000000000000ed10");
const Bytes kReadAnswer = FromHex(
    "01000100612a3028020103a023a121020105a41ca11aa218a20787050842480000840303000091080000000000000000");
const Bytes kReport = FromHex(
    "010001006181e43081e1020103a081dba381d8a081d5a1058003525054a081cb8a066272636230318403067fc08601008c060332b059"
    "3d4a8a0c4c44302f4c4c4e30244453318301008908006b22a615000001860101860100830100840205e08a104c44302f584342523124"
    "535424506f738a114c44302f4d4d585531244d5824546f74578a0f4c44302f4d4d585531244d5824487aa21384020640840303000091"
    "080000000000000000a218a20787050800000000840303000091080000000000000000a218a207870508424800008403030000910800"
    "00000000000000840202048402020484020204");

// The MMS PDU inside a TSDU of data: give tokens, data transfer, fully-encoded user data.
ByteView MmsOf(ByteView tsdu) {
    // The error text is dropped: an empty view is the only sign that the session or presentation
    // layer did not decode.
    Iso::SessionPdu spdu;
    std::string error;
    int64_t context = 0;
    ByteView pdu;
    if (!Iso::DecodeSpdu(tsdu, spdu, error) || !Iso::DecodeUserData(spdu.userData, context, pdu, error)) return {};
    return pdu;
}

// The service element of a confirmed response PDU.
Bytes ServiceElement(ByteView pdu) {
    // Steps over the invoke ID, which comes first, and copies the element after it with its tag
    // and length, so that it can be put behind another invoke ID. The results of the reads are not
    // checked, so the PDU must be well formed.
    BerElement top, id, service;
    ReadSingleElement(pdu, top);
    BerElementReader r(top.content);
    r.Next(id);
    r.Next(service);
    return service.whole.ToBytes();
}

void SendTsdu(int fd, ByteView tsdu) {
    // The length covers the 4 TPKT bytes and the 3 of the data TPDU header: a TSDU of 300 bytes
    // gives 307, sent as 0x01 0x33. The final 0x80 marks the end of the TSDU, so each one travels
    // in a single packet and must fit the 16-bit length.
    Bytes out{3, 0, uint8_t((tsdu.size + 7) >> 8), uint8_t((tsdu.size + 7) & 0xFF), 2, 0xF0, 0x80};
    out.insert(out.end(), tsdu.begin(), tsdu.end());
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

// An IED on loopback that accepts one association, answers every read with the same value and
// every identify with `reportsPerIdentify` reports followed by the answer.
class CannedIed {
public:
    // The port is left at zero, so the system picks a free one and getsockname tells which. The
    // thread starts last, once the socket listens and port_ is set; a client that connects before
    // accept runs waits in the backlog.
    explicit CannedIed(int reportsPerIdentify) : reports_(reportsPerIdentify) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        socklen_t length = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // The shutdown wakes an accept that no client has answered. Once a client is connected, Serve
    // ends only when recv returns zero or an error, so the join waits for that connection to
    // close. The benchmarks declare the client after the IED, which destroys it first.
    ~CannedIed() {
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        thread_.join();
    }
    uint16_t Port() const { return port_; }

private:
    void Serve() {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Cut out once before the loop, so a read costs only the wrapping of its answer.
        const Bytes readElement = ServiceElement(MmsOf(kReadAnswer));
        Bytes in, tsdu;
        uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            in.insert(in.end(), buffer, buffer + n);
            size_t pos = 0;
            // TCP may deliver part of a packet or several at once. The big-endian length in bytes
            // 2 and 3 tells whether a whole packet is there; an incomplete one stays in the buffer
            // for the next recv.
            while (in.size() - pos >= 4 && in.size() - pos >= size_t(in[pos + 2] << 8 | in[pos + 3])) {
                const size_t length = size_t(in[pos + 2] << 8 | in[pos + 3]);
                const uint8_t* tpdu = in.data() + pos + 4;  // length counts the 4 TPKT bytes
                if (tpdu[1] == 0xE0) {  // connection request: confirm its reference
                    // Bytes 4 and 5 of the request hold the client's source reference, which comes
                    // back as the destination reference of the confirm. The IED's own reference is
                    // 1 and the class is 0.
                    const uint8_t cc[] = {3, 0, 0, 11, 6, 0xD0, tpdu[4], tpdu[5], 0, 1, 0};
                    (void)::send(fd, cc, sizeof cc, MSG_NOSIGNAL);
                } else {
                    // The 3 header bytes are skipped, so a packet of length 307 adds 300 bytes.
                    // Segments gather in tsdu until one carries the end bit 0x80, and only then is
                    // the request answered.
                    tsdu.insert(tsdu.end(), tpdu + 3, tpdu + length - 4);
                    if (tpdu[2] & 0x80) {
                        Answer(fd, tsdu, readElement);
                        tsdu.clear();
                    }
                }
                pos += length;
            }
            // Erased once after the loop, which drops all the complete packets with a single move
            // of the remainder.
            in.erase(in.begin(), in.begin() + long(pos));
        }
        ::close(fd);
    }

    void Answer(int fd, const Bytes& tsdu, const Bytes& readElement) {
        // 0x0D opens a session CONNECT. Its contents are not looked at: the recorded accept is
        // sent whatever the client proposes.
        if (!tsdu.empty() && tsdu[0] == 0x0D) {
            SendTsdu(fd, kAccept);
            return;
        }
        MmsPdu request;
        std::string error;
        // Whatever does not decode, or is not a confirmed request, gets no reply, and the
        // connection stays open.
        if (!DecodeMmsPdu(MmsOf(tsdu), request, error) || request.kind != MmsPdu::Kind::ConfirmedRequest) return;
        BerWriter w(256);
        if (request.service == Service::kRead) {
            w.PutBytes(readElement);
        } else {
            // Every confirmed service other than read lands here. The reports go out ahead of the
            // answer on the same stream, so the answer marks their end.
            for (int i = 0; i < reports_; ++i) SendTsdu(fd, kReport);
            const Identity id{"bench", "canned", "1"};
            const size_t mark = w.Mark();
            // The writer fills from the back, so fields are put last to first: revision, model,
            // vendor here become vendor, model, revision on the wire. Wrap then sets a header
            // before what was written since the mark.
            w.PutString(0x82, id.revision);
            w.PutString(0x81, id.model);
            w.PutString(0x80, id.vendor);
            w.Wrap(0xA2, mark);
        }
        // The request's own invoke ID goes in front of the service element, so the client can
        // match the answer. Mark 0 then wraps everything written so far, and the presentation and
        // session headers follow, innermost layer first.
        w.PutUnsigned(0x02, request.invokeId);
        w.Wrap(0xA1, 0);
        Iso::WrapUserData(w, Iso::kMmsContext);
        Iso::PrependDataTransfer(w);
        SendTsdu(fd, w.View());
    }

    int reports_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

class NonEmptyMembers : public ReportHandlerInterface {
public:
    // The comparison adds 1 or 0, so a member delivered without a value does not raise the rate.
    void OnReportMemberByIndex(const ReportHeader&, const ReportMember& m) override { count += !m.value.empty(); }
    void OnReportMemberByName(const ReportHeader&, const ReportMember& m) override { count += !m.value.empty(); }
    void OnInformationReport(const std::string*, ByteView) override {}
    size_t count = 0;
};

std::unique_ptr<MmsClientInterface> Associated(uint16_t port) {
    ClientOptions options;
    auto client = CreateIsoClient(options);
    AssociateParams p;
    p.iedAddress = {127, 0, 0, 1};
    p.iedPort = port;
    p.timeout = std::chrono::milliseconds(5000);
    int status = -1;
    client->Associate(p, [&](int s) { status = s; });
    while (status < 0) client->Pump(std::chrono::milliseconds(10));
    if (status != 0) return nullptr;
    return client;
}

void BM_IsoRead(benchmark::State& state) {
    CannedIed ied(0);
    auto client = Associated(ied.Port());
    if (!client) return state.SkipWithError("no association");
    const std::vector<ObjectName> names = {ObjectName::Domain("LD0", "MMXU1$MX$Hz")};
    // One read is outstanding at a time, so the rate measures whole round trips and not pipelined
    // requests.
    for (auto _ : state) {
        bool done = false;
        client->Read(names, [&](int r, const std::vector<AccessResult>& results) { done = r == 0 && !results.empty(); });
        while (!done) client->Pump(std::chrono::milliseconds(10));
    }
    state.counters["reads/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// The IED's thread does part of the work and the client waits in Pump, so rates are taken over
// wall time; the CPU time of this thread would overstate them.
BENCHMARK(BM_IsoRead)->UseRealTime();

void BM_IsoReportMembers(benchmark::State& state) {
    // With three members in each report, one identify brings up to 300 members.
    CannedIed ied(100);
    auto client = Associated(ied.Port());
    if (!client) return state.SkipWithError("no association");
    NonEmptyMembers members;
    client->SetReportHandler(&members);
    for (auto _ : state) {
        bool done = false;
        client->Identify([&](int, const Identity&) { done = true; });
        while (!done) client->Pump(std::chrono::milliseconds(10));
    }
    state.counters["members/s"] = benchmark::Counter(double(members.count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IsoReportMembers)->UseRealTime();

void BM_IsoDecodeReadAnswer(benchmark::State& state) {
    // The PDU and result objects are built anew in each pass, so their allocations are part of the
    // measured time.
    for (auto _ : state) {
        MmsPdu pdu;
        std::string error;
        std::vector<AccessResult> results;
        DecodeMmsPdu(MmsOf(kReadAnswer), pdu, error);
        DecodeReadResponse(pdu.body, results);
        benchmark::DoNotOptimize(results);
    }
    state.counters["reads/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IsoDecodeReadAnswer);

void BM_IsoDecodeReport(benchmark::State& state) {
    NonEmptyMembers members;
    for (auto _ : state) {
        MmsPdu pdu;
        std::string error;
        InformationReport report;
        DecodeMmsPdu(MmsOf(kReport), pdu, error);
        DecodeInformationReport(pdu.body, report, error);
        DeliverInformationReport(report, members, error);
    }
    // The rate comes from members the handler received, not from iterations, so a report that
    // fails to decode adds nothing.
    state.counters["members/s"] = benchmark::Counter(double(members.count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IsoDecodeReport);

}  // namespace
