// The SPA-bus master on a serial port of the port manager, over a pseudo-terminal pair whose
// other end a relay thread serves, in real time: event reads and the grouped poll, event values,
// commands answered once, and another slave's reply ignored.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "SpaBusFixture.h"
#include "port/TcpTestSupport.h"
#include "support/PtyPair.h"
#include "support/TempDir.h"

using lumox::test::NoEvents;
using lumox::test::PtyPair;
using lumox::test::SpaObj;
using lumox::test::TempDir;

namespace {

// The relay on the device end of the pair, answering in its own thread.
class RelayThread {
public:
    // The relay and mutex are held by reference, so both must outlive this object; the thread uses
    // them until the destructor has joined it.
    RelayThread(const std::filesystem::path& device, lumox::test::SpaRelay& relay, std::mutex& mutex)
        : relay_(relay), mutex_(mutex) {
        // O_NONBLOCK makes read return at once on an idle line, so Run gets back to its stop_
        // check; O_NOCTTY keeps the terminal from becoming the process's controlling one.
        fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) throw std::runtime_error("cannot open " + device.string());
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
        // Started last, once the descriptor is open and raw; in cooked mode the line discipline
        // could echo or translate the CR and LF that frame the requests and answers.
        thread_ = std::thread([this] { Run(); });
    }
    ~RelayThread() {
        // The order matters: raise the flag, join, then close. Closing first would leave Run
        // reading a descriptor that is gone or already reused.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

private:
    void Run() {
        char buffer[256];
        while (!stop_) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // With a non-blocking descriptor an idle line shows up as -1, so no data and failure
            // are treated alike: wait a millisecond and try again.
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A read may end inside a request. Take keeps the unfinished part until its CR
                // arrives, so the answer can be empty or hold several replies. The lock covers
                // only this call, which changes the relay's records, and not the slower write.
                answer = relay_.Take(std::string(buffer, static_cast<std::size_t>(n)));
            }
            // A write may accept only part of the answer. The offset advances by what was taken,
            // and a full line is retried after a pause, so the reply goes out complete and in
            // order.
            for (std::size_t at = 0; at < answer.size();) {
                const ssize_t w = ::write(fd_, answer.data() + at, answer.size() - at);
                if (w > 0) at += static_cast<std::size_t>(w);
                else std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    lumox::test::SpaRelay& relay_;
    std::mutex& mutex_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SpaBusPeer : public lumox::test::SpaFixture {
protected:
    void SetUp() override {
        SpaFixture::SetUp();
        lumox::test::SetTestClock({});
        // Set after the base SetUp, so these values replace whatever it assigned, and before a
        // test calls Start.
        pollingTimeoutMs = 1000;
        commDelayMs = 5;
    }
    void TearDown() override {
        // Users go before what they use: first the master, then the relay thread, whose destructor
        // joins it, then the manager's threads. The pseudo-terminal goes last, when neither end is
        // needed. A test that never got through Start may leave the manager null, hence the check.
        master.reset();
        relayThread.reset();
        if (manager) manager->StopThreads();
        SpaFixture::TearDown();
        port.reset();
        manager.reset();
        pty.reset();
    }
    void Start(const std::vector<SpaObj>& objects) {
        pty = std::make_unique<PtyPair>(dir.Path());
        // The gateway end's path is only known once the pair exists, so the port configuration is
        // assembled here from it.
        porttest::StartManagedPort("<Ports><Port index=\"1\" type=\"SerialPort\" portfinder=\"fixed\" name=\"" +
                                       pty->gateway.string() + "\"/></Ports>",
                                   "<Port class=\"SerialPort\"><Name>1</Name><Baudrate>9600</Baudrate><DataBits>7"
                                   "</DataBits><StopBits>1</StopBits><Parity>even</Parity></Port>",
                                   manager, port);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Running out of time here does not fail the test by itself; a line that never connects
        // would show up later, when a Run condition is not met.
        while (!port->IsConnected() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        relayThread = std::make_unique<RelayThread>(pty->device, relay, relayMutex);
        Make(objects);
        channel->SetPort(port);
    }
    // The channel's cycle in real time until the condition holds or the deadline passes.
    bool Run(const std::function<bool()>& done, int ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            // Each cycle's result is kept, so a test can look for a failure that happened in the
            // middle of a run.
            results.push_back(master->Process());
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // One last look, since the condition may have come true during the final sleep.
        return done();
    }
    // Hands out a copy made under the lock, because the relay thread may append to the list at the
    // same moment.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(relayMutex);
        return relay.requests;
    }

    TempDir dir;
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<Gateway::Port::Manager> manager;
    Gateway::Port::PortPtr port;
    std::mutex relayMutex;
    std::unique_ptr<RelayThread> relayThread;
};

TEST_F(SpaBusPeer, ARelayOnASerialLineIsReadCommandedAndOtherSlavesIgnored) {
    {
        std::lock_guard<std::mutex> lock(relayMutex);
        // Inputs 1 to 5 of channel 1 become 1, 0, 1, 1, 1. A gap would matter: the relay answers a
        // range with a NACK as soon as one number in it has no value.
        for (int n = 1; n <= 5; ++n) relay.values["1 I " + std::to_string(n)] = n == 2 ? "0" : "1";
        // The first event read gets one event, the second an empty reply; later ones find the
        // queue empty and report no events too.
        relay.events["L"] = {"12.500 3E1", ""};
    }
    // Result names combine the type with the position in this list, counted from 0: address 5 is
    // DI_4, the event-driven input DI_5 and the output DO_6.
    Start({{"DI", "1", NoEvents("1", "I")},
           {"DI", "2", NoEvents("1", "I")},
           {"DI", "3", NoEvents("1", "I")},
           {"DI", "4", NoEvents("1", "I")},
           {"DI", "5", NoEvents("1", "I")},
           {"DI", "9", "channelNumber=\"3\" dataType=\"I\" onEvent=\"1\" offEvent=\"2\" medEvent=\"64\" errorEvent=\"64\""},
           {"DO", "10/11", "channelNumber=\"0\" dataType=\"O\""}});
    // DI_4 is filled by the grouped poll and DI_5 by an event, so waiting for both proves that the
    // two ways of reading have run.
    ASSERT_TRUE(Run([&] { return !Values("DI_4").empty() && !Values("DI_5").empty(); })) << Requests().size();
    const std::vector<std::string> seen = Requests();
    ASSERT_GE(seen.size(), 3u);
    // Event reads come before the first poll. The relay records requests without checksum and CR,
    // hence the short form.
    EXPECT_EQ(">1R0L:", seen[0]);
    EXPECT_NE(std::find(seen.begin(), seen.end(), ">1R1I1/5:"), seen.end());
    // Raw 1 is reported as 2 and raw 0 as 1. Comparing the whole vector also demands exactly one
    // entry, however many polls have run.
    EXPECT_EQ((std::vector<double>{2}), Values("DI_0"));
    EXPECT_EQ((std::vector<double>{1}), Values("DI_1"));
    // Event "3E1" is channel 3, event 1, which is this object's onEvent, so the value is 2; the
    // seconds come from the event's own stamp, 12.500.
    EXPECT_EQ(2, Values("DI_5").front());
    EXPECT_EQ(12, Times("DI_5").front().time_of_day().seconds());

    // Two commands in quick succession: written in turn, each answered once.
    DigitalCommandAt("DO_6", 2, false, ::protocol::UtcNow());
    DigitalCommandAt("DO_6", 1, false, ::protocol::UtcNow());
    // A command gives two responses, "exec OK" and "exec done OK", so two commands make four.
    ASSERT_TRUE(Run([&] { return Responses("DO_6").size() >= 4; }));
    EXPECT_EQ((std::vector<std::string>{"exec OK", "exec done OK", "exec OK", "exec done OK"}), Responses("DO_6"));
    std::vector<std::string> writes;
    for (const std::string& r : Requests())
        if (r.find('W') != std::string::npos) writes.push_back(r);
    // Address "10/11" names two outputs: value 2 writes a 1 to output 10, value 1 writes a 1 to
    // output 11. The exact list also rules out a repeated write.
    EXPECT_EQ((std::vector<std::string>{">1W0O10:1:", ">1W0O11:1:"}), writes);

    // Replies naming another slave: ours times out, the cycle fails.
    {
        std::lock_guard<std::mutex> lock(relayMutex);
        // The relay still accepts requests for slave 1 but signs its replies as 7, with a checksum
        // that fits the changed text, so only the slave number can give them away.
        relay.answerAs = "7";
    }
    // Marks where the new results begin, so a -1 from an earlier cycle cannot satisfy the wait
    // below.
    const std::size_t before = results.size();
    const std::size_t values = Values("DI_0").size();
    ASSERT_TRUE(Run([&] {
        for (std::size_t i = before; i < results.size(); ++i)
            if (results[i] == -1) return true;
        return false;
    }));
    // (A reply already on its way may still count.)
    EXPECT_LE(Values("DI_0").size(), values + 1) << "no value from another slave's reply";
}

}  // namespace
