// The web formula editor's "validate" and "available-inputs" on a generated setup of 5000
// objects (1000 gateway objects, four master channels of 900 and a web server channel of 400
// mirrors) with 100 stored formulas, beside parsing that setup alone, the least any request
// that walks the setup costs.
#include "support/TempDir.h"
#include "webformula/WebFormulaApi.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

// Builds the setup as XML text, parses it once into a shared Unit and times requests made to its
// WebFormulaApi. The Unit constructor loads the sidecar, gives it to the API with the device and
// its channels, and then saves 100 formulas through the same handle call that the benchmarks use.
// TheUnit is made on first use, outside the timed loops.
std::string Object(const std::string& type, const std::string& id, int address) {
    return "<Object type=\"" + type + "\" id=\"" + id + "\" comment=\"point " + id + "\"><Address>" + std::to_string(address) +
           "</Address><MxValue id=\"" + id + "_value\"><Value>0</Value></MxValue><SubType>Float</SubType>"
           "<Filter class=\"UpdateValue\"><Target ref=\"" + id + "_value\"/><Filter class=\"AddToBuffer\"/></Filter></Object>";
}

// The counts add up to 1000 + 4 * 900 + 400 = 5000 objects. Spec names some of their ids, so the
// counts and id patterns must change together with it.
std::string SetupText() {
    std::string text = "<Device id=\"RTU\"><Objects>";
    // The id prefix does not follow the type: every fourth object is a DI, yet all are named AI_g,
    // so object 4 is a DI called AI_g4.
    for (int i = 0; i < 1000; ++i) text += Object(i % 4 == 0 ? "DI" : "AI", "AI_g" + std::to_string(i), i);
    text += "</Objects>";
    for (int c = 0; c < 4; ++c) {
        text += "<Channel id=\"chan_" + std::to_string(c) + "\"><Device><Protocol><Type isMaster=\"1\">ModBus TCP</Type>"
                "<Status ref=\"DI_s" + std::to_string(c) + "\"/></Protocol><Objects>";
        for (int i = 0; i < 900; ++i) text += Object(i % 10 == 0 ? "DO" : "AI", "AI_" + std::to_string(c) + "_" + std::to_string(i), i);
        text += "</Objects></Device></Channel>";
    }
    text += "<Channel id=\"chan_9\"><Device><Protocol><Type isMaster=\"0\">WebServer</Type></Protocol><Objects>";
    // Each mirror refers to the value of a gateway object instead of holding one. Addresses 10000
    // to 10399 stay clear of the formulas' addresses, which start at 20000.
    for (int i = 0; i < 400; ++i)
        text += "<Object type=\"AI\" id=\"AI_9_" + std::to_string(i) + "\"><Address>" + std::to_string(10000 + i) +
                "</Address><MxValue ref=\"AI_g" + std::to_string(i) + "_value\"/></Object>";
    return text + "</Objects></Device></Channel></Device>";
}

// Member order matters: device is parsed from text, so text comes first, and api is declared after
// sidecar, whose raw pointer it is given, so it is destroyed first.
struct Unit {
    lumox::test::TempDir dir;
    std::string text = SetupText();
    XmlConfig::XMLNodeExt device{text.c_str()};
    std::vector<XmlConfig::XMLNodeExt> channels;
    std::unique_ptr<Gateway::WebFormulaSidecar> sidecar;
    Gateway::WebFormulaApi api;
    Unit() {
        for (int i = 0, n = device.nChildNode("Channel"); i < n; ++i) channels.push_back(device.GetChild("Channel", i));
        sidecar = std::make_unique<Gateway::WebFormulaSidecar>(dir / "formula-sidecar.xml");
        sidecar->load();
        api.init(sidecar.get(), device, channels, 0);
        for (int i = 0; i < 100; ++i) {
            // Each formula gets its own address, 20000 to 20099. A refused save throws, so no
            // benchmark runs with fewer than 100 stored.
            nlohmann::json reply = api.handle(Request(20000 + i));
            if (reply["status"] != "ok") throw std::runtime_error(reply.dump());
        }
    }
    // The expression is AI_g<n> + AI_2_899 * 2, with n = address % 1000 to stay within the gateway
    // objects: 20007 uses AI_g7. AI_2_899 is the last object of the third master channel.
    static nlohmann::json Spec(int address) {
        return {{"type", "AI"}, {"subType", "Float"}, {"ioaAddress", address}, {"targetChannels", {"chan_9"}},
                {"expression", {{"op", "add"}, {"args", {{{"ref", "AI_g" + std::to_string(address % 1000)}},
                                                         {{"op", "mul"}, {"args", {{{"ref", "AI_2_899"}}, {{"const", 2}}}}}}}}}};
    }
    static nlohmann::json Request(int address, const char* topic = "save") {
        return {{"type", "formula"}, {"topic", topic}, {"spec", Spec(address)}};
    }
};

Unit& TheUnit() {
    static Unit unit;
    return unit;
}

void BM_ParseSetup(benchmark::State& state) {
    const std::string& text = TheUnit().text;
    for (auto _ : state) {
        XmlConfig::XMLNodeExt parsed(text.c_str());
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_Validate(benchmark::State& state) {
    Unit& unit = TheUnit();
    // Address 30000 is used by neither a mirror nor a stored formula, so the spec does not clash
    // with them.
    const nlohmann::json request = Unit::Request(30000, "validate");
    for (auto _ : state) {
        nlohmann::json reply = unit.api.handle(request);
        // A reply without "valid" yields null here, which also differs from true and ends the run
        // with the reply as the message.
        if (reply["valid"] != true) state.SkipWithError(reply.dump().c_str());
        benchmark::DoNotOptimize(reply);
    }
}

void BM_AvailableInputs(benchmark::State& state) {
    Unit& unit = TheUnit();
    const nlohmann::json request = {{"type", "formula"}, {"topic", "available-inputs"}};
    std::size_t inputs = 0;
    for (auto _ : state) {
        nlohmann::json reply = unit.api.handle(request);
        // Taken inside the loop because the reply is gone after each iteration; the counter
        // reports the last one.
        inputs = reply["inputs"].size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["inputs"] = static_cast<double>(inputs);
}

}  // namespace

BENCHMARK(BM_ParseSetup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvailableInputs)->Unit(benchmark::kMillisecond);
