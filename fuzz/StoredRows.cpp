// The rows a unit finds in its database files at its start, as it reads them back: the latest
// values (the "_dbbak" rows each object's first value is made from, with the value, bits and
// time of the row) and the buffered events of its event buffers (loaded into the buffer's
// window as the buffer is read). The input is a list of rows, each a kind byte (bit 0: an event
// of a buffer, else a latest value; bits 1-3: which of eight ids, of every type), then the
// value (8 bytes, a double), the bits (4), the time in microseconds (8, signed) and, for an
// event, its event id (4) and acknowledgement (1); every field little-endian. The rows are
// written into the tables of a database the unit opened, and read back as at a start; every
// value made of them is printed as the unit logs and serves it.
#include "FuzzSupport.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "database/Database.h"
#include "database/Events.h"
#include "database/ObjectSetupXml.h"
#include "database/ObjectTypes.h"
#include "runtime/ObjectLocator.h"
#include "storage/DataEventBufferSqlite.h"
#include "storage/DatabaseContext.h"
#include "storage/Sqlite.h"
#include "support/BufferDouble.h"
#include "xmlconfig/XMLNodeExt.h"

namespace {

// Ids of every type a row can name: the latest value of an object, the buffer of its events.
const char* const kIds[] = {"DI_a", "AI_b", "CN_c", "DO_d", "AO_e", "TX_f", "AI_response_g", "XX_h"};

template <class T>
T Take(const uint8_t*& at, const uint8_t* end) {
    T value{};
    uint8_t bytes[sizeof(T)] = {};
    for (std::size_t i = 0; i < sizeof(T) && at < end; ++i) bytes[i] = *at++;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

struct Unit {
    Unit() : dir("stored-rows") {
        lumox::fuzz::QuietLogging();
        const std::filesystem::path path = dir.Fresh();
        context = std::make_unique<Gw::DatabaseContext>(
            (path / "db").c_str(), (path / "cleardb_1").c_str(), false, 300000, 100000, 72, false, "0", "512",
            "-2048", "WAL", 838600, "0", "1000", "0", 9999, path);
    }
    lumox::fuzz::ScratchDir dir;
    std::unique_ptr<Gw::DatabaseContext> context;
};

Unit& TheUnit() {
    // Kept for the process and never destroyed: the database's statements outlive any order of
    // destruction at exit.
    static Unit* unit = new Unit();
    return *unit;
}

void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void Show(const Gateway::Value::EventInterface& event, std::size_t& shown) {
    std::ostringstream text;
    text << event;
    shown += text.str().size();
    shown += event.ToJson().dump().size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    Unit& unit = TheUnit();
    (void)unit;
    sqlite3* db = Gw::GetMainDb();
    // The rows go in as one transaction, without waits for the disk (the files are the unit's
    // all the same).
    Exec(db, "BEGIN; DELETE FROM latest_values; DELETE FROM buffers;");
    sqlite3_stmt* latest = nullptr;
    sqlite3_stmt* event = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO latest_values(ValueId, Value, Bitmask, TimestampMicrosec) VALUES(?, ?, ?, ?);",
                       -1, &latest, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO buffers(BufferId, EventId, Value, Bitmask, TimestampMicrosec, Ack) "
                       "VALUES(?, ?, ?, ?, ?, ?);",
                       -1, &event, nullptr);
    const uint8_t* at = data;
    const uint8_t* const end = data + size;
    std::vector<std::string> valueIds;
    while (at < end) {
        const uint8_t kind = *at++;
        const std::string id = kIds[(kind >> 1) & 7];
        const double value = Take<double>(at, end);
        const uint32_t bits = Take<uint32_t>(at, end);
        const int64_t time = Take<int64_t>(at, end);
        if (kind & 1) {
            const uint32_t eventId = Take<uint32_t>(at, end);
            const uint8_t ack = Take<uint8_t>(at, end);
            const std::string buffer = id + "_buf";
            sqlite3_bind_text(event, 1, buffer.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(event, 2, eventId);
            sqlite3_bind_double(event, 3, value);
            sqlite3_bind_int64(event, 4, bits);
            sqlite3_bind_int64(event, 5, time);
            sqlite3_bind_int64(event, 6, ack & 1);
            sqlite3_step(event);
            sqlite3_reset(event);
        } else {
            sqlite3_bind_text(latest, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(latest, 2, value);
            sqlite3_bind_int64(latest, 3, bits);
            sqlite3_bind_int64(latest, 4, time);
            sqlite3_step(latest);
            sqlite3_reset(latest);
            valueIds.push_back(id);
        }
    }
    sqlite3_finalize(latest);
    sqlite3_finalize(event);
    Exec(db, "COMMIT;");

    std::size_t shown = 0;
    {
        // The start: the stored rows become the objects' first values.
        lumox::test::LatestValuesDouble mainValues;
        lumox::test::LatestValuesDouble outputValues;
        Gateway::Database::DatabaseBase database(&Gateway::ObjectLocator::Instance(), mainValues, outputValues);
        database.PopulateFromOutputs(db, Gw::GetOutputsDb());
        const XmlConfig::XMLNodeExt element("<Value/>");
        const auto logger = log4cxx::Logger::getLogger("fuzz.stored");
        for (const std::string& id : valueIds) {
            const auto type = Gateway::Object::TypeFromString(id.substr(0, 2));
            // Only objects of the value types have a latest value.
            if (type < Gateway::Object::DI || type > Gateway::Object::AO) continue;
            const auto made = Gateway::Value::MakeInitialValue(element, id, type, id[0] == 'A',
                                                               Gateway::ObjectLocator::Instance(), logger);
            if (made) Show(*made, shown);
        }
        for (const char* id : kIds) Gateway::ObjectLocator::Remove(std::string(id) + "_dbbak");
    }
    // The buffers: what they stored is read back into their windows and taken.
    for (const char* id : kIds) {
        const std::string xml = std::string("<Buffer id=\"") + id + "_buf\"/>";
        Gateway::Database::DataEventBufferSqlite buffer(XmlConfig::XMLNodeExt(xml.c_str()));
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        for (int taken = 0; taken < 64 && !buffer.IsEmpty(); ++taken) {
            const auto entry = buffer.PopFront();
            if (entry && entry->GetEvent()) Show(*entry->GetEvent(), shown);
        }
    }
    volatile std::size_t sink = shown;
    (void)sink;
    return 0;
}
