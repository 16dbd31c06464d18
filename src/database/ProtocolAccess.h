#pragma once
// The object container of a protocol over its five object classes.
#include "database/Access.h"
#include "database/DataEventBufferInterface.h"
#include "database/DatabaseErrors.h"
#include "database/InputObject.h"
#include "database/ObjectSetupXml.h"
#include "database/OutputObject.h"
#include "xmlconfig/Convert.h"
#include "xmlconfig/ObjectSide.h"
#include "xmlconfig/XMLNodeExt.h"

#include <ctime>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace Gateway::Database {

// DI, DO, AI, AO and CN are the protocol's object classes; each is constructed from
// (const ObjectSetup&, const ObjectLinks&).
template <class DI, class DO, class AI, class AO, class CN>
class ProtocolAccess : public Access {
public:
    ProtocolAccess(ObjectLocator* locator, Value::LatestValues& mainValues, Value::LatestValues& outputValues)
        : Access(locator, mainValues, outputValues) {
        ResetCursors();
    }

    ~ProtocolAccess() override {
        DeleteAll(mCN);
        DeleteAll(mAO);
        DeleteAll(mDO);
        DeleteAll(mAI);
        DeleteAll(mDI);
    }

    // Creates one object per "Object" child of the node's "Objects" by its "type": 1001 DI,
    // 1002 AI, 1003 CN, 1004 DO, 1005 AO, 1006 a DI without value holder and chain (kept with
    // the digital inputs, not added to `all`); any other type raises std::runtime_error
    // "unknown object type". Every "Buffer" child gets nullCounter="1" unless the protocol's
    // type is "OPC UA". Indexes are the positions within each kind; cursors end at the lists' ends.
    void RegisterAccess(const XmlConfig::XMLNodeExt& node, const LoggerPtr& setupLogger, const LoggerPtr& dbLogger,
                        const boost::local_time::time_zone_ptr& timeZone, std::vector<DbObject*>& all,
                        const std::shared_ptr<Gw::TaskIo>& tasks, bool ioaBufferInRam = false,
                        bool aiCnToMemory = true) {
        const XmlConfig::XMLNodeExt type = node.GetChild("Protocol").GetChild("Type");
        const std::string protocolType = Trimmed(type.GetText());
        const bool master =
            XmlConfig::IsTrue(type.GetAttribute("isMaster")) || XmlConfig::IsTrue(node.GetChild("Protocol").GetAttribute("isMaster"));
        const XmlConfig::XMLNodeExt objects = node.GetChild("Objects");
        const bool markBuffers = protocolType != "OPC UA";
        // What every object of the access shares is filled in once; each object sets its own
        // holder, chains and buffer.
        ObjectLinks links;
        links.setupLogger = setupLogger;
        links.dbLogger = dbLogger ? dbLogger : GetLogger();
        links.eventsLogger = GetEventsLogger();
        links.accessName = GetName();
        links.timeZone = timeZone;
        int index = 0;
        for (XmlConfig::XMLNodeExt element = objects.GetChild("Object", &index); !element.isEmpty();
             element = objects.GetChild("Object", &index)) {
            const Object::ObjectTypes code = Object::TypeFromString(Trimmed(element.GetAttribute("type")));
            if (code == Object::Unknown) {
                throw std::runtime_error("unknown object type");
            }
            if (markBuffers) {
                int bufferIndex = 0;
                for (XmlConfig::XMLNodeExt buffer = element.GetChild("Buffer", &bufferIndex); !buffer.isEmpty();
                     buffer = element.GetChild("Buffer", &bufferIndex)) {
                    buffer.SetAttribute("nullCounter", "1");
                }
            }
            const ObjectSetup setup = ReadObjectSetup(element);
            links.holder = nullptr;
            links.chain = nullptr;
            links.responseChain = nullptr;
            if (code != Object::TX_ST) {
                links.holder =
                    RegisterValue(element, setupLogger, XmlConfig::IsMasterSideObject(master, protocolType, element));
                links.chain = RegisterFilter(element, setupLogger, tasks);
            }
            links.buffer = RegisterBuffer(element, ioaBufferInRam, aiCnToMemory);
            if (code == Object::DO || code == Object::AO) {
                links.responseChain = RegisterResponseFilter(element, setupLogger, tasks);
            }
            DbObject* object = nullptr;
            switch (code) {
            case Object::DI:
            case Object::TX_ST: object = Append(mDI, setup, links); break;
            case Object::AI: object = Append(mAI, setup, links); break;
            case Object::CN: object = Append(mCN, setup, links); break;
            case Object::DO: object = Append(mDO, setup, links); break;
            case Object::AO: object = Append(mAO, setup, links); break;
            default: break;
            }
            if (code != Object::TX_ST) {
                all.push_back(object);
            }
        }
        ResetCursors();
    }

    void RegisterObjects(const XmlConfig::XMLNodeExt& node, const LoggerPtr& setupLogger,
                         const boost::local_time::time_zone_ptr& timeZone, const std::shared_ptr<Gw::TaskIo>& tasks,
                         std::vector<DbObject*>& all) override {
        RegisterAccess(node, setupLogger, GetLogger(), timeZone, all, tasks, ioaBufferInRam_, aiCnToMemory_);
    }
    // The buffer placement used by RegisterObjects.
    void SetBufferPlacement(bool ioaBufferInRam, bool aiCnToMemory) {
        ioaBufferInRam_ = ioaBufferInRam;
        aiCnToMemory_ = aiCnToMemory;
    }

    std::vector<DbObject*> GetObjects() const override {
        std::vector<DbObject*> objects;
        objects.insert(objects.end(), mDI.begin(), mDI.end());
        objects.insert(objects.end(), mAI.begin(), mAI.end());
        objects.insert(objects.end(), mCN.begin(), mCN.end());
        objects.insert(objects.end(), mDO.begin(), mDO.end());
        objects.insert(objects.end(), mAO.begin(), mAO.end());
        return objects;
    }

    const std::vector<DI*>& GetDigitalInputs() const { return mDI; }
    const std::vector<AI*>& GetAnalogInputs() const { return mAI; }
    const std::vector<CN*>& GetCounters() const { return mCN; }
    const std::vector<DO*>& GetDigitalOutputs() const { return mDO; }
    const std::vector<AO*>& GetAnalogOutputs() const { return mAO; }

    // Lookups; ObjectNotFound ("Object not found") when nothing matches.
    DbObject* FindInputObjectById(const std::string& id) const {
        if (DbObject* found = FindIn(mDI, id)) return found;
        if (DbObject* found = FindIn(mAI, id)) return found;
        if (DbObject* found = FindIn(mCN, id)) return found;
        throw ObjectNotFound();
    }
    DbObject* FindOutputObjectById(const std::string& id) const {
        if (DbObject* found = FindIn(mDO, id)) return found;
        if (DbObject* found = FindIn(mAO, id)) return found;
        throw ObjectNotFound();
    }
    // The object of that index. Objects are mostly asked for in their list's order (an
    // interrogation walks its table, an outstation sends its points by address), so the search
    // begins where this thread found the last one in the same list: a walk costs one step per
    // object instead of one scan.
    template <class T>
    static T* FindByIndex(const std::vector<T*>& list, uint32_t index) {
        thread_local const void* lastList = nullptr;
        thread_local std::size_t lastAt = 0;
        const std::size_t size = list.size();
        const std::size_t start = lastList == &list && lastAt < size ? lastAt : 0;
        for (std::size_t step = 0; step < size; ++step) {
            const std::size_t at = start + step < size ? start + step : start + step - size;
            if (list[at]->GetIndex() == index) {
                lastList = &list;
                lastAt = at;
                return list[at];
            }
        }
        throw ObjectNotFound();
    }

    // Delivery cursors, moved only by the owning protocol.
    typename std::vector<DI*>::const_iterator mDiCursor;
    typename std::vector<AI*>::const_iterator mAiCursor;
    typename std::vector<CN*>::const_iterator mCnCursor;
    typename std::vector<DO*>::const_iterator mDoCursor;
    typename std::vector<AO*>::const_iterator mAoCursor;

    void ResetCursors() {
        mDiCursor = mDI.end();
        mAiCursor = mAI.end();
        mCnCursor = mCN.end();
        mDoCursor = mDO.end();
        mAoCursor = mAO.end();
    }

    // Writes the input objects' buffers, resuming where the last call stopped; stops after
    // maxEntries buffers or 100000 clock ticks. True when every buffer was done.
    bool Serialize(uint32_t maxEntries) {
        const std::clock_t start = std::clock();
        uint32_t count = 0;
        for (; serializeList_ < 3; ++serializeList_, serializePos_ = 0) {
            const std::vector<DbObject*> list = InputList(serializeList_);
            for (; serializePos_ < list.size(); ++serializePos_) {
                if (count >= maxEntries || std::clock() - start > 100000) {
                    return false;
                }
                if (DataEventBufferInterface* buffer = list[serializePos_]->GetBuffer()) {
                    std::lock_guard<std::mutex> lock(buffer->GetMutex());
                    buffer->Serialize(false);
                }
                ++count;
            }
        }
        serializeList_ = 0;
        serializePos_ = 0;
        return true;
    }

    void PrintOn(std::ostream& os) const override {
        PrintList(os, "DI container:", mDI);
        PrintList(os, "AI container:", mAI);
        PrintList(os, "CI container:", mCN);
        PrintList(os, "DO container:", mDO);
        PrintList(os, "AO container:", mAO);
    }

protected:
    std::vector<DI*> mDI;
    std::vector<AI*> mAI;
    std::vector<CN*> mCN;
    std::vector<DO*> mDO;
    std::vector<AO*> mAO;

private:
    template <class T>
    static T* Append(std::vector<T*>& list, const ObjectSetup& setup, const ObjectLinks& links) {
        auto object = std::make_unique<T>(setup, links);
        object->SetIndex(static_cast<uint32_t>(list.size()));
        list.push_back(object.get());
        return object.release();
    }
    template <class T>
    static void DeleteAll(std::vector<T*>& list) {
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            delete *it;
        }
        list.clear();
    }
    template <class T>
    static DbObject* FindIn(const std::vector<T*>& list, const std::string& id) {
        for (T* object : list) {
            if (object->GetId() == id) {
                return object;
            }
        }
        return nullptr;
    }
    template <class T>
    static void PrintList(std::ostream& os, const char* heading, const std::vector<T*>& list) {
        os << heading << "\n";
        for (T* object : list) {
            object->Dump(os);
            os << "\n";
        }
    }
    std::vector<DbObject*> InputList(unsigned which) const {
        if (which == 0) return std::vector<DbObject*>(mDI.begin(), mDI.end());
        if (which == 1) return std::vector<DbObject*>(mAI.begin(), mAI.end());
        return std::vector<DbObject*>(mCN.begin(), mCN.end());
    }

    bool ioaBufferInRam_ = false;
    bool aiCnToMemory_ = true;
    unsigned serializeList_ = 0;
    std::size_t serializePos_ = 0;
};

// The access of objects that belong to no protocol: the base object classes.
using GatewayAccess = ProtocolAccess<DigitalInputObject, DigitalOutputObject, AnalogInputObject, AnalogOutputObject,
                                     CounterInputObject>;

}  // namespace Gateway::Database
