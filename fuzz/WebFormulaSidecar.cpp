// The web formula sidecar file as it is found on disk: loaded (a file that does not parse is set
// aside and replaced), listed as the editor's records, compiled and injected into a small setup,
// and written back.
#include "FuzzSupport.h"

#include "webformula/WebFormulaSidecar.h"

#include <filesystem>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static lumox::fuzz::InputFile file("formula-sidecar.xml");
    static const XmlConfig::XMLNodeExt setup(R"(<Device><Objects>
        <Object id="AI_1"><Filter class="UpdateValue"><Filter class="AddToBuffer"/></Filter></Object></Objects>
      <Channel id="chan_4"><Device><Protocol><Type isMaster="false"/></Protocol><Objects/></Device></Channel></Device>)");
    const std::string path = file.Write(data, size);
    Gateway::WebFormulaSidecar sidecar(path);
    if (!sidecar.load()) return 0;
    try {
        sidecar.listFormulas();
    } catch (const std::invalid_argument&) {  // a constant that is no number
    } catch (const std::out_of_range&) {
    }
    auto records = sidecar.compileAll();
    XmlConfig::XMLNodeExt device(setup.deepCopy());
    XmlConfig::XMLNodeExt formulaObjects("<Objects/>");
    std::vector<XmlConfig::XMLNodeExt> channels{device.GetChild("Channel")};
    Gateway::WebFormulaSidecar::injectCompiledFormulas(records, device, formulaObjects, channels);
    sidecar.flush();
    // what a file that did not parse left beside it
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        if (entry.path().filename().string().rfind(std::filesystem::path(path).filename().string() + ".bad-", 0) == 0)
            std::filesystem::remove(entry.path());
    return 0;
}
