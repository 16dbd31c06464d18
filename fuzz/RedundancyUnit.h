#pragma once
// What a unit of a redundant pair does with the texts of its partner, for the fuzz programs of
// the link: a secondary takes a "BUFF_EVT" into the buffer its "bid" names (registered as the
// gateway registers buffers) under that buffer's lock, a "LATESTVALUES_SNAPSHOT" into its latest
// values and a "PRI_BUFFER_SYNC" as the end of a hand-over (the events it handed over are
// erased); a primary keeps every JSON text until the secondary's "SEC_ACTION_GO", then takes the
// kept events into their buffers the same way. A refused message is one exception, as the
// gateway logs it. Then what the gateway does with what was taken: every event is printed (the
// log lines of the buffers and the snapshot) and mirrored back, and a memory buffer holds no
// more than its depth.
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

#include "database/Events.h"
#include "database/HolderAccess.h"
#include "runtime/JsonText.h"
#include "runtime/ObjectLocator.h"
#include "storage/DataEventBufferSqlite.h"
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

    static std::string TypeOf(const nlohmann::json& message) {
        if (!message.is_object()) return {};
        auto type = message.find("TYPE");
        if (type == message.end() || !type->is_string()) return {};
        return type->get<std::string>();
    }

    // The secondary's handling of one text of its primary.
    void Secondary(const std::string& text) {
        nlohmann::json message;
        try {
            message = libcpp::ParseJson(text);
        } catch (const std::exception&) {
            return;
        }
        const std::string type = TypeOf(message);
        try {
            if (type == "BUFF_EVT") {
                Take(message);
            } else if (type == "PRI_BUFFER_SYNC") {
                ForgetHandedOver();
            } else if (type == "LATESTVALUES_SNAPSHOT") {
                values_->FromJson(message);
            }
        } catch (const std::exception&) {
            // refused: the handler logs it once
        }
    }

    // The primary's handling of one text of its secondary: kept until the go, then taken.
    void Primary(const std::string& text) {
        if (!goSeen_) {
            nlohmann::json message;
            try {
                message = libcpp::ParseJson(text);
            } catch (const std::exception&) {
                return;
            }
            if (TypeOf(message) != "SEC_ACTION_GO") {
                if (nlohmann::json::accept(text) && stored_.size() < 4096) stored_.push_back(text);
                return;
            }
            goSeen_ = true;
            for (const std::string& kept : stored_) {
                try {
                    const nlohmann::json element = libcpp::ParseJson(kept);
                    if (TypeOf(element).empty()) continue;
                    Take(element);
                } catch (const std::exception&) {
                    // "PRI buffer sync miss"
                }
            }
            stored_.clear();
        }
    }

    // A hand-over of the secondary's events: each buffer's events are sent and kept; they are
    // forgotten when the primary confirms.
    void HandOver() {
        handedOver_.clear();
        for (Gateway::Database::DataEventBufferInterface* buffer : Buffers()) {
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            std::vector<Gateway::Database::DataEventBufferInterface::EntryPtr> kept;
            while (!buffer->IsEmpty() && kept.size() < 64) {
                auto entry = buffer->PopFront();
                if (!entry) break;
                (void)buffer->ToJsonString(entry->GetEvent().get(), entry->GetSeq(), 0);
                kept.push_back(entry);
            }
            for (const auto& entry : kept) {
                buffer->PushWithId(entry->GetEvent(), entry->GetSeq());
                handedOver_[buffer->GetId()].push_back(entry->GetSeq());
            }
        }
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
        handedOver_.clear();
        stored_.clear();
        goSeen_ = false;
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
    static void Take(const nlohmann::json& message) {
        auto* buffer = Gateway::ObjectLocator::GetChecked<Gateway::Database::DataEventBufferInterface>(
            message.at("bid").get<std::string>());
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        buffer->FromJson(message);
    }
    void ForgetHandedOver() {
        for (const auto& entry : handedOver_) {
            auto* buffer = Gateway::ObjectLocator::GetChecked<Gateway::Database::DataEventBufferInterface>(entry.first);
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            for (uint64_t id : entry.second) buffer->EraseById(id);
        }
        handedOver_.clear();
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
    std::map<std::string, std::vector<uint64_t>> handedOver_;
    std::vector<std::string> stored_;
    bool goSeen_ = false;
};

}  // namespace lumox::fuzz
