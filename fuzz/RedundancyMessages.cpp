// A text from the redundancy partner as the gateway's handlers take it: parsed, dispatched on
// its "TYPE"; a "BUFF_EVT" goes to the buffer its "bid" names (registered as the gateway
// registers buffers) under that buffer's lock, a "LATESTVALUES_SNAPSHOT" to the latest values.
// A refused message is one exception, as the handler logs it. Then what the gateway does with
// what was taken: every event is printed (the log lines of the buffers and the snapshot) and
// mirrored back, and a memory buffer holds no more than its depth.
//
// Buffers: a memory buffer of depth 3 under "DI_1_buf" and "AI_2_buf" (sync set, so the
// mirrored text is built), and a SQLite buffer under "CN_3_buf"; latest values AI_a, DI_b, CN_c.
#include "FuzzSupport.h"

#include <nlohmann/json.hpp>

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

namespace {

namespace Db = Gateway::Database;
namespace Val = Gateway::Value;

struct Gateway_ {
    Gateway_() : dir("redundancy") {
        const std::filesystem::path& path = dir.Fresh();
        const std::string db = (path / "db").string();
        const std::string clear = (path / "cleardb_1").string();
        context = std::make_unique<Gw::DatabaseContext>(db.c_str(), clear.c_str(), false, 300000, 100000, 72, false,
                                                        "1", "512", "-2048", "WAL", 838600, "0", "1000", "0", 9999,
                                                        path.string());
        memory.push_back(std::make_unique<Db::MemoryBuffer>(
            XmlConfig::XMLNodeExt("<Buffer id=\"DI_1_buf\"><Depth>3</Depth></Buffer>")));
        memory.push_back(std::make_unique<Db::MemoryBuffer>(
            XmlConfig::XMLNodeExt("<Buffer id=\"AI_2_buf\" sync=\"1\"><Depth>3</Depth></Buffer>")));
        sqlite = std::make_unique<Db::DataEventBufferSqlite>(XmlConfig::XMLNodeExt("<Buffer id=\"CN_3_buf\"/>"));
        sqlite->InitSqlite();
        for (auto& buffer : memory) Register(buffer.get());
        Register(sqlite.get());
        memory[1]->SetSyncCallback([this](const std::string& text) { mirrored += text.size(); });
        values = std::make_unique<Val::SqliteLatestValues>(nullptr, Gw::GetMainDb());
        values->InitialValue("AI_a", Val::MakeAnalogEvent(1.0, 0, boost::posix_time::not_a_date_time));
        values->InitialValue("DI_b", Val::MakeDigitalInputEvent(1, 0, boost::posix_time::not_a_date_time));
        values->InitialValue("CN_c", Val::MakeCounterEvent(1, 0, boost::posix_time::not_a_date_time));
    }
    static void Register(Db::DataEventBufferInterface* buffer) {
        Gateway::ObjectLocator::Add(new Gateway::TemplateId<Db::DataEventBufferInterface>(buffer->GetId(), buffer),
                                    buffer->GetId());
    }

    lumox::fuzz::ScratchDir dir;
    std::unique_ptr<Gw::DatabaseContext> context;
    std::vector<std::unique_ptr<Db::MemoryBuffer>> memory;
    std::unique_ptr<Db::DataEventBufferSqlite> sqlite;
    std::unique_ptr<Val::SqliteLatestValues> values;
    std::size_t mirrored = 0;
};

std::string TypeOf(const nlohmann::json& message) {
    if (!message.is_object()) return {};
    auto type = message.find("TYPE");
    if (type == message.end() || !type->is_string()) return {};
    return type->get<std::string>();
}

// What the gateway prints and sends of a buffer's events.
void Show(Db::DataEventBufferInterface& buffer, std::ostream& os) {
    std::lock_guard<std::mutex> lock(buffer.GetMutex());
    for (auto it = buffer.Begin(); it != buffer.End(); ++it) {
        os << **it << (*it)->GetEvent()->ToString();
        os << buffer.ToJsonString((*it)->GetEvent().get(), (*it)->GetSeq(), 0);
        (void)libcpp::JsonText((*it)->GetEvent()->ToJson());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static Gateway_ gateway;
    if (size > 65536) return 0;
    nlohmann::json message;
    try {
        message = libcpp::ParseJson(lumox::fuzz::Text(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    const std::string type = TypeOf(message);
    try {
        if (type == "BUFF_EVT") {
            auto* buffer = Gateway::ObjectLocator::GetChecked<Db::DataEventBufferInterface>(
                message.at("bid").get<std::string>());
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            buffer->FromJson(message);
        } else if (type == "LATESTVALUES_SNAPSHOT") {
            gateway.values->FromJson(message);
        }
    } catch (const std::exception&) {
        // refused: the handler logs it once
    }

    std::ostringstream os;
    for (auto& buffer : gateway.memory) {
        Show(*buffer, os);
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        if (buffer->GetQueueSize() > buffer->GetDepth()) __builtin_trap();
        buffer->Clear();
    }
    Show(*gateway.sqlite, os);
    {
        std::lock_guard<std::mutex> lock(gateway.sqlite->GetMutex());
        gateway.sqlite->Clear();
    }
    for (const char* id : {"AI_a", "DI_b", "CN_c"}) {
        const auto event = Gateway::Database::LoadHolder(gateway.values->Find(id));
        os << *event;
        (void)libcpp::JsonText(event->ToJson());
    }
    return 0;
}
