#pragma once
// One live packet capture on a network interface, through libpcap on a thread of its own: every
// captured frame goes to the frame callback as lower-case hexadecimal text, a read failure once
// to the error callback. TCP ports given at construction never appear in the capture, whatever
// filter is asked for (the web server keeps its own traffic out, so capturing the interface its
// pages use cannot feed on itself).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct pcap;

namespace Gateway {

class CaptureAdapter {
public:
    struct Frame {
        uint64_t timestamp_us = 0;  // capture time, microseconds since 1970-01-01 UTC
        std::string hex;            // the captured bytes, two lower-case digits each
    };
    using FrameCallback = std::function<void(const Frame&)>;
    using ErrorCallback = std::function<void(const std::string&)>;

    static constexpr int kSnapshotLength = 65535;
    static constexpr int kReadTimeoutMs = 100;

    explicit CaptureAdapter(std::vector<uint16_t> excludedTcpPorts = {});
    ~CaptureAdapter();
    CaptureAdapter(const CaptureAdapter&) = delete;
    CaptureAdapter& operator=(const CaptureAdapter&) = delete;

    // Starts capturing; an empty text on success, else why not: "capture already running",
    // libpcap's text when the interface cannot be opened, "BPF compile: ..." or
    // "BPF apply: ..." when the filter cannot be used. Not to be called concurrently with Stop.
    std::string Start(const std::string& iface, const std::string& filter, FrameCallback onFrame,
                      ErrorCallback onError);
    // Ends the capture and waits for its thread (unless called on it); never reports an error.
    void Stop();
    bool IsRunning() const { return running_; }

    // The libpcap filter expression applied for the asked filter: the asked one (empty: every
    // frame) with the excluded ports taken out.
    static std::string EffectiveFilter(const std::string& filter, const std::vector<uint16_t>& excludedTcpPorts);
    // The frame's bytes as lower-case hexadecimal pairs.
    static std::string Hex(const unsigned char* bytes, std::size_t size);

private:
    void Loop();
    std::string InstallFilter(const std::string& expression, const char* what);

    const std::vector<uint16_t> excluded_;
    std::atomic<bool> running_{false};
    pcap* handle_ = nullptr;
    std::thread thread_;
    FrameCallback onFrame_;
    ErrorCallback onError_;
};

}  // namespace Gateway
