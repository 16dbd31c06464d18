#pragma once
// A unit of a redundant pair for the fuzz programs of the link, with the gateway's own handlers
// of the partner's texts (core/RedundancyHandOver.h): a secondary takes a "BUFF_EVT" into the
// buffer its "bid" names (registered as the gateway registers buffers), a "LATESTVALUES_SNAPSHOT"
// into its latest values and a "PRI_BUFFER_SYNC" as the end of a hand-over (the events it handed
// over of unmirrored buffers are erased); a primary keeps what the secondary hands over on a
// connection until its "SEC_ACTION_GO", then takes it into its buffers. The secondary's
// hand-over is the gateway's too. Then what the gateway does with what was taken: every event is
// printed (the log lines of the buffers and the snapshot) and mirrored back, and a memory buffer
// holds no more than its depth.
//
// Buffers: a memory buffer of depth 3 under "DI_1_buf" and "AI_2_buf" (sync set, so the
// mirrored text is built), and a SQLite buffer under "CN_3_buf"; latest values AI_a, DI_b, CN_c.
#include "FuzzSupport.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/RedundancyHandOver.h"
#include "database/Events.h"
#include "database/HolderAccess.h"
#include "runtime/JsonText.h"
#include "runtime/ObjectLocator.h"
#include "storage/DataEventBufferSqlite.h"
#include "storage/EventIds.h"
#include "storage/DatabaseContext.h"
#include "storage/MemoryBuffer.h"
#include "storage/SqliteLatestValues.h"

namespace lumox::fuzz {

class RedundancyUnit {
public:
    RedundancyUnit() : dir_("redundancy") {
        namespace Db = Gateway::Database;
        namespace Val = Gateway::Value;
        const std::filesystem::path& path = dir_.Fresh();
        const std::string db = (path / "db").string();
        const std::string clear = (path / "cleardb_1").string();
        context_ = std::make_unique<Gw::DatabaseContext>(db.c_str(), clear.c_str(), false, 300000, 100000, 72, false,
                                                         "1", "512", "-2048", "WAL", 838600, "0", "1000", "0", 9999,
                                                         path.string());
        memory_.push_back(std::make_unique<Db::MemoryBuffer>(
            XmlConfig::XMLNodeExt("<Buffer id=\"DI_1_buf\"><Depth>3</Depth></Buffer>")));
        memory_.push_back(std::make_unique<Db::MemoryBuffer>(
            XmlConfig::XMLNodeExt("<Buffer id=\"AI_2_buf\" sync=\"1\"><Depth>3</Depth></Buffer>")));
        sqlite_ = std::make_unique<Db::DataEventBufferSqlite>(XmlConfig::XMLNodeExt("<Buffer id=\"CN_3_buf\"/>"));
        sqlite_->InitSqlite();
        for (auto& buffer : memory_) Register(buffer.get());
        Register(sqlite_.get());
        memory_[1]->SetSyncCallback([this](const std::string& text) { mirrored_ += text.size(); });
        values_ = std::make_unique<Val::SqliteLatestValues>(nullptr, Gw::GetMainDb());
        values_->InitialValue("AI_a", Val::MakeAnalogEvent(1.0, 0, boost::posix_time::not_a_date_time));
        values_->InitialValue("DI_b", Val::MakeDigitalInputEvent(1, 0, boost::posix_time::not_a_date_time));
        values_->InitialValue("CN_c", Val::MakeCounterEvent(1, 0, boost::posix_time::not_a_date_time));
    }

    // The secondary's handling of one text of its primary.
    void Secondary(const std::string& text) {
        Gateway::Database::EventIds::SetUnit(Gateway::Database::EventIds::Unit::Secondary);
        secondary_.Take(text, values_.get());
    }

    // A connection of the primary's link opened: its hand-over starts afresh.
    void PrimaryLinkOpened() { primary_.LinkOpened(); }

    // The primary's handling of one text of its secondary: kept until the go, then taken.
    void Primary(const std::string& text) {
        Gateway::Database::EventIds::SetUnit(Gateway::Database::EventIds::Unit::Primary);
        if (primary_.Take(text) != Gateway::PriSec::PrimaryHandOver::Seen::Go) return;
        const auto applied = Gateway::PriSec::PrimaryHandOver::Apply(primary_.TakeEnded(), {}, logger_);
        for (const std::string& erase : applied.erases) mirrored_ += erase.size();
    }

    // The secondary's hand-over of its events: each buffer's events are sent and kept; they
    // are forgotten when the primary confirms.
    void HandOver() {
        std::vector<Gateway::PriSec::BufferGroup> groups{{"fuzz", Buffers()}};
        secondary_.HandOver(groups, {}, [this](const std::string& text) { mirrored_ += text.size(); });
    }

    // What the gateway does with what was taken; then the buffers start empty again.
    void Show() {
        std::ostringstream os;
        for (auto& buffer : memory_) {
            Print(*buffer, os);
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            if (buffer->GetQueueSize() > buffer->GetDepth()) __builtin_trap();
            buffer->Clear();
        }
        Print(*sqlite_, os);
        {
            std::lock_guard<std::mutex> lock(sqlite_->GetMutex());
            sqlite_->Clear();
        }
        for (const char* id : {"AI_a", "DI_b", "CN_c"}) {
            const auto event = Gateway::Database::LoadHolder(values_->Find(id));
            os << *event;
            (void)libcpp::JsonText(event->ToJson());
        }
        secondary_.ForgetHandedOver();
        primary_.LinkOpened();
    }

private:
    static void Register(Gateway::Database::DataEventBufferInterface* buffer) {
        Gateway::ObjectLocator::Add(
            new Gateway::TemplateId<Gateway::Database::DataEventBufferInterface>(buffer->GetId(), buffer),
            buffer->GetId());
    }
    std::vector<Gateway::Database::DataEventBufferInterface*> Buffers() {
        std::vector<Gateway::Database::DataEventBufferInterface*> all;
        for (auto& buffer : memory_) all.push_back(buffer.get());
        all.push_back(sqlite_.get());
        return all;
    }
    // What the gateway prints and sends of a buffer's events.
    static void Print(Gateway::Database::DataEventBufferInterface& buffer, std::ostream& os) {
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        for (auto it = buffer.Begin(); it != buffer.End(); ++it) {
            os << **it << (*it)->GetEvent()->ToString();
            os << buffer.ToJsonString((*it)->GetEvent().get(), (*it)->GetSeq(), 0);
            (void)libcpp::JsonText((*it)->GetEvent()->ToJson());
        }
    }

    ScratchDir dir_;
    std::unique_ptr<Gw::DatabaseContext> context_;
    std::vector<std::unique_ptr<Gateway::Database::MemoryBuffer>> memory_;
    std::unique_ptr<Gateway::Database::DataEventBufferSqlite> sqlite_;
    std::unique_ptr<Gateway::Value::SqliteLatestValues> values_;
    std::size_t mirrored_ = 0;
    log4cxx::LoggerPtr logger_ = log4cxx::Logger::getLogger("PRISEC");
    Gateway::PriSec::PrimaryHandOver primary_{logger_, 4096, std::size_t{1} << 20};
    Gateway::PriSec::SecondaryHandOver secondary_{logger_};
};

}  // namespace lumox::fuzz
