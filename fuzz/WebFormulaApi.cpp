// A websocket "formula" message as the editor sends it, answered by the web formula API over a
// small setup and a fresh sidecar file. An exception leaving the API is what the web server
// logs as "on message threw"; anything else must not happen.
#include "FuzzSupport.h"

#include "webformula/WebFormulaApi.h"

#include <nlohmann/json.hpp>

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static lumox::fuzz::InputFile file("formula-api-sidecar.xml");
    static const XmlConfig::XMLNodeExt setup(R"(<Device><Objects><Object type="AI" id="AI_1" oldId="3"><MxValue id="AI_1_value"/></Object>
        <Object type="DI" id="DI_1"><MxValue id="DI_1_value"/></Object></Objects>
      <Channel id="chan_1"><Device><Protocol isMaster="1"><Status ref="DI_1"/></Protocol>
        <Objects><Object type="DO" id="DO_1"/><Object type="AO" id="AO_1"><Filter class="Ref" ref="R"/></Object></Objects></Device></Channel>
      <Channel id="chan_4"><Device><Protocol><Type isMaster="false">WebServer</Type></Protocol>
        <Objects><Object type="AI" id="AI_4_1"><Address>7</Address><MxValue ref="AI_wf1_value"/></Object></Objects></Device></Channel></Device>)");
    const nlohmann::json request = nlohmann::json::parse(lumox::fuzz::Text(data, size), nullptr, false);
    if (request.is_discarded()) return 0;
    static const uint8_t empty[] = "<WebFormulas version=\"2\" nextSeq=\"1\"/>";
    Gateway::WebFormulaSidecar sidecar(file.Write(empty, sizeof empty - 1));
    sidecar.load();
    Gateway::WebFormulaApi api;
    api.init(&sidecar, setup, {setup.GetChild("Channel", 0), setup.GetChild("Channel", 1)}, 100);
    try {
        api.handle(request);
        api.handle({{"topic", "list"}});
    } catch (const std::exception&) {
    }
    return 0;
}
