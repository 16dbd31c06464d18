// A web formula as the editor sends it in JSON: checked against a small setup and stored
// formulas, and, whatever the findings, compiled to setup XML (which may only raise errors).
#include "FuzzSupport.h"

#include "webformula/WebFormulaCompiler.h"
#include "webformula/WebFormulaValidator.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static const XmlConfig::XMLNodeExt setup(R"(<Device><Objects><Object id="AI_1" oldId="3"/><Object id="DO_1"/></Objects>
      <Channel id="CH_104_1"><Device><Protocol><Type isMaster="false"/></Protocol>
        <Objects><Object id="AI_1_1"><Address>100</Address><MxValue ref="AI_1_value"/></Object></Objects></Device></Channel>
      <Channel id="CH_101_M"><Device><Protocol isMaster="true"/></Device></Channel></Device>)");
    static const XmlConfig::XMLNodeExt sidecar(
        R"(<WebFormulas><Formula seq="1" ioaAddress="200" targetChannels="CH_104_1,,x"/>
           <Formula seq="2" ioaAddress="201"><TargetChannels><Channel id="CH_104_1"/></TargetChannels></Formula></WebFormulas>)");
    static const std::vector<XmlConfig::XMLNodeExt> channels{setup.GetChild("Channel", 0), setup.GetChild("Channel", 1)};

    const nlohmann::json spec = nlohmann::json::parse(lumox::fuzz::Text(data, size), nullptr, false);
    if (spec.is_discarded()) return 0;
    const auto findings = Gateway::WebFormulaValidator().validate(spec, setup, channels, sidecar, 2, 10);
    Gateway::WebFormulaCompiler compiler;
    try {
        // Unchecked formulas reach the compiler here only; it must fail cleanly on them.
        if (findings.empty()) compiler.compile(spec, 3, Gateway::WebFormulaCompiler::highestOldId(setup, channels) + 1);
        else if (size < 2048) compiler.compile(spec, 3, 1);
    } catch (const nlohmann::json::exception&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
