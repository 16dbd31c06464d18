#include "database/DbObject.h"

#include "database/DataEventBufferInterface.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include <cctype>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace Gateway::Database {

std::string PrintableText(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (!std::isprint(static_cast<unsigned char>(c))) {
            c = '*';
        }
    }
    return out;
}

DbObject::DbObject(const ObjectSetup& setup, const ObjectLinks& links)
    : setup_(setup), links_(links), level_(log4cxx::Level::getInfo()) {
    setup_.comment = PrintableText(setup_.comment);
    if (!links_.dbLogger) {
        links_.dbLogger = links_.setupLogger ? links_.setupLogger : log4cxx::Logger::getLogger("Gateway.Database.Object");
    }
    if (!links_.eventsLogger) {
        links_.eventsLogger = links_.dbLogger;
    }
    if (!links_.setupLogger) {
        links_.setupLogger = links_.dbLogger;
    }
}

DbObject::~DbObject() = default;

const XmlConfig::XMLNodeExt& DbObject::GetNode() const {
    if (!setup_.node) {
        throw std::logic_error("object " + setup_.id + " has no setup node");
    }
    return *setup_.node;
}

boost::shared_ptr<Value::EventInterface> DbObject::GetValue() const {
    if (links_.holder == nullptr) {
        throw std::runtime_error("no value");
    }
    return boost::atomic_load(links_.holder);
}

void DbObject::Log(const std::string& label, const Value::EventInterface* event, const std::string& text) const {
    Log(level_, label, event, text);
}

void DbObject::Log(const log4cxx::LevelPtr& level, const std::string& label, const Value::EventInterface* event,
                   const std::string& text) const {
    const LoggerPtr& logger = links_.dbLogger;
    if (!logger->isEnabledFor(level)) {
        return;
    }
    std::ostringstream os;
    os << "[" << setup_.id << "] '" << setup_.comment << "' " << GetType();
    if (!setup_.address.empty()) {
        os << " " << setup_.address;
    }
    if (!label.empty()) {
        os << " " << label;
    }
    if (!text.empty()) {
        os << " " << text;
    }
    os << ": ";
    if (event != nullptr) {
        event->PrintOn(os);
    } else {
        os << "no value";
    }
    logger->log(level, os.str(), LOG4CXX_LOCATION);
}

int DbObject::GetAddressPart(std::size_t index) const {
    if (index >= address_.Size()) {
        throw std::out_of_range("address part " + std::to_string(index) + " of " + setup_.id);
    }
    return static_cast<int>(address_.At(index));
}

void DbObject::Dump(std::ostream& os) const {
    os << "id: " << setup_.id << " comment: " << setup_.comment << " address: " << setup_.address << " value: ";
    boost::shared_ptr<Value::EventInterface> value;
    if (links_.holder != nullptr) {
        value = boost::atomic_load(links_.holder);
    }
    if (value) {
        value->PrintOn(os);
    } else {
        os << "-";
    }
}

std::ostream& operator<<(std::ostream& os, const DbObject& object) {
    object.Dump(os);
    return os;
}

bool DbObject::DoWebApi(const WebRequestPtr&) { return false; }

bool DbObject::BufferWebApi(const WebRequestPtr& request) {
    DataEventBufferInterface* buffer = GetBuffer();
    if (buffer == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(buffer->GetMutex());
    return buffer->DoWebApi(request);
}

bool DbObject::Respond(const Value::EventInterface&, bool, bool) { return false; }

void DbObject::Initialize() {
    address_ = Address(setup_.address);
}

}  // namespace Gateway::Database
