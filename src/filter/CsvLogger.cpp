#include "filter/CsvLogger.h"

#include <sstream>

namespace Gateway::Filter {

CsvLogger::CsvLogger(const XmlConfig::XMLNodeExt&, const std::string& name) : FilterBase(name, "CsvLogger") {}

void CsvLogger::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    if (!IsEnabledFor(log4cxx::Level::getDebug())) {
        return;
    }
    try {
        std::ostringstream line;
        line << "event - " << objectNode_.GetChild("Address").GetText() << "(" << objectNode_.GetAttribute("Comment")
             << ")" << " ";
        event->PrintOn(line);
        LUMOX_FILTER_LOG(Debug, line.str());
    } catch (const std::exception&) {
        // A line that cannot be written is dropped; the chain ends here in any case.
    }
}

}  // namespace Gateway::Filter
