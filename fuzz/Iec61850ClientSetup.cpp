// What the IEC 61850 client reads of its part of the setup: the device element's Protocol
// (OSI selectors and AP title, modes, report controls and settings) and its output objects.
#include "FuzzSupport.h"

#include "iec61850/ClientSetup.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    const std::string text = lumox::fuzz::Text(data, size);
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("fuzz.iec61850client");
    AssociateRecord record{};
    try {
        const XmlConfig::XMLNodeExt device(XMLNode::parseString(text.c_str(), "Device"));
        Gateway::Protocol::Iec61850::ReadClientSetup(device, text, record, logger);
    } catch (const std::exception&) {
    }
    uint8_t selector[PROVIDER_SELECTOR_SIZE];
    Gateway::Protocol::Iec61850::ParseSelector(text.c_str(), selector, PROVIDER_SELECTOR_SIZE);
    int32_t arcs[PROVIDER_AP_TITLE_ARCS];
    Gateway::Protocol::Iec61850::ParseApTitle(text.c_str(), arcs);
    return 0;
}
