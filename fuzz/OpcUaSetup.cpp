// The OPC UA part of a setup as the OPC UA server reads it at start: the protocol's objects
// (before the line "--layout--") and the layout file of earlier client writes (after it),
// merged, indexed and asked for every attribute of every object.
#include "FuzzSupport.h"

#include "opcua/QnvOpcUaXmlParser.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Gateway::Protocol::OpcUa::QnvOpcUaXmlParser;
    lumox::fuzz::QuietLogging();
    static const std::filesystem::path dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("lumox-fuzz-opcua-" + std::to_string(::getpid()));
    }();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);

    const std::string text = lumox::fuzz::Text(data, size);
    const std::string marker = "\n--layout--\n";
    const auto at = text.find(marker);
    const std::string objects = at == std::string::npos ? text : text.substr(0, at);
    if (at != std::string::npos) {
        FILE* f = std::fopen((dir / "objects-fuzz.xml").c_str(), "wb");
        if (f) {
            const std::string content = text.substr(at + marker.size());
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
    }
    try {
        const XmlConfig::XMLNodeExt inUse = Gateway::Protocol::OpcUa::GetInUseObjects(XmlConfig::XMLNodeExt(objects.c_str()));
        const QnvOpcUaXmlParser parser(inUse, "fuzz", dir.string());
        for (uint32_t id : parser.GetInputIds()) {
            (void)parser.GetFeederIdx(id);
            (void)parser.GetPosition(id);
            (void)parser.GetAlarmLow(id);
            (void)parser.GetAlarmHigh(id);
            (void)parser.GetFeedbackId(id);
            (void)parser.IsInUse(id);
            (void)parser.IsPeriodic(id);
            (void)parser.GetBrowseName(id);
            (void)parser.GetDisplayName(id);
            for (const char* name : {"Type", "FeederCtx", "OffTxt", "OnTxt", "Unit", "AlarmValidTime"})
                (void)parser.GetPropertyText(id, name);
        }
        (void)parser.GetOutputIds();
        (void)parser.GetStructuralIds();
        (void)parser.GetCabinetDouble("Latitude");
        (void)parser.GetCabinetUInt32("PeriodicDataIntervalSeconds");
        (void)parser.GetCabinetText("RulesTimezone");
    } catch (const std::exception&) {
        // The registration reports it and the server does not start.
    }
    std::filesystem::remove_all(dir, ec);
    return 0;
}
