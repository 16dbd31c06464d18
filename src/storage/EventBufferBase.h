#pragma once
// What the memory and the SQLite event buffers share: their id, setup element, counters,
// mirroring to the partner unit ("BUFF_EVT" messages) and the web answer.
#include "database/DataEventBufferInterface.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace Gateway::Database {

// The web server's side of a pending request: reading its tree and handing over the reply.
struct WebRequestHooks {
    std::function<const boost::property_tree::ptree*(const WebRequestPtr&)> requestTree;
    std::function<void(const WebRequestPtr&, const boost::property_tree::ptree&)> reply;
};
void SetWebRequestHooks(WebRequestHooks hooks);

// The answer to a "buffer" request: the request tree with "data" holding one child per entry
// ("seq", "id", "v", "f" when flags are set, "t" when timed); nothing for another request.
std::optional<boost::property_tree::ptree> BuildBufferWebAnswer(const boost::property_tree::ptree& request,
                                                                const DataEventBufferInterface::Window& window,
                                                                const std::string& nodeId);

// The "BUFF_EVT" text of an event: subtype 0 "Push", 1 "Erase", anything else "TYPE" alone.
std::string MakeBufferEventMessage(const std::string& bufferId, const Value::EventInterface* event, uint64_t eventId,
                                   int subtype);

class EventBufferBase : public DataEventBufferInterface {
public:
    explicit EventBufferBase(const XmlConfig::XMLNodeExt& node);
    ~EventBufferBase() override;

    std::string GetId() const override { return id_; }
    std::mutex& GetMutex() override { return mutex_; }
    void SetNode(const XmlConfig::XMLNodeExt& node) override;
    const XmlConfig::XMLNodeExt& GetNode() const override;
    uint64_t GetLastEventId() const override { return eventCounter_; }
    uint64_t GetEventCounter() const override { return eventCounter_; }
    uint32_t GetOverflowCount() const override { return overflowCount_; }
    iterator Erase(const Value::DataAcknowledgement& entry) override { return EraseById(entry.GetSeq()); }
    bool DoWebApi(const WebRequestPtr& request) override;
    std::string ToJsonString(const Value::EventInterface* event, uint64_t eventId, int subtype) const override;
    void SetSyncCallback(SyncCallback callback) override;
    void FromJsonString(const std::string& text) override;
    void FromJson(const nlohmann::json& message) override;

    bool IsSynced() const { return sync_; }
    bool IsMirrored() const override { return sync_; }
    iterator EraseKeepingMirror(uint64_t eventId) override;
    void EraseMirrored(uint64_t eventId) override { SendSyncMessage(nullptr, eventId, 1); }
    // Builds the message and hands it to the sync callback, if any; the caller holds the lock.
    void SendSyncMessage(const Value::EventInterface* event, uint64_t eventId, int subtype);

protected:
    // The entries readers see, for the web answer.
    virtual Window& ReadableWindow() = 0;
    // A received "Push": the entry goes where readers see it at once.
    virtual void AppendReceived(const EntryPtr& entry) = 0;
    virtual void TraceReceived(const char* subtype, uint64_t eventId) { (void)subtype, (void)eventId; }

    // The setup element, held in the buffer itself (thousands of buffers) and reached through
    // -> and * as a handle would be.
    struct NodeSlot {
        XmlConfig::XMLNodeExt node;
        XmlConfig::XMLNodeExt* operator->() { return &node; }
        const XmlConfig::XMLNodeExt* operator->() const { return &node; }
        XmlConfig::XMLNodeExt& operator*() { return node; }
        const XmlConfig::XMLNodeExt& operator*() const { return node; }
    };

    // The small members first: they fill the end of the base part.
    bool sync_ = false;
    // Set while an erase is kept from the partner.
    bool mirrorHeld_ = false;
    uint32_t overflowCount_ = 0;
    NodeSlot node_;
    std::string id_;
    // Boxed: only the buffers of a redundant pair have one, and thousands of buffers do not.
    std::unique_ptr<SyncCallback> syncCallback_;
    std::mutex mutex_;
    uint64_t eventCounter_ = 0;
};

}  // namespace Gateway::Database
