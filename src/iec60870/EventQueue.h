#pragma once
// The prioritised queue of (event code, record bytes) between an IEC 60870-5 stack and the
// gateway core. InputEvents carries core-to-protocol records, OutputEvents protocol-to-core
// records; the data layers keep further queues of their own.
//
// Order: a record goes behind every queued record at least as urgent as itself (a lower
// priority number is more urgent; codes outside the table have priority 255), and never ahead
// of an older record of the same object and input kind, so a newer value of an input cannot
// overtake an older one. Records of equal priority keep their arrival order.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class CEventQueue {
public:
    class CEvent {
    public:
        CEvent() = default;
        // Copies length bytes (none when data is null).
        CEvent(int32_t code, const uint8_t* data, uint32_t length);
        CEvent(int32_t code, std::vector<uint8_t> bytes) : mEventBuffer(std::move(bytes)), mEventCode(code) {}

        int32_t GetCode() const { return mEventCode; }
        // -1 (nothing copied) when the event is longer than the capacity, else the byte count.
        int32_t GetBuffer(uint8_t* destination, uint32_t capacity) const;
        // The first byte; null for an empty event.
        const uint8_t* GetData() const { return mEventBuffer.empty() ? nullptr : mEventBuffer.data(); }
        uint32_t GetLength() const { return static_cast<uint32_t>(mEventBuffer.size()); }
        const std::vector<uint8_t>& GetBytes() const { return mEventBuffer; }
        // When the event first entered a queue (microseconds of the protocol clock, UTC); 0
        // before. It travels with the event from queue to queue and is not stored.
        int64_t QueuedAt() const { return queuedAtUs_; }

        // {"mEventCode": code, "mEventBuffer": [bytes]}.
        nlohmann::json ToJson() const;
        std::string ToJsonString() const;
        // Reads an event; throws (nlohmann::json's type errors, std::out_of_range) on a missing
        // member, a member of the wrong type or a byte outside 0-255.
        static CEvent FromJson(const nlohmann::json& value);
        static CEvent FromJsonString(const std::string& text);

    private:
        friend class CEventQueue;
        std::vector<uint8_t> mEventBuffer;
        int32_t mEventCode = 0;
        int64_t queuedAtUs_ = 0;
    };
    using Events = std::deque<CEvent>;

    // The priority of a code: 0 most urgent, 255 for a code outside the table.
    static uint8_t Priority(uint32_t code);

    // Stamps an event that was in no queue before with the current time (QueuedAt).
    void Push(CEvent event);
    // Microseconds of the protocol clock (UTC) as QueuedAt counts them.
    static int64_t NowUs();
    // Queues a record under its own event code (records of src/protocol/Events.h).
    template <class Record>
    void PushRecord(const Record& record) {
        Push(CEvent(static_cast<int32_t>(record.GetEventCode()), record.Encode()));
    }
    // Copies the front event; false (out unchanged) when the queue is empty.
    bool Front(CEvent& out) const;
    void Pop();
    std::size_t Size() const { return events_.size(); }
    bool Empty() const { return events_.empty(); }
    // Copies the event at a position from the front; false (out unchanged) past the end.
    bool At(std::size_t index, CEvent& out) const;
    // Whether an event of that code with those bytes is queued.
    bool Holds(const CEvent& event) const;
    // Removes every queued event of the code; how many there were.
    std::size_t RemoveCode(int32_t code);
    void Clear() { events_.clear(); }

    // {"eventList": [event, ...]}, front first.
    nlohmann::json ToJson() const;
    std::string ToJsonString() const;
    // Reads a whole queue in the stored order (no priority insertion); throws on the first
    // fault, naming it, and takes nothing.
    static Events ParseJson(const nlohmann::json& value);
    // Replaces the queue with ParseJson's result; on a fault the queue is left as it was.
    void FromJson(const nlohmann::json& value) { Assign(ParseJson(value)); }
    void FromJsonString(const std::string& text);
    // Replaces the queue's contents, in the given order.
    void Assign(Events events) { events_ = std::move(events); }

private:
    Events events_;
};
