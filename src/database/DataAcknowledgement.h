#pragma once
// One buffered entry of an event buffer: an event with a sequence number and an acknowledged flag.
#include "database/EventInterface.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace Gateway::Value {

class DataAcknowledgement : public EventBase {
public:
    // Receives the response to a buffered command: the way back to the command's origin.
    using ResponseCallback = std::function<void(const boost::shared_ptr<EventInterface>& response)>;

    // Unacknowledged.
    DataAcknowledgement(const boost::shared_ptr<EventInterface>& event, uint64_t sequence);
    // The event of the type code filled from the row; sequence the row's EventId; acknowledged
    // when the row's Ack is set. std::runtime_error "unknown type" for an unknown code.
    DataAcknowledgement(const DatabaseRow& row, int type);
    DataAcknowledgement(const DataAcknowledgement& other);
    DataAcknowledgement& operator=(const DataAcknowledgement&) = delete;

    uint64_t GetSeq() const { return sequence_; }
    bool IsAcknowledged() const { return acknowledged_.load(std::memory_order_acquire); }
    void Acknowledge() { acknowledged_.store(true, std::memory_order_release); }
    // Makes an entry nobody else holds any more (its only owner calls this) the unacknowledged
    // entry of another event (a full buffer's oldest entry taking the newest event); its response
    // callback goes.
    void Reuse(const boost::shared_ptr<EventInterface>& event, uint64_t sequence);

    const boost::shared_ptr<EventInterface>& GetEvent() const { return event_; }
    void SetResponseCallback(ResponseCallback callback);
    bool HasResponseCallback() const;
    // Hands a response to the callback, or else to the wrapped command's response filter;
    // false when there is neither.
    bool DeliverResponse(const boost::shared_ptr<EventInterface>& response) const;

    // Builds and delivers the confirmation or termination of the wrapped command (digital
    // first, then analog); does nothing for an entry that is not a command.
    void RespondToControl(bool success, bool termination);

    // Every event operation is answered by the wrapped event.
    bool GetBool() const override { return event_->GetBool(); }
    McValue& GetValue() override { return event_->GetValue(); }
    const McValue& GetValue() const override { return event_->GetValue(); }
    bool HasTime() const override { return event_->HasTime(); }
    boost::posix_time::ptime GetTime() const override { return event_->GetTime(); }
    void SetTime(const boost::posix_time::ptime& time) override { event_->SetTime(time); }
    int8_t GetSource() const override { return event_->GetSource(); }
    void SetSource(int8_t source) override { event_->SetSource(source); }
    Bitmask& GetBits() override { return event_->GetBits(); }
    const Bitmask& GetBits() const override { return event_->GetBits(); }
    double GetDouble() const override { return event_->GetDouble(); }
    double GetDoublePoint() const override { return event_->GetDoublePoint(); }
    void SetDoublePoint(double number) override { event_->SetDoublePoint(number); }
    DatabaseRow ToDatabaseRow() const override;
    // A new entry with a copy of the wrapped event, the same sequence and flag.
    EventInterface* Clone() const override;
    bool HasResponseFilter() const override { return event_->HasResponseFilter(); }
    Filter::FilterInterface* GetResponseFilter() const override { return event_->GetResponseFilter(); }
    nlohmann::json ToJson() const override;
    void FromJson(const nlohmann::json& message) override;
    // The event, " seq: ", the sequence, " ack: " and "yes" or "no".
    void PrintOn(std::ostream& os) const override;
    uint32_t GetUnsigned() const override { return event_->GetUnsigned(); }
    int32_t GetInt() const override { return event_->GetInt(); }
    double GetRawDouble() const override { return event_->GetRawDouble(); }
    bool IsNan() const override { return event_->IsNan(); }
    bool HasFlags() const override { return event_->HasFlags(); }
    void SetUnsigned(uint32_t number) override { event_->SetUnsigned(number); }
    void SetBool(bool on) override { event_->SetBool(on); }
    void SetDouble(double number) override { event_->SetDouble(number); }
    void SetInt(int32_t number) override { event_->SetInt(number); }
    void FromDatabaseRow(const DatabaseRow& row) override { event_->FromDatabaseRow(row); }
    std::string ValueText() const override { return event_->ValueText(); }
    Object::ObjectTypes GetObjectType() const override { return event_->GetObjectType(); }

private:
    // Every buffer holds its entries for some polls: an entry is kept small. Only commands get
    // a callback; the lock guarding it is one of a few shared by all entries.
    boost::shared_ptr<EventInterface> event_;
    uint64_t sequence_;
    std::atomic<bool> acknowledged_{false};
    std::unique_ptr<ResponseCallback> callback_;
};

using DataAcknowledgementPtr = boost::shared_ptr<DataAcknowledgement>;

}  // namespace Gateway::Value
