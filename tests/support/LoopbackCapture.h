#pragma once
// Captures the TCP segments of one port on the loopback interface while a test runs, through
// libpcap (link the test with PkgConfig::PCAP). It counts the TCP payload it has seen, so a test
// can wait until every byte of its exchange is in the capture before writing the file for
// tshark. Needs the right to capture (root or CAP_NET_RAW); Ok() says whether it has it.
#include <pcap/pcap.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumox::test {

class LoopbackCapture {
public:
    // narrower narrows the capture further ("host 127.1.2.3"), in libpcap's filter language.
    explicit LoopbackCapture(uint16_t port, const std::string& narrower = "") {
        char error[PCAP_ERRBUF_SIZE] = {};
        pcap_ = pcap_create("lo", error);
        if (pcap_ == nullptr) {
            error_ = error;
            return;
        }
        pcap_set_snaplen(pcap_, 65535);
        pcap_set_immediate_mode(pcap_, 1);
        pcap_set_timeout(pcap_, 10);
        // Room for a burst of large segments while the machine is loaded: the kernel drops what
        // does not fit before this thread reads it.
        pcap_set_buffer_size(pcap_, 32 << 20);
        if (pcap_activate(pcap_) < 0) {
            error_ = pcap_geterr(pcap_);
            Close();
            return;
        }
        bpf_program filter{};
        const std::string expression = "tcp port " + std::to_string(port) + (narrower.empty() ? "" : " and " + narrower);
        if (pcap_compile(pcap_, &filter, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 ||
            pcap_setfilter(pcap_, &filter) != 0) {
            error_ = pcap_geterr(pcap_);
            Close();
            return;
        }
        pcap_freecode(&filter);
        linkType_ = pcap_datalink(pcap_);
        running_ = true;
        thread_ = std::thread([this] {
            while (running_) pcap_dispatch(pcap_, -1, &LoopbackCapture::OnPacket, reinterpret_cast<u_char*>(this));
        });
    }
    ~LoopbackCapture() { Stop(); }
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    bool Ok() const { return running_ || !packets_.empty(); }
    const std::string& Error() const { return error_; }

    std::size_t PayloadBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return payload_;
    }
    // Waits until at least that much TCP payload was captured; false when the time ran out.
    bool WaitForPayload(std::size_t bytes, std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (PayloadBytes() < bytes) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Ends the capture with every packet the kernel took before: those the capture thread had
    // not read yet (a loaded machine holds it back) are read here, so a test that stops once its
    // exchange is over finds all of it in the capture.
    void Stop() {
        if (running_) {
            running_ = false;
            pcap_breakloop(pcap_);
            thread_.join();
            char error[PCAP_ERRBUF_SIZE] = {};
            if (pcap_setnonblock(pcap_, 1, error) == 0) {
                // The first call may only clear a break the thread did not see.
                for (int n = 0, breaks = 0; (n = pcap_dispatch(pcap_, -1, &LoopbackCapture::OnPacket,
                                                                 reinterpret_cast<u_char*>(this))) != 0;) {
                    if (n == PCAP_ERROR || (n == PCAP_ERROR_BREAK && ++breaks > 1)) break;
                }
            }
        }
        Close();
    }
    // The packets as a pcap file.
    void Write(const std::filesystem::path& file) {
        std::lock_guard<std::mutex> lock(mutex_);
        pcap_t* dead = pcap_open_dead(linkType_, 65535);
        pcap_dumper_t* dumper = pcap_dump_open(dead, file.c_str());
        if (dumper != nullptr) {
            for (const Packet& p : packets_) pcap_dump(reinterpret_cast<u_char*>(dumper), &p.header, p.bytes.data());
            pcap_dump_close(dumper);
        }
        pcap_close(dead);
    }

private:
    struct Packet {
        pcap_pkthdr header;
        std::vector<u_char> bytes;
    };

    static void OnPacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
        auto* self = reinterpret_cast<LoopbackCapture*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->packets_.push_back({*header, std::vector<u_char>(bytes, bytes + header->caplen)});
        self->payload_ += TcpPayload(self->linkType_, bytes, header->caplen);
    }

    // The TCP payload length of an IPv4 packet on Ethernet or Linux cooked framing.
    static std::size_t TcpPayload(int linkType, const u_char* bytes, std::size_t size) {
        std::size_t ip = linkType == DLT_EN10MB ? 14 : linkType == DLT_LINUX_SLL ? 16 : linkType == DLT_NULL ? 4 : 0;
        if (size < ip + 20 || (bytes[ip] >> 4) != 4) return 0;
        const std::size_t ipHeader = (bytes[ip] & 0x0F) * 4u;
        const std::size_t total = static_cast<std::size_t>(bytes[ip + 2] << 8 | bytes[ip + 3]);
        if (size < ip + ipHeader + 20 || total < ipHeader + 20) return 0;
        const std::size_t tcpHeader = (bytes[ip + ipHeader + 12] >> 4) * 4u;
        return total > ipHeader + tcpHeader ? total - ipHeader - tcpHeader : 0;
    }

    void Close() {
        if (pcap_ != nullptr) pcap_close(pcap_);
        pcap_ = nullptr;
    }

    pcap_t* pcap_ = nullptr;
    int linkType_ = DLT_EN10MB;
    std::string error_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Packet> packets_;
    std::size_t payload_ = 0;
};

}  // namespace lumox::test
