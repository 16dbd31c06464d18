#pragma once
// What the two units of a redundant pair do with each other's texts, beside the link itself and
// the gateway's ports and channels. The secondary hands its buffered events over each time the
// primary connects, takes the primary's buffer events and latest values in, and forgets what it
// handed over of the buffers the primary does not mirror once the primary confirms. The primary
// keeps, on each connection of the link, the events its secondary hands over until that
// connection's go-ahead, then takes them into its buffers: at the first go-ahead and at every
// later one (a secondary that came back, a cut link that healed).
#include "runtime/RepeatedLog.h"

#include <boost/shared_ptr.hpp>
#include <log4cxx/logger.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Gateway::Database {
class DatabaseBase;
class DataEventBufferInterface;
}  // namespace Gateway::Database
namespace Gateway::Value {
class DataAcknowledgement;
class LatestValues;
}  // namespace Gateway::Value

namespace Gateway::PriSec {

using BufferEntry = boost::shared_ptr<Value::DataAcknowledgement>;
// The events of the buffer that the unit's stations sent and their peers have not acknowledged
// yet, oldest first; `take` removes them from the stations' lists. Called under the buffer's lock.
using SentAndWaiting = std::function<std::vector<BufferEntry>(const Database::DataEventBufferInterface*, bool take)>;
using SendText = std::function<void(const std::string&)>;
// The event of the buffer with the id, which the unit's stations sent and still wait for, left the
// partner (its centre acknowledged it): the stations send it no more where they still can.
// Whether one waited for it. Called under the buffer's lock.
using EraseSent = std::function<bool(const Database::DataEventBufferInterface*, uint64_t id)>;

// The "TYPE" of a message text's object; empty for a text that is no JSON object or has none.
std::string TypeOfText(const std::string& text);

// The buffers of one access of the object database, in the database's order.
struct BufferGroup {
    std::string name;
    std::vector<Database::DataEventBufferInterface*> buffers;
};
std::vector<BufferGroup> BufferGroupsOf(const Database::DatabaseBase& database);

class PrimaryHandOver {
public:
    // What waits at most, of the current connection's hand-over before its go-ahead and of the
    // earlier go-aheads' not yet taken into the buffers together: a secondary's buffers hold no
    // more, and a partner that keeps sending or handing over again does not grow the primary's
    // memory. Events beyond are dropped from the hand-over and stay with the secondary.
    static constexpr std::size_t kMaxEvents = 500000;
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

    enum class Seen { Kept, Dropped, Go, Other };

    explicit PrimaryHandOver(log4cxx::LoggerPtr logger, std::size_t maxEvents = kMaxEvents,
                             std::size_t maxBytes = kMaxBytes);

    // A connection of the link opened: what an earlier one left without its go-ahead is void
    // (the secondary hands everything over again).
    void LinkOpened();
    // One text of the secondary: a "BUFF_EVT" is kept (within the bounds), "SEC_ACTION_GO" ends
    // the connection's hand-over, which then waits to be taken; anything else is not kept.
    Seen Take(const std::string& text);
    // The hand-overs that go-aheads ended and nobody took yet, in their order.
    std::vector<std::string> TakeEnded();
    // Kept so far on the current connection.
    std::size_t KeptEvents() const;
    std::size_t KeptBytes() const;
    // The bytes of the texts that wait, kept and ended together.
    std::size_t WaitingBytes() const;

    struct Applied {
        std::size_t count = 0;   // events taken into a buffer, or held there already
        std::size_t missed = 0;  // texts no buffer took (no such buffer, a message it refuses)
        // The "Erase" texts that tell the secondary to forget events this unit numbered and no
        // longer holds: the centre acknowledged them while the secondary could not hear of it.
        std::vector<std::string> erases;
        std::size_t superseded = 0;  // untimed measured values not taken: this unit read its own
        // Events the secondary held before it served and erased meanwhile (the centre
        // acknowledged them there, or they were superseded) that this unit still held: erased
        // here too.
        std::size_t erasedHere = 0;
    };
    // Takes the events into the buffers their "bid" names, each under its buffer's lock. An event
    // the unit's stations sent and still wait for is not taken again.
    // servedMeanwhile: the unit served before this go-ahead (a cut link healed, a secondary came
    // back): the secondary's measured values without time tag are not taken, it forgets them.
    // An erase reaches the buffer and, through eraseSent, what the stations sent and wait for.
    static Applied Apply(const std::vector<std::string>& texts, const SentAndWaiting& sent,
                         const log4cxx::LoggerPtr& logger, bool servedMeanwhile = false,
                         const EraseSent& eraseSent = {});

private:
    log4cxx::LoggerPtr logger_;
    const std::size_t maxEvents_;
    const std::size_t maxBytes_;
    mutable std::mutex mutex_;
    std::vector<std::string> kept_;
    std::size_t keptBytes_ = 0;
    std::size_t dropped_ = 0;
    std::vector<std::string> ended_;
    std::size_t endedBytes_ = 0;
    Gw::RepeatedLog refused_;
};

class SecondaryHandOver {
public:
    // How many erases at most wait for the partner by default, as many as the primary takes of
    // one hand-over; those beyond are not told (the partner may send them once more), and the
    // hand-over says how many.
    static constexpr std::size_t kMaxNotedErases = 500000;

    // snapshots: the gateway's snapshot step, run with its cause before and after the latest
    // values of a "LATESTVALUES_SNAPSHOT" are taken in (none: nothing).
    // maxNotedErases: how many erases at most wait for the partner (see NoteBufferText).
    SecondaryHandOver(log4cxx::LoggerPtr logger, std::function<void(const std::string&)> snapshots = {},
                      std::size_t maxNotedErases = kMaxNotedErases);

    // Sends every buffered event of the buffers (those the stations sent and still
    // wait for first), each buffer's events kept in it with their ids for a later take-over, then
    // the erases it noted while it served, then the go-ahead. The unit serves no more from here on.
    // The measured values go not topical. Returns the number of events sent.
    std::size_t HandOver(const std::vector<BufferGroup>& groups, const SentAndWaiting& sent, const SendText& send);

    enum class Seen { Ignored, BufferEvent, BufferSync, Snapshot, Refused };
    // One text of the primary: a "BUFF_EVT" goes into the buffer its "bid" names, a
    // "PRI_BUFFER_SYNC" makes the unit forget what it handed over of the buffers the primary does
    // not mirror and the erases it told, a "LATESTVALUES_SNAPSHOT" goes into the latest values.
    Seen Take(const std::string& text, Value::LatestValues* values);

    // The events handed over from buffers the primary does not mirror, erased now.
    std::size_t ForgetHandedOver();

    // The unit serves (it took over), its own new events numbered from `term` on: from now on it
    // notes the events its buffers erase that it held before (the partner's, or its own of an
    // earlier term, which the partner may hold too): the centre acknowledged them here, or they
    // were superseded. The next hand-over tells the partner, which would otherwise send them
    // again; what it told is told again at every hand-over until the partner confirms one.
    void ServeBegins(uint64_t term);
    // A mirror text of one of the unit's buffers ("BUFF_EVT"), given under the buffer's lock; an
    // "Erase" of an event held before the unit began to serve is noted while it serves.
    void NoteBufferText(const std::string& text);
    // The erases that wait for the partner's confirmation.
    std::size_t NotedErases();

private:
    log4cxx::LoggerPtr logger_;
    std::function<void(const std::string&)> snapshots_;
    const std::size_t maxNotedErases_;
    std::mutex mutex_;
    // buffer id -> EventIds handed over from the buffers the primary does not mirror back
    std::map<std::string, std::vector<uint64_t>> handedOver_;
    // buffer id -> EventIds this unit had sent and the centre not acknowledged when it handed over
    std::map<std::string, std::vector<uint64_t>> sentHere_;
    // While serving: erases of ids of terms below serveTerm_ are noted.
    bool serving_ = false;
    uint64_t serveTerm_ = 0;
    // buffer id -> EventIds erased here that the partner may hold, told at every hand-over until
    // the partner confirms one
    std::map<std::string, std::vector<uint64_t>> erasesForPartner_;
    std::size_t erasesNoted_ = 0;
    std::size_t erasesDropped_ = 0;
};

// Marks the measured values (analog, count) the buffers hold not topical: what a unit
// read before a switch is history when the other unit serves. Returns how many it marked.
std::size_t MarkBufferedNotTopical(const std::vector<BufferGroup>& groups);

}  // namespace Gateway::PriSec
