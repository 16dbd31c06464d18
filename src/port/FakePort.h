#pragma once
// The placeholder port: it stands in for a port that is not to be driven (a TCP/IP port of a
// channel that drives no ports, an unknown port class) or that could not be made (a serial
// port whose hardware port is missing). It accepts everything written to it and never
// receives a byte.
#include "port/Port.h"
#include "port/PortSetup.h"

#include <memory>

namespace Gateway::Port {

class FakePort : public Port {
public:
    // Takes ownership of the setup; the buffer pair stays the factory's. A placeholder for a
    // port that failed reads as not connected, so the channel's state shows the failure;
    // any other placeholder reads as connected.
    FakePort(PortSetup* setup, IoBuffer* buffers, bool failed = false)
        : setup_(setup), buffers_(buffers), failed_(failed) {}

    PortSetup* GetSetup() override { return setup_.get(); }
    const PortSetup* GetSetup() const override { return setup_.get(); }
    IoBuffer* GetIoBuffer() override { return buffers_; }
    bool IsConnected() override { return !failed_; }
    void ClearComBuffers() override {
        if (!buffers_) return;
        buffers_->GetIn()->Clear();
        buffers_->GetOut()->Clear();
    }
    void Close(const std::string&) override {}
    void Configure() override {}
    void ReadWrite() override {}
    void PrintOn(std::ostream& os) const override { os << "Fake port"; }

    bool StandsInForFailedPort() const { return failed_; }

private:
    std::unique_ptr<PortSetup> setup_;
    IoBuffer* buffers_;
    bool failed_;
};

}  // namespace Gateway::Port
