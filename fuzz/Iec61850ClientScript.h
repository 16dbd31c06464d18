#pragma once
// The IEC 61850 client's library (libmmsprov) as the fuzz programs of the client play it: each
// call that answers with a text or a status takes the next piece of the input (the pieces are
// separated by NUL bytes), and where the input has no piece left, or the piece is "=", a small
// IED answers as the client's tests describe it (a breaker position, a measured value, a counter
// and phase currents in one data set of a buffered report control block, a position and a set
// point to control). A piece "!<n>" answers status n (and no text); "!<n>:<text>" both.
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

#include "iec61850/ClientProviderApi.h"

namespace lumox::fuzz {

namespace Iec = Gateway::Protocol::Iec61850;

inline std::string Lines61850(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The IED of the tests, as texts.
struct ScriptIed {
    ScriptIed() {
        listings["LD"] = {"LD0"};
        listings["LN:LD0"] = {"LLN0", "XCBR1", "MMXU1", "GGIO1"};
        listings["DS:LD0/LLN0"] = {"DS1"};
        listings["BR:LD0/LLN0"] = {"brcb01"};
        listings["RP:LD0/LLN0"] = {"urcb01"};
        listings["MEMBERS:LD0/LLN0$DS1"] = {"LD0/XCBR1$ST$Pos", "LD0/MMXU1$MX$TotW", "LD0/GGIO1$ST$Cnt",
                                            "LD0/MMXU1$MX$A"};
        listings["DO:LD0/XCBR1$ST"] = {"Pos"};
        listings["DO:LD0/MMXU1$MX"] = {"TotW", "A"};
        const std::string position = Lines61850({"type struc {", "comps {", "name stVal,", "type bitString 2",
                                                 "name q,", "type bitString 13", "name t,", "type utcTime", "}", "}"});
        const std::string measured = Lines61850(
            {"type struc {", "comps {", "name mag,", "type struc {", "comps {", "name f,", "type floating-point {",
             "format-width: 32,", "exponent-width: 8 }", "}", "}", "name q,", "type bitString 13", "name t,",
             "type utcTime", "}", "}"});
        const std::string counter = Lines61850(
            {"type struc {", "comps {", "name stVal,", "type integer 32", "name q,", "type bitString 13", "}", "}"});
        std::vector<std::string> wye = {"type struc {", "comps {"};
        for (const char* phase : {"phsA", "phsB"}) {
            for (const char* line :
                 {"name %s,", "type struc {", "comps {", "name cVal,", "type struc {", "comps {", "name mag,",
                  "type struc {", "comps {", "name f,", "type floating-point {", "format-width: 32,",
                  "exponent-width: 8 }", "}", "}", "}", "}", "}", "}"}) {
                char text[64];
                std::snprintf(text, sizeof text, line, phase);
                wye.push_back(text);
            }
        }
        wye.push_back("}");
        wye.push_back("}");
        definitions["LD0/XCBR1$ST$Pos"] = position;
        definitions["LD0/MMXU1$MX$TotW"] = measured;
        definitions["LD0/GGIO1$ST$Cnt"] = counter;
        definitions["LD0/MMXU1$MX$A"] = Lines61850(wye);
        definitions["LD0/XCBR1$CO$Pos"] = "name SBO,\ntype visibleString -64\nname SBOw,\nname Oper,\n";
        definitions["LD0/XCBR1$CO$Pos$Oper$ctlVal"] = "type bitString 2";
        definitions["LD0/GGIO1$CO$SetPnt"] =
            "type struc {\ncomps {\nname SBO,\ntype visibleString -129\nname Oper,\ntype struc {\ncomps {\n"
            "name ctlVal,\ntype floating-point {\n";
        rcbValues["LD0/LLN0$BR$brcb01$RptEna"] = "F";
        rcbValues["LD0/LLN0$BR$brcb01$ConfRev"] = "+1";
        rcbValues["LD0/LLN0$BR$brcb01$DatSet"] = "\"LD0/LLN0$DS1\"";
        rcbValues["LD0/LLN0$RP$urcb01$RptEna"] = "F";
        rcbValues["LD0/LLN0$RP$urcb01$ConfRev"] = "+1";
        rcbValues["LD0/LLN0$RP$urcb01$DatSet"] = "\"LD0/LLN0$DS1\"";
        values["LD0/XCBR1$ST$Pos"] = "{[10],[0000000000000],(u12/16/2026_10:00:00.250,[00001010])}";
        values["LD0/MMXU1$MX$TotW"] = "{{f1.000000e-01},[1000000000000],(u12/16/2026_10:00:01.000,[01001010])}";
        values["LD0/GGIO1$ST$Cnt"] = "{257,[1100000000000]}";
        values["LD0/MMXU1$MX$A"] = "{{{{f1.500000e+00}}},{{{f2.500000e+00}}}}";
        values["LD0/XCBR1$ST$Pos$t"] = "(u12/16/2026_10:00:00.250,[00001010])";
        values["LD0/MMXU1$MX$TotW$t"] = "(u12/16/2026_10:00:01.000,[00001010])";
    }
    std::map<std::string, std::vector<std::string>> listings;
    std::map<std::string, std::string> definitions;
    std::map<std::string, std::string> rcbValues;
    std::map<std::string, std::string> values;
};

// The records of a report batch as the tests queue them.
inline std::string DefaultReports() {
    return "LD0/XCBR1$ST$Pos|{[10],[0100000000000],(u12/16/2026_10:00:00.250,[00001010])}|[data-change]|brcb01|0|"
           "'0011223344556677'\n"
           "LD0/MMXU1$MX$TotW|{{f1.000000e-01},[1000000000000],(u12/16/2026_10:00:01.000,[01001010])}|"
           "[data-change]\n"
           "LD0/GGIO1$ST$Cnt|{257,[1100000000000]}|[data-change]\n"
           "LD0/MMXU1$MX$A|{{{{f1.500000e+00}}},{{{f2.500000e+00}}}}|[general-interrogation]\n";
}

class ScriptedProvider : public Iec::ProviderApi {
public:
    ScriptedProvider(const uint8_t* data, std::size_t size) { Script(data, size); }

    // The pieces the next calls take, in place of those left.
    void Script(const uint8_t* data, std::size_t size) {
        pieces_.clear();
        next_ = 0;
        calls_ = 0;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= size && size != 0; ++i) {
            if (i == size || data[i] == 0) {
                pieces_.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
                start = i + 1;
            }
        }
    }

    int Init() override { return 0; }
    void Version(char* text, unsigned size) override { std::snprintf(text, size, "0.1"); }
    int Associate(const AssociateRecord*, int* index) override {
        std::string text;
        int status = 0;
        if (Take(text, status) && status != 0) return status;
        *index = 7;
        return 0;
    }
    int Release(int) override { return 0; }
    int Test(int) override {
        std::string text;
        int status = 0;
        Take(text, status);
        return status;
    }
    int GetServerDirectory(int, int, int* more, char* entry) override { return Next("LD", more, entry); }
    int GetLogicalDeviceDirectory(int, const char* ld, int* more, char* entry) override {
        return Next(std::string("LN:") + ld, more, entry);
    }
    int GetLogicalNodeDirectory(int, const char* ld, const char* ln, int acsiClass, const char* fc, int* more,
                                char* entry) override {
        if (acsiClass == 0) {
            return Next("DO:" + std::string(ld) + "/" + ln + (*fc != '\0' ? "$" + std::string(fc) : ""), more, entry);
        }
        const char* kind = acsiClass == 1 ? "DS:" : acsiClass == 2 ? "BR:" : "RP:";
        return Next(kind + std::string(ld) + "/" + ln, more, entry);
    }
    int GetDataSetDirectory(int, const char* ld, const char* ln, const char* ds, int* more, char* entry) override {
        return Next("MEMBERS:" + std::string(ld) + "/" + ln + "$" + ds, more, entry);
    }
    int GetDataDefinition(int, const char* ld, const char* ln, const char* fc, const char* name, const char* second,
                          char* text) override {
        return Answer(ied_.definitions, Reference(ld, ln, fc, name, second), "type boolean", 0, text,
                      PROVIDER_TEXT_SIZE);
    }
    int GetDataValues(int, const char* ld, const char* ln, const char* fc, const char* name, const char* second,
                      char* text) override {
        return Answer(ied_.values, Reference(ld, ln, fc, name, second), "error, object-non-existent", 10, text,
                      PROVIDER_TEXT_SIZE);
    }
    int SetDataValues(int, const char*, const char*, const char*, const char*, const char*, char* value) override {
        return Overwrite(value, PROVIDER_TEXT_SIZE);
    }
    int GetBrcbValues(int, const char* ld, const char* ln, const char* rcb, const char* attribute,
                      char* text) override {
        return Answer(ied_.rcbValues, std::string(ld) + "/" + ln + "$BR$" + rcb + "$" + attribute, "", 16, text,
                      PROVIDER_TEXT_SIZE);
    }
    int GetUrcbValues(int, const char* ld, const char* ln, const char* rcb, const char* attribute,
                      char* text) override {
        return Answer(ied_.rcbValues, std::string(ld) + "/" + ln + "$RP$" + rcb + "$" + attribute, "", 16, text,
                      PROVIDER_TEXT_SIZE);
    }
    int SetBrcbValues(int, const char* ld, const char* ln, const char* rcb, const char* attribute,
                      char* text) override {
        ied_.rcbValues[std::string(ld) + "/" + ln + "$BR$" + rcb + "$" + attribute] = text;
        return Overwrite(text, PROVIDER_TEXT_SIZE);
    }
    int SetUrcbValues(int, const char* ld, const char* ln, const char* rcb, const char* attribute,
                      char* text) override {
        ied_.rcbValues[std::string(ld) + "/" + ln + "$RP$" + rcb + "$" + attribute] = text;
        return Overwrite(text, PROVIDER_TEXT_SIZE);
    }
    int MmsRead(int, const char* prefix, const char** components, char* text) override {
        std::string answer;
        for (const char** c = components; *c != nullptr; ++c) {
            const auto found = ied_.rcbValues.find(std::string(prefix) + "$" + *c);
            answer += (c == components ? "" : ",") + (found == ied_.rcbValues.end() ? std::string("?") : found->second);
        }
        std::string piece;
        int status = 0;
        if (Take(piece, status)) answer = piece;
        std::snprintf(text, PROVIDER_NAME_SIZE, "%s", answer.c_str());
        return status;
    }
    int MmsWrite(int, const char*, const char** components, char**, char** results) override {
        std::string piece;
        int status = 0;
        const bool taken = Take(piece, status);
        // The piece's lines are the components' results.
        std::size_t at = 0;
        for (int i = 0; components[i] != nullptr; ++i) {
            std::string result;
            if (taken && at <= piece.size()) {
                const std::size_t end = std::min(piece.find('\n', at), piece.size());
                result = piece.substr(at, end - at);
                at = end + 1;
            }
            std::snprintf(results[i], PROVIDER_NAME_SIZE, "%s", result.c_str());
        }
        return status;
    }
    int CreateDataSet(int, const char*, const char**) override { return Status(); }
    int DeleteDataSet(int, const char*) override { return Status(); }
    int Select(int, const char*, const char*, const char*, const char*, char* text) override {
        std::string piece = "\"LD0/XCBR1$CO$Pos\"";
        int status = 0;
        Take(piece, status);
        std::snprintf(text, PROVIDER_TEXT_SIZE, "%s", piece.c_str());
        return status;
    }
    int SelectWithValue(int, const char*, const char*, const char*, const char*, char* value, const char*,
                        const char*, const char*) override {
        return Overwrite(value, PROVIDER_TEXT_SIZE);
    }
    int Operate(int, const char*, const char*, const char*, const char*, char* value, const char*, const char*,
                const char*) override {
        return Overwrite(value, PROVIDER_TEXT_SIZE);
    }
    int Cancel(int, const char*, const char*, const char*, const char*, char* value, const char*, const char*) override {
        return Overwrite(value, PROVIDER_TEXT_SIZE);
    }
    int GetUtcTime(int, char* time) override {
        std::string piece = "20261216T100000.000Z";
        int status = 0;
        Take(piece, status);
        std::snprintf(time, PROVIDER_TIME_SIZE, "%s", piece.c_str());
        return status;
    }
    // Each drain of the queue takes a piece: the batch it finds.
    int ReportQueueSize(int) override {
        if (batch_.empty() && batchStatus_ == 0) TakeBatch();
        return static_cast<int>(batch_.size());
    }
    int Report(int, int, int* moreData, int count, IEC61850_REPORT_DATA* data) override {
        *moreData = 0;
        if (batchStatus_ != 0) {
            const int status = batchStatus_;
            batchStatus_ = 0;
            return status;
        }
        if (batch_.empty() || count <= 0) return batch_.empty() ? ERROR_NO_REPORT : 0;
        for (int i = 0; i < count && !batch_.empty(); ++i) {
            data[i] = batch_.front();
            batch_.pop_front();
        }
        return 0;
    }
    int ReportMms(int, int, int* moreData, int, IEC61850_REPORT_DATA* data) override {
        *moreData = 0;
        std::string piece;
        int status = 0;
        if (!Take(piece, status)) {
            if (informationDone_) return ERROR_NO_REPORT;
            informationDone_ = true;
            piece = "LastApplError|{\"LD0/XCBR1$CO$Pos$Oper\",0,1,{0,\"\",0},16}";
        }
        if (status != 0) return status;
        *data = IEC61850_REPORT_DATA{};
        const std::vector<std::string> fields = Fields(piece);
        Fill(data->memberName, fields.size() > 0 ? fields[0] : "");
        Fill(data->value, fields.size() > 1 ? fields[1] : "");
        data->memberIndex = -1;
        return 0;
    }

    // Whether the input had pieces left once the run ended.
    bool Exhausted() const { return next_ >= pieces_.size(); }

private:
    static std::string Reference(const char* ld, const char* ln, const char* fc, const char* name, const char* second) {
        std::string reference = std::string(ld) + "/" + ln + "$" + fc + "$" + name;
        if (second != nullptr && *second != '\0') reference += std::string("$") + second;
        return reference;
    }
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
    int Status(const char* call = __builtin_FUNCTION()) {
        std::string text;
        int status = 0;
        Take(text, status, call);
        return status;
    }
    int Answer(const std::map<std::string, std::string>& model, const std::string& key, const char* missing,
               int missingStatus, char* text, std::size_t size, const char* call = __builtin_FUNCTION()) {
        std::string piece;
        int status = 0;
        if (!Take(piece, status, (std::string(call) + " " + key).c_str())) {
            const auto found = model.find(key);
            piece = found == model.end() ? missing : found->second;
            status = found == model.end() ? missingStatus : 0;
        }
        std::snprintf(text, size, "%s", piece.c_str());
        return status;
    }
    // The provider's answer written over the value the client sent.
    int Overwrite(char* value, std::size_t size, const char* call = __builtin_FUNCTION()) {
        std::string piece;
        int status = 0;
        if (Take(piece, status, call)) std::snprintf(value, size, "%s", piece.c_str());
        return status;
    }
    int Next(const std::string& key, int* more, char* entry, const char* call = __builtin_FUNCTION()) {
        *more = 0;
        auto& listing = open_[key];
        if (listing.empty()) {
            std::string piece;
            int status = 0;
            if (Take(piece, status, (std::string(call) + " " + key).c_str())) {
                if (status != 0) return status;
                std::size_t at = 0;
                while (at <= piece.size()) {
                    const std::size_t end = std::min(piece.find('\n', at), piece.size());
                    listing.push_back(piece.substr(at, end - at));
                    at = end + 1;
                }
            } else {
                const auto found = ied_.listings.find(key);
                if (found == ied_.listings.end() || found->second.empty()) return 0;
                listing.assign(found->second.begin(), found->second.end());
            }
        }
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
        if (!Take(piece, status, "Report")) {
            if (defaultBatchDone_) return;
            defaultBatchDone_ = true;
            piece = DefaultReports();
        }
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
    ScriptIed ied_;
    std::map<std::string, std::deque<std::string>> open_;
    std::deque<IEC61850_REPORT_DATA> batch_;
    int batchStatus_ = 0;
    bool defaultBatchDone_ = false;
    bool informationDone_ = false;
};

}  // namespace lumox::fuzz
