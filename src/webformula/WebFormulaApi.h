#pragma once
// The web formula editor's websocket API (messages of type "formula"): lists, saves, deletes
// and checks the formulas of the sidecar file and offers the editor's catalogues of channels,
// control outputs, inputs and operations from the running setup. Saved and deleted formulas
// take effect at the next start. Not thread-safe: one request at a time.
#include "webformula/WebFormulaSidecar.h"
#include "xmlconfig/XMLNodeExt.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Gateway {

// What the catalogue of inputs reads from one setup Object.
struct SetupObjectInfo {
    std::string id;
    std::string valueId;
    std::string type;
    std::string subType;
    int ioaAddress = 0;
    std::string comment;
    std::string origin;
};

std::string readObjectType(const XmlConfig::XMLNodeExt& object);
int readIoaAddress(const XmlConfig::XMLNodeExt& object);
bool readSetupObjectInfo(const XmlConfig::XMLNodeExt& object, const std::string& origin, SetupObjectInfo& info);

// A DO or AO object with an id, of a device that has a Protocol: what controls may reach.
struct OutputObject {
    XmlConfig::XMLNodeExt channel;
    XmlConfig::XMLNodeExt protocol;
    XmlConfig::XMLNodeExt object;
    std::string type;
    std::string id;
    std::string statusRef;  // the ref of the Protocol's Status, empty when none
    std::string refFilter;  // the ref of the object's first Filter when its class is "Ref"
};
// Calls visit for each, channel by channel, device by device, in setup order.
void forEachOutputObject(const std::vector<XmlConfig::XMLNodeExt>& channels,
                         const std::function<void(const OutputObject&)>& visit);

class WebFormulaApi {
public:
    // Binds the API to the sidecar (not owned) and the running setup; formulaObjects are the
    // Objects whose formulas a new formula may read besides the setup's objects.
    void init(WebFormulaSidecar* sidecar, const XmlConfig::XMLNodeExt& setupNode,
              std::vector<XmlConfig::XMLNodeExt> channels, int maxFormulas,
              std::vector<XmlConfig::XMLNodeExt> formulaObjects = {});
    bool isBound() const { return sidecar_ != nullptr; }

    // Answers one request; exceptions of the operations it calls leave it.
    nlohmann::json handle(const nlohmann::json& request);

    // Rewrites "controlOutput" of the record into the object form the sidecar stores; "" when
    // the record may go on, else what is wrong.
    std::string resolveControlOutput(nlohmann::json& record) const;

    static nlohmann::json okReply(const std::string& topic);
    static nlohmann::json errorReply(const std::string& topic, const std::string& message);
    // errorReply with "errors" [{"code": FieldInvalid, "message"}]: a field of the request the
    // formula cannot take (a number outside its range).
    static nlohmann::json fieldRefusal(const std::string& topic, const std::string& message);

    nlohmann::json handleList() const;
    nlohmann::json handleSave(const nlohmann::json& spec);
    nlohmann::json handleDelete(int seq);
    nlohmann::json handleValidate(const nlohmann::json& spec) const;
    nlohmann::json handleAvailableChannels() const;
    nlohmann::json handleAvailableControlOutputs() const;
    nlohmann::json handleAvailableInputs() const;
    nlohmann::json handleAvailableOperations() const;

private:
    WebFormulaSidecar* sidecar_ = nullptr;
    XmlConfig::XMLNodeExt setupNode_;
    std::vector<XmlConfig::XMLNodeExt> channels_;
    std::vector<XmlConfig::XMLNodeExt> formulaObjects_;
    int maxFormulas_ = 0;
    std::unordered_map<std::string, std::string> statusRefByObject_;
    std::unordered_map<std::string, std::string> refFilterByObject_;
};

}  // namespace Gateway
