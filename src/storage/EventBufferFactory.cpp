/*
 * Picks the class that holds an object's events from its type name and two flags; the buffer
 * element plays no part in the choice and only goes on to the chosen constructor.
 */
#include "storage/EventBufferFactory.h"

#include "database/ObjectTypes.h"
#include "storage/DataEventBufferSqlite.h"
#include "storage/MemoryBuffer.h"

namespace Gateway::Database {

std::unique_ptr<DataEventBufferInterface> CreateEventBuffer(const std::string& id,
                                                            const XmlConfig::XMLNodeExt& bufferElement,
                                                            const std::string& objectType, bool ioaBufferInRam,
                                                            bool aiCnToMemory) {
    (void)id;
    const int type = Object::TypeFromString(objectType);
    const bool analogOrCounter = type == Object::AI || type == Object::CN;
    // The flags add up: an "AI" object with aiCnToMemory false still gets memory when
    // ioaBufferInRam is true.
    if ((analogOrCounter && aiCnToMemory) || ioaBufferInRam) {
        return std::make_unique<MemoryBuffer>(bufferElement);
    }
    return std::make_unique<DataEventBufferSqlite>(bufferElement);
}

}  // namespace Gateway::Database
