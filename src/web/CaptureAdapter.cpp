/*
 * Captures live frames through libpcap and hands them to callbacks as hexadecimal text. Start
 * opens the interface, installs the filter and launches Loop, which reads until the running flag
 * drops or a read fails. Stop clears that flag, breaks the read and ends the thread before it
 * closes the handle, because Loop uses the handle without a lock.
 */
#include "web/CaptureAdapter.h"

#include "runtime/CloseOnExec.h"

#include <pcap/pcap.h>

namespace Gateway {

CaptureAdapter::CaptureAdapter(std::vector<uint16_t> excludedTcpPorts) : excluded_(std::move(excludedTcpPorts)) {}

CaptureAdapter::~CaptureAdapter() {
    Stop();
    onFrame_ = nullptr;
    onError_ = nullptr;
}

// Ports {0, 80, 443} with the filter "udp" give "(udp) and not (tcp port 80 or tcp port 443)".
// Port 0 is skipped, and with no ports left the asked filter is returned unchanged.
std::string CaptureAdapter::EffectiveFilter(const std::string& filter, const std::vector<uint16_t>& excludedTcpPorts) {
    std::string ports;
    for (const uint16_t port : excludedTcpPorts) {
        if (port == 0) continue;
        if (!ports.empty()) ports += " or ";
        ports += "tcp port " + std::to_string(port);
    }
    if (ports.empty()) return filter;
    // The asked filter compiles on its own (checked before), so in parentheses it is one
    // expression the exclusion cannot be moved out of.
    if (filter.empty()) return "not (" + ports + ")";
    return "(" + filter + ") and not (" + ports + ")";
}

std::string CaptureAdapter::Hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    // Two digits per byte, high half first: 0x4F becomes "4f".
    std::string hex(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return hex;
}

// Compiles the expression and, when `what` is set, installs it; the error text, or empty.
std::string CaptureAdapter::InstallFilter(const std::string& expression, const char* what) {
    bpf_program program{};
    if (pcap_compile(handle_, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0)
        return std::string("BPF compile: ") + pcap_geterr(handle_);
    std::string error;
    if (what != nullptr && pcap_setfilter(handle_, &program) != 0) error = std::string(what) + pcap_geterr(handle_);
    // The compiled program is released whether or not it was installed; a failed compile has
    // already returned.
    pcap_freecode(&program);
    return error;
}

std::string CaptureAdapter::Start(const std::string& iface, const std::string& filter, FrameCallback onFrame,
                                  ErrorCallback onError) {
    if (running_) return "capture already running";
    char error[PCAP_ERRBUF_SIZE] = {};
    handle_ = pcap_open_live(iface.c_str(), kSnapshotLength, 0, kReadTimeoutMs, error);
    if (handle_ == nullptr) return error;
    libcpp::SetCloseOnExec(pcap_fileno(handle_));  // the capture library opens its socket without
    std::string failed;
    // The asked filter is first compiled alone, without installing it. Text such as "udp) or (tcp"
    // fails here, though the added parentheses would make it balanced and let it slip past the
    // port exclusion.
    if (!filter.empty()) failed = InstallFilter(filter, nullptr);
    const std::string expression = EffectiveFilter(filter, excluded_);
    // With neither a filter nor excluded ports the expression is empty, and no filter is
    // installed.
    if (failed.empty() && !expression.empty()) failed = InstallFilter(expression, "BPF apply: ");
    if (!failed.empty()) {
        pcap_close(handle_);
        handle_ = nullptr;
        return failed;
    }
    // The callbacks and the flag are set before the thread starts, since Loop reads them at once.
    onFrame_ = std::move(onFrame);
    onError_ = std::move(onError);
    running_ = true;
    thread_ = std::thread([this] { Loop(); });
    return {};
}

void CaptureAdapter::Loop() {
    bool failedWhileRunning = false;
    while (running_) {
        pcap_pkthdr* header = nullptr;
        const u_char* bytes = nullptr;
        const int result = pcap_next_ex(handle_, &header, &bytes);
        // Zero means the read timed out without a packet; going round again rechecks the running
        // flag.
        if (result == 0) continue;
        if (result < 0) {
            // A negative result also comes from the break that Stop requests. Stop clears the flag
            // first, so only a failure with the flag still set is reported.
            failedWhileRunning = running_;
            break;
        }
        if (!running_) break;
        if (onFrame_) {
            Frame frame;
            // Widened to 64 bits before multiplying; 2 s and 5 µs give 2000005.
            frame.timestamp_us = static_cast<uint64_t>(header->ts.tv_sec) * 1000000u + static_cast<uint64_t>(header->ts.tv_usec);
            frame.hex = Hex(bytes, header->caplen);
            onFrame_(frame);
        }
    }
    if (failedWhileRunning && onError_) onError_(pcap_geterr(handle_));
    running_ = false;
}

void CaptureAdapter::Stop() {
    running_.exchange(false);
    if (handle_ != nullptr) pcap_breakloop(handle_);
    if (thread_.joinable()) {
        // On the capture thread itself (a callback stopped it) the loop leaves, without touching
        // the handle again, once the callback returns.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    // Also closes the handle of a loop that ended by itself after a read failure.
    if (handle_ != nullptr) {
        pcap_close(handle_);
        handle_ = nullptr;
    }
}

}  // namespace Gateway
