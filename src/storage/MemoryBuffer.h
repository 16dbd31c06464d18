#pragma once
// The event buffer that lives in memory only: a bounded queue ("Depth", 10 by default).
#include "storage/EventBufferBase.h"

namespace Gateway::Database {

class MemoryBuffer : public EventBufferBase {
public:
    static constexpr uint32_t kDefaultDepth = 10;

    explicit MemoryBuffer(const XmlConfig::XMLNodeExt& node);

    void Push(const boost::shared_ptr<Value::EventInterface>& event) override;
    std::size_t GetQueueSize() const override { return queue_.size(); }
    EntryPtr Back() override { return queue_.back(); }
    EntryPtr Front() override { return queue_.front(); }
    iterator EraseById(uint64_t sequence) override;
    EntryPtr PopFront() override;
    bool IsEmpty() override { return queue_.empty(); }
    void Clear() override { queue_.clear(); }
    void Serialize(bool) override {}
    iterator Begin() override { return queue_.begin(); }
    iterator End() override { return queue_.end(); }
    std::size_t GetPendingCount() const override { return 0; }
    void PushWithId(const boost::shared_ptr<Value::EventInterface>& event, uint64_t eventId) override;

    uint32_t GetDepth() const { return depth_; }

protected:
    Window& ReadableWindow() override { return queue_; }
    // A received "Push" keeps the depth as Push does: the oldest event makes room.
    void AppendReceived(const EntryPtr& entry) override;

private:
    void ReadSetup();

    Window queue_;
    uint32_t depth_ = kDefaultDepth;
};

}  // namespace Gateway::Database
