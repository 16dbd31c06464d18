#pragma once
// The choice between the memory and the SQLite event buffer for an object's "Buffer" element.
#include "database/DataEventBufferInterface.h"

#include <memory>
#include <string>

namespace XmlConfig {
class XMLNodeExt;
}

namespace Gateway::Database {

// Analog and counter objects ("AI", "CN") get a memory buffer when aiCnToMemory is set; other
// objects, and those when it is not, get a memory buffer when ioaBufferInRam is set and a
// SQLite buffer otherwise. The id is the buffer's (already in the element).
std::unique_ptr<DataEventBufferInterface> CreateEventBuffer(const std::string& id,
                                                            const XmlConfig::XMLNodeExt& bufferElement,
                                                            const std::string& objectType, bool ioaBufferInRam,
                                                            bool aiCnToMemory);

}  // namespace Gateway::Database
