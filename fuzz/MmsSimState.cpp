// The state directory of the simulated IED as a client of it reads it back: the journal of the
// IED's changes (values as texts and as Data in hex, owners of report control blocks, data sets
// defined and deleted), which a client replays before each service and while it waits for
// reports, and the injected faults (time-outs, access errors, refused controls), which each
// service looks up. The input: two bytes (little-endian) give the length of the journal's text,
// which follows; the rest is the faults file. Each input makes a client over the state directory
// of the process (its files/ stay, the other files are written afresh), associates, and runs the
// services a unit's IEC 61850 client runs: reads of values and of a report control block, a write,
// a control, the data set's members, name lists, the file directory and a file read, and waits
// for reports.
#include "FuzzSupport.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mmsstack/MmsClient.h"
#include "mmsstack/ValueText.h"

namespace {

namespace Mms = Gateway::MmsStack;

class Reports : public Mms::ReportHandlerInterface {
public:
    void OnReportMemberByIndex(const Mms::ReportHeader&, const Mms::ReportMember& member) override { Take(member); }
    void OnReportMemberByName(const Mms::ReportHeader&, const Mms::ReportMember& member) override { Take(member); }
    void OnInformationReport(const std::string*, Mms::ByteView value) override { shown += Mms::DecodeValueText(value).size(); }
    std::size_t shown = 0;

private:
    void Take(const Mms::ReportMember& member) { shown += Mms::DecodeValueText(member.value).size(); }
};

void Put(const std::filesystem::path& file, const uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return;
    if (size != 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// Runs the client until the answer came (or a few rounds of its time-outs have passed).
void Await(Mms::MmsClientInterface& client, const bool& done) {
    for (int round = 0; round < 8 && !done; ++round) client.Pump(std::chrono::milliseconds(2));
}

constexpr int kLastAccessError = int(Mms::DataAccessError::ObjectValueInvalid);

Mms::ObjectName Name(const char* domain, const char* item) { return Mms::ObjectName::Domain(domain, item); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static lumox::fuzz::ScratchDir dir("sim-state");
    static const std::filesystem::path root = dir.Fresh();
    if (size < 2 || size > 16384) return 0;
    const std::size_t journalSize = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
    // The journal and faults of this input; the other files of the last one go.
    for (const char* name : {"writes", "requests", "faults.new"}) {
        std::error_code ignored;
        std::filesystem::remove(root / name, ignored);
    }
    Put(root / "journal", data + 2, journalSize);
    Put(root / "faults", data + 2 + journalSize, size - 2 - journalSize);

    Mms::SimulatedIedOptions options;
    options.modelFile = LUMOX_SIM_MODEL;
    options.stateDirectory = root.string();
    std::unique_ptr<Mms::MmsClientInterface> client;
    try {
        client = Mms::CreateSimulatedClient(options);
    } catch (const std::exception&) {
        return 0;
    }
    Reports reports;
    client->SetReportHandler(&reports);
    Mms::AssociateParams params;
    params.timeout = std::chrono::milliseconds(1);
    bool done = false;
    if (client->Associate(params, [&done](int) { done = true; }) != 0) return 0;
    Await(*client, done);
    if (!client->Associated()) return 0;

    std::size_t shown = 0;
    const auto read = [&](std::vector<Mms::ObjectName> names) {
        bool answered = false;
        if (client->Read(names, [&](int, const std::vector<Mms::AccessResult>& results) {
                answered = true;
                for (const auto& r : results) {
                    // A result is a value or one of the DataAccessError codes, never a success
                    // without its value.
                    if (r.Ok() ? r.data.empty() : r.error > kLastAccessError) __builtin_trap();
                    shown += Mms::DecodeValueText(Mms::ByteView(r.data)).size();
                }
            }) == 0)
            Await(*client, answered);
    };
    read({Name("LD0", "MMXU1$MX$Hz"), Name("LD0", "XCBR1$ST$Pos"), Name("PROT", "PTOC1$ST$Str"),
          Name("LD0", "MMXU1$CF$TotW$db")});
    read({Name("LD0", "LLN0$BR$brcb01"), Name("LD0", "LLN0$RP$urcb01$RptEna")});

    const auto write = [&](Mms::ObjectName name, std::string text) {
        bool answered = false;
        const std::vector<Mms::DataEncoder> encoders = {
            [text](Mms::BerWriter& w) { return Mms::EncodeValueText(w, text); }};
        if (client->Write({std::move(name)}, encoders, [&](int, const std::vector<int>&) { answered = true; }) == 0)
            Await(*client, answered);
    };
    write(Name("LD0", "LLN0$RP$urcb01$RptEna"), "true");
    write(Name("LD0", "GGIO1$CO$SPCSO1$Oper"),
          "{true, {0, \"\"}, 1, 20240101T120000.000Z, false, [00]}");
    write(Name("LD0", "MMXU1$CF$TotW$db"), "+500");

    {
        bool answered = false;
        if (client->GetNamedVariableListAttributes(Name("LD0", "LLN0$DS1"), [&](int, const Mms::ListAttributes& a) {
                answered = true;
                shown += a.members.size();
            }) == 0)
            Await(*client, answered);
    }
    for (const auto cls : {Mms::ObjectClass::NamedVariable, Mms::ObjectClass::NamedVariableList}) {
        bool answered = false;
        if (client->GetNameList(cls, Mms::NameScope::Domain, "LD0", "", [&](int, const Mms::NameList& list) {
                answered = true;
                shown += list.names.size();
            }) == 0)
            Await(*client, answered);
    }
    {
        bool answered = false;
        if (client->GetFileDirectory("", "", [&](int, const Mms::FileDirectory& d) {
                answered = true;
                shown += d.entries.size();
            }) == 0)
            Await(*client, answered);
    }
    {
        bool answered = false;
        int32_t frsm = -1;
        if (client->FileOpen("log.txt", 0, [&](int result, const Mms::FileOpened& opened) {
                answered = true;
                if (result == 0) frsm = opened.frsmId;
            }) == 0)
            Await(*client, answered);
        if (frsm >= 0) {
            answered = false;
            if (client->FileRead(frsm, [&](int, const Mms::FileChunk& chunk) {
                    answered = true;
                    shown += chunk.data.size();
                }) == 0)
                Await(*client, answered);
            answered = false;
            if (client->FileClose(frsm, [&](int) { answered = true; }) == 0) Await(*client, answered);
        }
    }
    // A wait for reports: the journal is replayed once more.
    client->Pump(std::chrono::milliseconds(0));
    volatile std::size_t sink = shown + reports.shown;
    (void)sink;
    return 0;
}
