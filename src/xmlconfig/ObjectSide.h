#pragma once
// The side of an object of a protocol's object set: read from and commanded at the protocol's
// peer (master side), or served to it.
#include <string>

#include "xmlconfig/XMLNodeExt.h"

namespace XmlConfig {

// Whether the objects of a protocol of that type (the text of its <Type>) may stand on either
// side: a balanced IEC 60870-5-101 protocol ("IEC101B") is controlling and controlled station of
// its line at once.
bool HasObjectsOfBothSides(const std::string& protocolType);
// Whether an object of a protocol's object set is on the master side: its values come from the
// protocol's peer and its commands go to the peer; otherwise it is served to the peer. An object
// stands on its protocol's side (protocolMaster); in a protocol with objects of both sides an
// "isMaster" attribute of the object itself names its side.
bool IsMasterSideObject(bool protocolMaster, const std::string& protocolType, const XMLNodeExt& object);

}  // namespace XmlConfig
