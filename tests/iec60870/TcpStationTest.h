#pragma once
// The fixture of the 104 station tests on a TCP port of the socket manager: the settings, the
// stack creator and the counting factories, the manager's thread running; the test makes the
// station.
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "TcpStation.h"
#include "support/TempDir.h"

namespace lumox::test {

class TcpStationTest : public ::testing::Test {
protected:
    void SetUp() override {
        Gateway::System::Settings::Instance().Set("protocol.iec.flags.path", boost::any(flags.Path().string()));
        Gateway::System::Settings::Instance().Set("db.buffer.policy", boost::any(std::string("default")));
        iec60870::InstallStackCreator();
        InstallCountingFactories(values, 10);
        manager.Start();
    }
    void TearDown() override {
        station.reset();
        manager.Stop();
        protocol::iec::InstallStackCreator({});
        RemoveRecordingFactories();
        Gateway::ObjectLocator::Clear();
    }

    TempDir flags;
    std::shared_ptr<std::atomic<uint64_t>> values = std::make_shared<std::atomic<uint64_t>>(0);
    Gateway::Port::Network::SocketManagerImpl manager;
    StationGateway gateway;
    std::unique_ptr<TcpStation> station;
};

}  // namespace lumox::test
