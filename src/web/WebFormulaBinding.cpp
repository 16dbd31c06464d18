// The web formula editor's API bound to the web server: at every start of the web server the
// sidecar file is loaded anew and the "formula" messages are answered from it and the setup.
#include "web/WebServer.h"

#include "protocol/GatewayIface.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "setup/SetupIface.h"
#include "xmlconfig/SetupNode.h"
#include "web/WebServerServices.h"
#include "webformula/WebFormulaApi.h"

#include <log4cxx/logger.h>

#include <memory>
#include <sstream>

namespace {

// One editor API for the program; a later start of the web server binds it anew.
std::unique_ptr<Gateway::WebFormulaSidecar>& FormulaSidecar() {
    static std::unique_ptr<Gateway::WebFormulaSidecar> sidecar;
    return sidecar;
}

Gateway::WebFormulaApi& FormulaApi() {
    static Gateway::WebFormulaApi api;
    return api;
}

// The Objects of the gateway's formula channel (setup formulas and the web formulas injected
// at start), which formulas may read too.
std::vector<XmlConfig::XMLNodeExt> FormulaObjects() {
    if (!Gateway::ObjectLocator::Contains("formulachannel")) return {};
    auto* channel = Gateway::ObjectLocator::GetChecked<XmlConfig::XMLNodeExt>("formulachannel");
    return {channel->GetChild("Device").GetChild("Objects")};
}

}  // namespace

void WebServer::StartFormulaSidecar() {
    try {
        const auto path = Gateway::System::Settings::Instance().GetPath("formula.sidecar.path");
        auto sidecar = std::make_unique<Gateway::WebFormulaSidecar>(path);
        sidecar->load();
        GatewayIface* gateway = GetGateway();
        SetupIface* setup = gateway != nullptr ? gateway->GetSetup() : nullptr;
        if (setup == nullptr) throw std::runtime_error("no setup");
        XmlConfig::XMLNodeExt setupNode(setup->GetSetupNode());
        std::vector<XmlConfig::XMLNodeExt> channels;
        for (int i = 0, n = setupNode.nChildNode("Channel"); i < n; ++i) channels.push_back(setupNode.GetChild("Channel", i));
        FormulaApi().init(sidecar.get(), setupNode, std::move(channels), 100, FormulaObjects());
        FormulaSidecar() = std::move(sidecar);
        services_->formulaApi = [](const nlohmann::json& request) { return FormulaApi().handle(request); };
        std::ostringstream quoted;
        quoted << path;
        LOG4CXX_INFO(GetLogger(), "Formula sidecar API ready (" << quoted.str() << ")");
    } catch (const std::exception& e) {
        LOG4CXX_WARN(GetLogger(), "Formula sidecar init failed: " << e.what());
    }
}
