#pragma once
// The IEC 61850 client's library (libmmsprov) as the fuzz programs of the client play it: each
// call that answers with a text or a status takes the next piece of the input (the pieces are
// separated by NUL bytes), and where the input has no piece left, or the piece is "=", a small
// IED answers as the client's tests describe it (the tests' scripted library, with a breaker
// position, a measured value, a counter and phase currents in one data set of a report control
// block, a position and a set point to control). A piece "!<n>" answers status n (and no text),
// "!<n>:<text>" both.
//
// Pieces by call: a directory call takes one piece for the whole listing (entries separated by
// new lines); a report call takes one piece for its batch, a record a line, its fields separated
// by '|': member name, value text, reasons, report id, sequence number, entry id, member index,
// buffer overflow, more segments, configuration revision, data set, time of entry; an
// information report takes "name|value". Every other call takes one piece as its text.
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "iec61850/ClientDoubles.h"
#include "iec61850/ReportRecords.h"

namespace lumox::fuzz {

// The IED of the tests, as the scripted library holds it.
inline void FillModel(lumox::test::FakeProviderApi& api) {
    auto& ied = api.ied;
    ied.listings["LD"] = {"LD0"};
    ied.listings["LN:LD0"] = {"LLN0", "XCBR1", "MMXU1", "GGIO1"};
    ied.listings["DS:LD0/LLN0"] = {"DS1"};
    ied.listings["BR:LD0/LLN0"] = {"brcb01"};
    ied.listings["RP:LD0/LLN0"] = {"urcb01"};
    ied.listings["MEMBERS:LD0/LLN0$DS1"] = {"LD0/XCBR1$ST$Pos", "LD0/MMXU1$MX$TotW", "LD0/GGIO1$ST$Cnt",
                                            "LD0/MMXU1$MX$A"};
    ied.listings["DO:LD0/XCBR1$ST"] = {"Pos"};
    ied.listings["DO:LD0/MMXU1$MX"] = {"TotW", "A"};
    const std::string measured = lumox::test::kMvType;
    std::vector<std::string> wye = {"type struc {", "comps {"};
    for (const char* phase : {"phsA", "phsB"}) {
        wye.push_back(std::string("name ") + phase + ",");
        for (const char* line : {"type struc {", "comps {", "name cVal,", "type struc {", "comps {", "name mag,",
                                 "type struc {", "comps {", "name f,", "type floating-point {", "format-width: 32,",
                                 "exponent-width: 8 }", "}", "}", "}", "}", "}", "}"})
            wye.push_back(line);
    }
    wye.push_back("}");
    wye.push_back("}");
    api.definitions["LD0/XCBR1$ST$Pos"] = lumox::test::Lines({"type struc {", "comps {", "name stVal,",
                                                              "type bitString 2", "name q,", "type bitString 13",
                                                              "name t,", "type utcTime", "}", "}"});
    api.definitions["LD0/MMXU1$MX$TotW"] = measured;
    api.definitions["LD0/GGIO1$ST$Cnt"] = lumox::test::Lines(
        {"type struc {", "comps {", "name stVal,", "type integer 32", "name q,", "type bitString 13", "}", "}"});
    api.definitions["LD0/MMXU1$MX$A"] = lumox::test::Lines(wye);
    api.definitions["LD0/XCBR1$CO$Pos"] = "name SBO,\ntype visibleString -64\nname SBOw,\nname Oper,\n";
    api.definitions["LD0/XCBR1$CO$Pos$Oper$ctlVal"] = "type bitString 2";
    api.definitions["LD0/GGIO1$CO$SetPnt"] =
        "type struc {\ncomps {\nname SBO,\ntype visibleString -129\nname Oper,\ntype struc {\ncomps {\n"
        "name ctlVal,\ntype floating-point {\n";
    for (const char* rcb : {"LD0/LLN0$BR$brcb01", "LD0/LLN0$RP$urcb01"}) {
        ied.rcbValues[std::string(rcb) + "$RptEna"] = "F";
        ied.rcbValues[std::string(rcb) + "$ConfRev"] = "+1";
        ied.rcbValues[std::string(rcb) + "$DatSet"] = "\"LD0/LLN0$DS1\"";
    }
    api.values["LD0/XCBR1$ST$Pos"] = "{[10],[0000000000000],(u12/16/2026_10:00:00.250,[00001010])}";
    api.values["LD0/MMXU1$MX$TotW"] = "{{f1.000000e-01},[1000000000000],(u12/16/2026_10:00:01.000,[01001010])}";
    api.values["LD0/GGIO1$ST$Cnt"] = "{257,[1100000000000]}";
    api.values["LD0/MMXU1$MX$A"] = "{{{{f1.500000e+00}}},{{{f2.500000e+00}}}}";
    api.values["LD0/XCBR1$ST$Pos$t"] = "(u12/16/2026_10:00:00.250,[00001010])";
    api.values["LD0/MMXU1$MX$TotW$t"] = "(u12/16/2026_10:00:01.000,[00001010])";
    // One batch of reports as the tests queue them, and one LastApplError.
    api.reports.push_back(lumox::test::Member(
        "LD0/XCBR1$ST$Pos", "{[10],[0100000000000],(u12/16/2026_10:00:00.250,[00001010])}", "[data-change]", "brcb01",
        0, "'0011223344556677'"));
    api.reports.push_back(lumox::test::Member(
        "LD0/MMXU1$MX$TotW", "{{f1.000000e-01},[1000000000000],(u12/16/2026_10:00:01.000,[01001010])}",
        "[data-change]"));
    api.reports.push_back(lumox::test::Member("LD0/GGIO1$ST$Cnt", "{257,[1100000000000]}", "[data-change]"));
    api.reports.push_back(
        lumox::test::Member("LD0/MMXU1$MX$A", "{{{{f1.500000e+00}}},{{{f2.500000e+00}}}}", "[general-interrogation]"));
    IEC61850_REPORT_DATA error{};
    std::snprintf(error.memberName, sizeof error.memberName, "LastApplError");
    std::snprintf(error.value, sizeof error.value, "{\"LD0/XCBR1$CO$Pos$Oper\",0,1,{0,\"\",0},16}");
    error.memberIndex = -1;
    api.informationReports.push_back(error);
}

// The tests' scripted library, each of whose answers a piece of the input may take over.
class ScriptedProvider : public lumox::test::FakeProviderApi {
public:
    using Base = lumox::test::FakeProviderApi;

    ScriptedProvider(const uint8_t* data, std::size_t size) {
        FillModel(*this);
        Script(data, size);
    }

    // The pieces the next calls take, in place of those left.
    void Script(const uint8_t* data, std::size_t size) {
        pieces_.clear();
        next_ = 0;
        calls_ = 0;
        ClearCalls();  // the double's record of calls would grow with every input
        std::size_t start = 0;
        for (std::size_t i = 0; i <= size && size != 0; ++i) {
            if (i == size || data[i] == 0) {
                pieces_.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
                start = i + 1;
            }
        }
    }
    // Whether the input had pieces left once the run ended.
    bool Exhausted() const { return next_ >= pieces_.size(); }

    int Associate(const AssociateRecord* record, int* index) override {
        std::string text;
        int status = 0;
        if (Take(text, status) && status != 0) return status;
        return Base::Associate(record, index);
    }
    int Test(int index) override {
        std::string text;
        int status = 0;
        if (Take(text, status)) return status;
        return Base::Test(index);
    }
    int GetServerDirectory(int index, int acsiClass, int* more, char* entry) override {
        return Listed("LD", more, entry, [&] { return Base::GetServerDirectory(index, acsiClass, more, entry); });
    }
    int GetLogicalDeviceDirectory(int index, const char* ld, int* more, char* entry) override {
        return Listed(std::string("LN:") + ld, more, entry,
                      [&] { return Base::GetLogicalDeviceDirectory(index, ld, more, entry); });
    }
    int GetLogicalNodeDirectory(int index, const char* ld, const char* ln, int acsiClass, const char* fc, int* more,
                                char* entry) override {
        const char* kind = acsiClass == 0 ? "DO:" : acsiClass == 1 ? "DS:" : acsiClass == 2 ? "BR:" : "RP:";
        return Listed(kind + std::string(ld) + "/" + ln + (acsiClass == 0 && *fc != '\0' ? "$" + std::string(fc) : ""),
                      more, entry,
                      [&] { return Base::GetLogicalNodeDirectory(index, ld, ln, acsiClass, fc, more, entry); });
    }
    int GetDataSetDirectory(int index, const char* ld, const char* ln, const char* ds, int* more, char* entry) override {
        return Listed("MEMBERS:" + std::string(ld) + "/" + ln + "$" + ds, more, entry,
                      [&] { return Base::GetDataSetDirectory(index, ld, ln, ds, more, entry); });
    }
    int GetDataDefinition(int index, const char* ld, const char* ln, const char* fc, const char* name,
                          const char* second, char* text) override {
        return Answered(text, PROVIDER_TEXT_SIZE,
                        [&] { return Base::GetDataDefinition(index, ld, ln, fc, name, second, text); });
    }
    int GetDataValues(int index, const char* ld, const char* ln, const char* fc, const char* name, const char* second,
                      char* text) override {
        return Answered(text, PROVIDER_TEXT_SIZE,
                        [&] { return Base::GetDataValues(index, ld, ln, fc, name, second, text); });
    }
    int GetBrcbValues(int index, const char* ld, const char* ln, const char* rcb, const char* attribute,
                      char* text) override {
        return Answered(text, PROVIDER_TEXT_SIZE, [&] { return Base::GetBrcbValues(index, ld, ln, rcb, attribute, text); });
    }
    int GetUrcbValues(int index, const char* ld, const char* ln, const char* rcb, const char* attribute,
                      char* text) override {
        return Answered(text, PROVIDER_TEXT_SIZE, [&] { return Base::GetUrcbValues(index, ld, ln, rcb, attribute, text); });
    }
    int MmsRead(int index, const char* prefix, const char** components, char* text) override {
        return Answered(text, PROVIDER_NAME_SIZE, [&] { return Base::MmsRead(index, prefix, components, text); });
    }
    int MmsWrite(int index, const char* prefix, const char** components, char** values, char** results) override {
        std::string piece;
        int status = 0;
        if (!Take(piece, status)) return Base::MmsWrite(index, prefix, components, values, results);
        // The piece's lines are the components' results.
        std::size_t at = 0;
        for (int i = 0; components[i] != nullptr; ++i) {
            std::string result;
            if (at <= piece.size()) {
                const std::size_t end = std::min(piece.find('\n', at), piece.size());
                result = piece.substr(at, end - at);
                at = end + 1;
            }
            std::snprintf(results[i], PROVIDER_NAME_SIZE, "%s", result.c_str());
        }
        return status;
    }
    int CreateDataSet(int index, const char* reference, const char** members) override {
        return Overridden([&] { return Base::CreateDataSet(index, reference, members); });
    }
    int DeleteDataSet(int index, const char* reference) override {
        return Overridden([&] { return Base::DeleteDataSet(index, reference); });
    }
    int Select(int index, const char* ld, const char* ln, const char* fc, const char* name, char* text) override {
        return Answered(text, PROVIDER_TEXT_SIZE, [&] { return Base::Select(index, ld, ln, fc, name, text); });
    }
    // The provider's answer is written over the value the client sent.
    int SetDataValues(int index, const char* ld, const char* ln, const char* fc, const char* name, const char* second,
                      char* value) override {
        return Answered(value, PROVIDER_TEXT_SIZE,
                        [&] { return Base::SetDataValues(index, ld, ln, fc, name, second, value); });
    }
    int SetBrcbValues(int index, const char* ld, const char* ln, const char* rcb, const char* attribute,
                      char* text) override {
        return Answered(text, PROVIDER_TEXT_SIZE, [&] { return Base::SetBrcbValues(index, ld, ln, rcb, attribute, text); });
    }
    int SetUrcbValues(int index, const char* ld, const char* ln, const char* rcb, const char* attribute,
                      char* text) override {
        return Answered(text, PROVIDER_TEXT_SIZE, [&] { return Base::SetUrcbValues(index, ld, ln, rcb, attribute, text); });
    }
    int SelectWithValue(int index, const char* ld, const char* ln, const char* fc, const char* name, char* value,
                        const char* time, const char* test, const char* check) override {
        return Answered(value, PROVIDER_TEXT_SIZE,
                        [&] { return Base::SelectWithValue(index, ld, ln, fc, name, value, time, test, check); });
    }
    int Operate(int index, const char* ld, const char* ln, const char* fc, const char* name, char* value,
                const char* time, const char* test, const char* check) override {
        return Answered(value, PROVIDER_TEXT_SIZE,
                        [&] { return Base::Operate(index, ld, ln, fc, name, value, time, test, check); });
    }
    int Cancel(int index, const char* ld, const char* ln, const char* fc, const char* name, char* value,
               const char* time, const char* test) override {
        return Answered(value, PROVIDER_TEXT_SIZE,
                        [&] { return Base::Cancel(index, ld, ln, fc, name, value, time, test); });
    }
    int GetUtcTime(int index, char* time) override {
        return Answered(time, PROVIDER_TIME_SIZE, [&] { return Base::GetUtcTime(index, time); });
    }
    // Each drain of the queue takes a piece: the batch it finds.
    int ReportQueueSize(int index) override {
        if (batch_.empty() && batchStatus_ == 0) TakeBatch();
        return batchTaken_ ? static_cast<int>(batch_.size()) : Base::ReportQueueSize(index);
    }
    int Report(int index, int wait, int* moreData, int count, IEC61850_REPORT_DATA* data) override {
        if (!batchTaken_) return Base::Report(index, wait, moreData, count, data);
        *moreData = 0;
        if (batchStatus_ != 0) {
            const int status = batchStatus_;
            batchStatus_ = 0;
            batchTaken_ = false;
            return status;
        }
        if (batch_.empty() || count <= 0) {
            batchTaken_ = !batch_.empty();
            return batch_.empty() ? ERROR_NO_REPORT : 0;
        }
        for (int i = 0; i < count && !batch_.empty(); ++i) {
            data[i] = batch_.front();
            batch_.pop_front();
        }
        batchTaken_ = !batch_.empty();
        return 0;
    }
    int ReportMms(int index, int wait, int* moreData, int count, IEC61850_REPORT_DATA* data) override {
        std::string piece;
        int status = 0;
        if (!Take(piece, status)) return Base::ReportMms(index, wait, moreData, count, data);
        *moreData = 0;
        if (status != 0) return status;
        *data = IEC61850_REPORT_DATA{};
        const std::vector<std::string> fields = Fields(piece);
        Fill(data->memberName, fields.size() > 0 ? fields[0] : "");
        Fill(data->value, fields.size() > 1 ? fields[1] : "");
        data->memberIndex = -1;
        return 0;
    }

private:
    // The next piece: false when the model answers. A piece "!<n>[:<text>]" gives status n.
    bool Take(std::string& text, int& status, const char* call = __builtin_FUNCTION()) {
        // LUMOX_FUZZ_TRACE=1 prints which call takes which piece (for making seeds).
        static const bool trace = std::getenv("LUMOX_FUZZ_TRACE") != nullptr;
        if (trace) std::fprintf(stderr, "piece %zu: %s\n", calls_, call);
        ++calls_;
        if (next_ >= pieces_.size()) return false;
        const std::string& piece = pieces_[next_++];
        if (piece == "=") return false;
        status = 0;
        text = piece;
        if (!piece.empty() && piece[0] == '!') {
            char* end = nullptr;
            status = static_cast<int>(std::strtol(piece.c_str() + 1, &end, 10));
            text = *end == ':' ? std::string(end + 1) : std::string();
        }
        return true;
    }
    // A call that answers with a status only.
    template <class Model>
    int Overridden(const Model& model, const char* call = __builtin_FUNCTION()) {
        std::string text;
        int status = 0;
        return Take(text, status, call) ? status : model();
    }
    // A call that answers with a text of the size and a status.
    template <class Model>
    int Answered(char* text, std::size_t size, const Model& model, const char* call = __builtin_FUNCTION()) {
        std::string piece;
        int status = 0;
        if (!Take(piece, status, call)) return model();
        std::snprintf(text, size, "%s", piece.c_str());
        return status;
    }
    // A directory call: a piece gives the whole listing, one entry a call.
    template <class Model>
    int Listed(const std::string& key, int* more, char* entry, const Model& model,
               const char* call = __builtin_FUNCTION()) {
        auto& listing = open_[key];
        bool& modelGoesOn = modelListing_[key];
        if (listing.empty() && modelGoesOn) {
            // The rest of a listing the model began.
            const int status = model();
            modelGoesOn = status == 0 && *more == 1;
            return status;
        }
        if (listing.empty()) {
            std::string piece;
            int status = 0;
            if (!Take(piece, status, (std::string(call) + " " + key).c_str())) {
                status = model();
                modelGoesOn = status == 0 && *more == 1;
                return status;
            }
            if (status != 0) return status;
            std::size_t at = 0;
            while (at <= piece.size()) {
                const std::size_t end = std::min(piece.find('\n', at), piece.size());
                listing.push_back(piece.substr(at, end - at));
                at = end + 1;
            }
        }
        *more = 0;
        std::snprintf(entry, PROVIDER_NAME_SIZE, "%s", listing.front().c_str());
        listing.pop_front();
        if (!listing.empty()) *more = 1;
        return 0;
    }
    static std::vector<std::string> Fields(const std::string& line) {
        std::vector<std::string> fields;
        std::size_t at = 0;
        while (at <= line.size()) {
            const std::size_t end = std::min(line.find('|', at), line.size());
            fields.push_back(line.substr(at, end - at));
            at = end + 1;
        }
        return fields;
    }
    // A field as the library fills it: a text that fills the field has no terminator.
    template <std::size_t N>
    static void Fill(char (&field)[N], const std::string& text) {
        std::memset(field, 0, N);
        std::memcpy(field, text.data(), std::min(N, text.size()));
    }
    static int32_t Number(const std::vector<std::string>& fields, std::size_t i, int32_t fallback) {
        if (fields.size() <= i || fields[i].empty()) return fallback;
        return static_cast<int32_t>(std::strtol(fields[i].c_str(), nullptr, 10));
    }
    void TakeBatch() {
        std::string piece;
        int status = 0;
        if (!Take(piece, status, "Report")) return;
        batchTaken_ = true;
        if (status != 0) {
            batchStatus_ = status;
            return;
        }
        std::size_t at = 0;
        while (at < piece.size() && batch_.size() < 600) {
            const std::size_t end = std::min(piece.find('\n', at), piece.size());
            const std::vector<std::string> f = Fields(piece.substr(at, end - at));
            at = end + 1;
            IEC61850_REPORT_DATA r{};
            const bool first = f.size() > 3 && !f[3].empty();
            Fill(r.memberName, f.size() > 0 ? f[0] : "");
            Fill(r.value, f.size() > 1 ? f[1] : "");
            Fill(r.reasons, f.size() > 2 ? f[2] : "");
            Fill(r.reportId, f.size() > 3 ? f[3] : "");
            r.sequenceNumber = Number(f, 4, -1);
            Fill(r.entryId, f.size() > 5 ? f[5] : "");
            r.memberIndex = Number(f, 6, -1);
            r.bufferOverflow = Number(f, 7, first ? 0 : -1);
            r.moreSegmentsFollow = Number(f, 8, first ? 0 : -1);
            r.configurationRevision = Number(f, 9, first ? 1 : -1);
            Fill(r.dataSetName, f.size() > 10 ? f[10] : (first ? "LD0/LLN0$DS1" : ""));
            Fill(r.timeOfEntry, f.size() > 11 ? f[11] : "");
            r.subSequenceNumber = -1;
            batch_.push_back(r);
        }
    }

    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
    std::size_t calls_ = 0;
    std::map<std::string, std::deque<std::string>> open_;
    std::map<std::string, bool> modelListing_;
    std::deque<IEC61850_REPORT_DATA> batch_;
    bool batchTaken_ = false;
    int batchStatus_ = 0;
};

}  // namespace lumox::fuzz
