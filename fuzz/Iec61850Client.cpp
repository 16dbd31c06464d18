// The IEC 61850 client against a library whose answers come from the input (see
// Iec61850ClientScript.h): the client associates, reads the IED's model (name lists, data set
// members, type descriptions), checks and enables its report control block (its values), then
// works: it drains report batches into its objects, takes information reports (LastApplError),
// keeps the association alive and carries a command to each of its outputs, reading what the
// library answers to each control. The first input byte chooses the outputs' control model
// (bits 0-1: none, direct, SBO, SBO with value), whether the position command selects (bit 2)
// or deactivates (bit 3), whether the set point selects (bit 4), the block kind (bit 5:
// unbuffered), whether the set point is a setting (bit 6) and whether the client checks the
// IED's model (bit 7). Each input runs a client of its own, built from its setup, on a clock
// that moves 50 ms a run.
#include "FuzzSupport.h"
#include "Iec61850ClientScript.h"

#include <boost/make_shared.hpp>

#include "database/Events.h"
#include "iec61850/ClientDoubles.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Timer.h"

#include <sys/time.h>

namespace {

namespace Iec = Gateway::Protocol::Iec61850;
using Bits = Gateway::Value::Bitmask;

timeval g_clock{2000000000, 0};
boost::posix_time::ptime g_now(boost::gregorian::date(2031, 3, 4), boost::posix_time::hours(10));

void Advance(int ms) {
    g_now += boost::posix_time::milliseconds(ms);
    g_clock.tv_usec += ms * 1000;
    g_clock.tv_sec += g_clock.tv_usec / 1000000;
    g_clock.tv_usec %= 1000000;
}

std::map<std::string, lumox::test::SinkFilter*> g_sinks;
std::map<std::string, lumox::test::BufferDouble*> g_buffers;

void Prepare() {
    static const bool done = [] {
        lumox::fuzz::QuietLogging();
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("iec61850.external-provider", boost::any(true));
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        lumox::test::InstallRecordingFactories(g_sinks, g_buffers);
        lumox::test::SetTestClock([] { return g_now; });
        libcpp::SetTimerClock([] { return g_clock; });
        return true;
    }();
    (void)done;
}

std::string Link(const std::string& type, const std::string& id, int oldId, const std::string& address,
                 const std::string& more = "") {
    return "<Object type=\"" + type + "\" id=\"" + id + "\" oldId=\"" + std::to_string(oldId) + "\"><Address>" +
           address + "</Address>" + more + "<Filter class=\"Sink\"/><Buffer id=\"" + id + "_buf\"/></Object>";
}

lumox::test::ClientSetupText Setup(uint8_t choice) {
    static const char* const kModels[] = {"", "direct-with-normal-security", "sbo-with-normal-security",
                                          "sbo-with-enhanced-security"};
    const std::string model = kModels[choice & 3];
    const std::string control = model.empty() ? "" : "<Iec61850><ctlModel>" + model + "</ctlModel></Iec61850>";
    const std::string rcb = choice & 32 ? "LD0/LLN0$RP$urcb01" : "LD0/LLN0$BR$brcb01";
    lumox::test::ClientSetupText setup;
    setup.protocolInside = "<ReportControl path=\"" + rcb +
                           "\" datSetPath=\"LD0/LLN0$DS1\" IEDSettings=\"false\" generalInterrogation=\"true\"/>";
    if (choice & 128) setup.protocolInside += "<checkIed>true</checkIed>";
    setup.objects = "<Object type=\"DI\" id=\"G0\" oldId=\"0\"/><Object type=\"AI\" id=\"G1\" oldId=\"1\"/>"
                    "<Object type=\"CN\" id=\"G2\" oldId=\"2\"/><Object type=\"AI\" id=\"G3\" oldId=\"3\"/>"
                    "<Object type=\"DO\" id=\"G4\" oldId=\"4\"/><Object type=\"AO\" id=\"G5\" oldId=\"5\"/>";
    setup.links = Link("DI", "DI_pos", 0, "LD0/XCBR1$ST$Pos") + Link("AI", "AI_totw", 1, "LD0/MMXU1$MX$TotW") +
                  Link("CN", "CN_cnt", 2, "LD0/GGIO1$ST$Cnt") + Link("AI", "AI_phsb", 3, "LD0/MMXU1$MX$A$phsB") +
                  Link("DO", "DO_pos", 4, "LD0/XCBR1$CO$Pos", control) +
                  Link("AO", "AO_set", 5, choice & 64 ? "LD0/PTOC1$SP$StrVal$setMag$f" : "LD0/GGIO1$CO$SetPnt",
                       control);
    setup.registerObjects = true;
    return setup;
}

void Run(lumox::test::ClientUnderTest& client, int runs) {
    for (int i = 0; i < runs; ++i) {
        client->RunCurrentState();
        Advance(50);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 32768) return 0;
    Prepare();
    const uint8_t choice = data[0];
    auto library = std::make_shared<lumox::fuzz::ScriptedProvider>(data + 1, size - 1);
    {
        lumox::test::FakeProviders providers;
        lumox::test::SinkFilter origin("origin");
        lumox::test::ClientUnderTest client(Setup(choice), library, providers.control);
        // Up to work, with the block enabled, and a first batch of reports.
        Run(client, 80);
        const auto push = [&](const std::string& id, const auto& command) {
            const auto found = g_buffers.find(id + "_buf");
            if (found == g_buffers.end()) return;
            command->SetResponseFilter(&origin);
            found->second->Push(command);
        };
        const uint32_t select = choice & 4 ? uint32_t(Bits::Select_Command) : 0u;
        push("DO_pos", boost::make_shared<Gateway::Value::DigitalControlEvent>(
                           Gateway::Value::DigitalValueImpl(2), (choice & 8 ? 0u : uint32_t(Bits::Activation)) | select,
                           g_now));
        push("AO_set", boost::make_shared<Gateway::Value::AnalogControlEvent>(
                           Gateway::Value::AnalogValueImpl(12.7),
                           Bits::Activation | (choice & 16 ? uint32_t(Bits::Select_Command) : 0u), g_now));
        Run(client, 20);
        // The operate that follows a positive select.
        if (select != 0) {
            push("DO_pos", boost::make_shared<Gateway::Value::DigitalControlEvent>(Gateway::Value::DigitalValueImpl(2),
                                                                                   Bits::Activation, g_now));
            Run(client, 10);
        }
        // The rest of the input: more batches, answers and keep-alive tests.
        for (int i = 0; i < 64 && !library->Exhausted(); ++i) Run(client, 5);
    }
    Gateway::ObjectLocator::Clear();
    g_sinks.clear();
    g_buffers.clear();
    return 0;
}
