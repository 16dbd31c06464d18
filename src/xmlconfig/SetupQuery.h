#pragma once
// Questions answered about a parsed XML setup by walking it with callbacks. Every walk visits
// the children of one name, calls a callback on each and returns the concatenated texts.
#include "xmlconfig/XMLNodeExt.h"

#include <functional>
#include <string>

namespace XmlConfig {

using NodeFn = std::function<std::string(XMLNodeExt&)>;

std::string forEachChild(XMLNodeExt& node, std::string childName, NodeFn fn);
std::string forEachExpression(XMLNodeExt& node, NodeFn fn);
std::string forEachFilter(XMLNodeExt& node, NodeFn fn);
std::string forEachBuffer(XMLNodeExt& node, NodeFn fn);
std::string forEachObject(XMLNodeExt& node, NodeFn fn);

// Ids of the channels with a port carrying "priSecId"; channelOut refers to the last one.
std::string getChannelWithPriSecIdPort(XMLNodeExt& devices, XMLNodeExt& channelOut);
// Ids of the channels whose protocol type is "OPC UA"; channelOut refers to the last one.
std::string getChannelOpcUa(XMLNodeExt& devices, XMLNodeExt& channelOut);
// Sets "sync" to "1" on the <Buffer> of every digital input object below node.
void addSyncAttrToBuffers(XMLNodeExt& node);
// The same for every input object (digital, analog, counter): the buffers a redundant pair
// mirrors to the partner.
void addSyncAttrToInputBuffers(XMLNodeExt& node);
// Sets the OPC UA "InUse" text to "false" for every object whose comment contains commentPart.
void objInUseOff(XMLNodeExt& node, std::string commentPart);
// True for the channel of the internal I/O board.
bool IsVxqIoChannel(const XMLNodeExt& channel);

// ---- buffer and object lookups ----
std::string forEachFoBufId(XMLNodeExt& node);
std::string getExBufId(XMLNodeExt& expression);
std::string forEachFoEx(XMLNodeExt& node, NodeFn fn);
std::string forEachFoExBufId(XMLNodeExt& node);
std::string getFiBufId(XMLNodeExt& filter);
std::string forEachFoFi(XMLNodeExt& node, NodeFn fn);
std::string forEachObjFi(XMLNodeExt& node, NodeFn fn);
std::string forEachFoFiBufId(XMLNodeExt& node);
std::string forEachObjFiBufId(XMLNodeExt& node);
std::string forEachFoIdFi(XMLNodeExt& node, std::string id, NodeFn fn);
std::string forEachObjIdFi(XMLNodeExt& node, std::string id, NodeFn fn);
std::string forEachFoIdFiBufId(XMLNodeExt& node, std::string id);
std::string forEachObjIdFiBufId(XMLNodeExt& node, std::string id);
std::string forEachChanCliDevObj(XMLNodeExt& node, NodeFn fn);
std::string forEachChanCliDevObjGetBufIdFromObjFi(XMLNodeExt& node);
std::string forEachChanCliDevObjGetBufIdFromObjIdObjFi(XMLNodeExt& node, std::string id);
std::string forEachChanlDevSrv(XMLNodeExt& node, NodeFn fn);
std::string objInfoByBufId(XMLNodeExt& object, std::string bufferId);
std::string objInfoByAddr(XMLNodeExt& object, std::string address);
std::string forEachChanlDevSrvObjForEachObjBufIdObjInfo(XMLNodeExt& node, std::string bufferId);
std::string forEachChanlDevSrvObjForEachObjAddrObjInfo(XMLNodeExt& node, std::string address);

// Names the setup query tool uses for the same walks.
inline std::string forEachObjGetBufIdFromObjIdObjFi(XMLNodeExt& node, std::string id) {
    return forEachObjIdFiBufId(node, std::move(id));
}
inline std::string forEachFoGetBufIdFromFoIdFoFi(XMLNodeExt& node, std::string id) {
    return forEachFoIdFiBufId(node, std::move(id));
}

}  // namespace XmlConfig
