/*
 * Drives the rule methods of an in-process OPC UA server and reads back what each call left
 * behind. The method helpers pack their arguments into a variant and go through CallRules; the
 * results are then looked up in the rules file, the rule contexts and the events that an output's
 * SinkFilter collected. Make must run first, because Context() and Server() go through the server
 * it creates. The clock set by At() outlives the fixture object, so the destructor puts it back.
 */
#pragma once
// A server with a cabinet, a feeder, a digital and an analog output and an illuminance input,
// for the rule methods and the rules' evaluation: calls of the rule methods as the stack makes
// them, and what the outputs were sent.
#include "ServerFixture.h"

#include "database/Events.h"
#include "opcua/Callbacks.h"
#include "opcua/Contexts.h"
#include "opcua/RuleContexts.h"
#include "opcua/ServerContext.h"
#include "protocol/Clock.h"
#include "support/BufferDouble.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace lumox::test::opcua {

// The id 30 must equal RuleFixture::kLux, by which LuxArgs names this input.
inline const std::string kLuxInput =
    ObjectXml("AI", "AI_lux", 30, "<InUse>1</InUse><FeederIdx>1</FeederIdx><BrowseName>Lux</BrowseName>");

class RuleFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kDo = 20;
    static constexpr uint32_t kAo = 21;
    static constexpr uint32_t kLux = 30;

    // Set before any Make, so that a server built later finds the zone table.
    RuleFixture() {
        Gateway::System::Settings::Instance().Set("date-time-zone-spec.path",
                                                  boost::any(std::filesystem::path(LUMOX_ZONE_TABLE)));
    }
    ~RuleFixture() override { protocol::SetClock({}); }

    // Calling it a second time in a test stands for a restart: port and directory stay the same,
    // so the new server reads the rules file the first one wrote.
    Gateway::Protocol::OpcUa::OpcUaServer& Make(const std::string& extraObjects = "") {
        Gateway::Protocol::OpcUa::OpcUaServer& server =
            f.Make(ChannelXml(port, "<ControllerId>C</ControllerId>",
                              kCabinet + kFeeder + Output("DO", "DO_lamp", kDo, "DO_FxC") +
                                  Output("AO", "AO_dim", kAo, "") + kLuxInput + extraObjects));
        Gateway::System::ValueStore::Set("isGatewayInitialized", true);
        return server;
    }
    Gateway::Protocol::OpcUa::ServerDetail::serverContext& Context() { return *f.server->GetServerContext(); }
    UA_Server* Server() { return f.server->GetServer(); }

    // A call of a method of the "Rules" object: its status, and its Boolean reply in `reply`
    // (-1 without one).
    UA_StatusCode CallRules(uint32_t method, const UA_Variant* input, size_t inputs, int* reply = nullptr) {
        size_t outputs = 0;
        UA_Variant* output = nullptr;
        const UA_StatusCode status = UA_Server_call(Server(), UA_NODEID_NUMERIC(2, 50001), UA_NODEID_NUMERIC(2, method),
                                                    inputs, input, &outputs, &output);
        // Tests can tell a false reply (0) from none at all (-1).
        if (reply != nullptr)
            *reply = outputs == 1 && output[0].data != nullptr ? *static_cast<UA_Boolean*>(output[0].data) : -1;
        // The contents of each variant go before the array that holds them; the other way round
        // the loop would read freed memory.
        for (size_t i = 0; i < outputs; ++i) UA_Variant_clear(&output[i]);
        std::free(output);
        return status;
    }
    // The whole rule travels as one input, an array of UInt32. Its length is not checked here, so
    // a test can send a rule that is too short.
    UA_StatusCode AddTimeRule(const std::vector<uint32_t>& args, int* reply = nullptr) {
        UA_Variant input{};
        UA_Variant_setArrayCopy(&input, args.data(), args.size(), &UA_TYPES[6]);
        const UA_StatusCode status = CallRules(60007, &input, 1, reply);
        UA_Variant_clear(&input);
        return status;
    }
    // Int32 instead of UInt32, since thresholds and offsets may be negative.
    UA_StatusCode AddLuxRule(const std::vector<int32_t>& args, int* reply = nullptr) {
        UA_Variant input{};
        UA_Variant_setArrayCopy(&input, args.data(), args.size(), &UA_TYPES[5]);
        const UA_StatusCode status = CallRules(60006, &input, 1, reply);
        UA_Variant_clear(&input);
        return status;
    }
    UA_StatusCode RemoveRule(uint32_t id, int* reply = nullptr) {
        UA_Variant input{};
        UA_Variant_setScalarCopy(&input, &id, &UA_TYPES[6]);
        const UA_StatusCode status = CallRules(60005, &input, 1, reply);
        UA_Variant_clear(&input);
        return status;
    }
    UA_StatusCode RemoveAll(int* reply = nullptr) { return CallRules(60004, nullptr, 0, reply); }

    // A time rule of 12 arguments on the digital output.
    static std::vector<uint32_t> TimeArgs(uint32_t id, uint32_t start, uint32_t end, uint32_t output = kDo,
                                          uint32_t level = 0) {
        // Start and end are seconds of the day: 79200 and 21600 mean 22:00 to 06:00, across
        // midnight. Elements 6 to 9 can name a special day and stay 0 here.
        return {id, output, 0, start, end, level, 0, 0, 0, 0, 0, 0};
    }
    static std::vector<int32_t> LuxArgs(int32_t id, int32_t low, int32_t high, int32_t sunsetOffset = 0,
                                        int32_t sunriseOffset = 0) {
        // 13 elements: the input's id at index 2 moves the thresholds to 4 and 5 and the offsets
        // to 6 and 7.
        return {id, static_cast<int32_t>(kDo), static_cast<int32_t>(kLux), 0, low, high, sunsetOffset, sunriseOffset,
                0, 0, 0, 0, 0};
    }

    // Read from disk at each call; a file that can't be opened gives an empty string.
    std::string RulesFile() {
        std::ifstream in(Context().GetRulesPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Null when the rule is of another type than T, so ASSERT_TRUE on the result also checks which
    // kind was created.
    template <class T>
    std::shared_ptr<T> Rule(uint32_t id) {
        return std::dynamic_pointer_cast<T>(Context().GetRuleContext(id));
    }

    // What the output's chain received: {value, flags}.
    std::vector<std::pair<double, uint32_t>> Sent(uint32_t id) {
        std::vector<std::pair<double, uint32_t>> out;
        auto* sink = dynamic_cast<SinkFilter*>(Context().GetOutputNodes().at(id)->GetFilter());
        // An empty list can therefore also mean that the output's filter is no SinkFilter.
        if (sink == nullptr) return out;
        for (const auto& e : sink->Events()) out.emplace_back(e->GetDouble(), e->GetBits().Word());
        return out;
    }
    // The output's answer to its command, then one look of the commands.
    void Answer(const std::string& buffer, bool positive) {
        f.Buffer(buffer).Push(Gateway::Value::MakeDigitalInputEvent(
            1,
            Gateway::Value::Bitmask::Response | Gateway::Value::Bitmask::Execution_Finished |
                (positive ? 0u : static_cast<uint32_t>(Gateway::Value::Bitmask::Negative_Response)),
            {}));
        Context().commands.Poll();
    }
    // The time stands still until the next call. It is captured by value because the clock
    // function outlives this call.
    static void At(const boost::posix_time::ptime& utc) {
        protocol::SetClock([utc] { return utc; });
    }

    uint16_t port = FreePortNumber();
    ServerFixture f;
};

}  // namespace lumox::test::opcua
