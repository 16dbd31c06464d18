#pragma once
// The IEC 61850 client's records of what it works with: one report control block in use, with
// its data set and report state, and one configured gateway object with its IED reference.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "iec61850/ClientTexts.h"
#include "iec61850/IedModel.h"

namespace Gateway::Protocol::Iec61850 {

// A report control block the client enables and receives reports from.
struct IEC61850_SERVER_RCB : RcbSettings {
    std::string ld;
    std::string ln;
    std::string name;
    // The reported data set as value text: the reference (or an "@name") in double quotes.
    std::string datSet;
    std::string rptId;                 // empty until learnt from a report
    std::vector<std::string> members;  // the data set's members in the IED's order
    int32_t giSent = 0;
    int32_t enabled = 0;
    char entryId[24] = {};  // entry id text of the last report; empty when none
    int32_t expectedSeqNum = 0;
    std::string dsLd;              // empty for "@" data sets
    std::string dsLn;              // empty for "@" data sets
    std::string dsName;
    int32_t confRevKnown = 0;
    uint32_t confRev = 0;
    bool overflow = false;       // this block reported a buffer overflow
    bool inSequence = true;
    // Another client held the block enabled, and that has been logged (once until it changes).
    bool usedByOtherLogged = false;
    // The integrity period the IED holds for the block (0: none, or TrgOps without it) and its
    // buffer time, both in ms, read when it was enabled; when its last report came (or the
    // block was enabled, or the association last tested).
    uint32_t integrityMs = 0;
    uint32_t bufferMs = 0;
    std::chrono::steady_clock::time_point lastReport{};
};

// ld "/" ln "$BR$" or "$RP$" name.
inline std::string RcbText(const IEC61850_SERVER_RCB& rcb) {
    return RcbText(rcb.ld, rcb.ln, rcb.name, rcb.unbuffered == 0);
}

// Kind codes of the linked setup objects.
enum ObjectKind : int32_t { KindDi = 0, KindAi = 1, KindCn = 2, KindDo = 3, KindAo = 4 };

// One DI, AI, CN, DO or AO object of the setup linked to the client.
struct ObjectEntry {
    uint32_t id = 0;        // setup object id: the key of the input and output operations
    std::string reference;  // IEC 61850 reference
    std::string suffix;     // inputs: the second ';' item of the address text
    int32_t index = 0;      // the link's address index
    int32_t kind = KindDi;
    double rawMin = 0;  // AI only
    double rawMax = 0;
    std::string selectDefinition;   // DO: kept by the controls
    std::string executeDefinition;  // DO and AO: kept by the controls
    uint8_t interlockCheck = 0;     // DO: the controls send the interlock check
    std::string controlValueType;   // AO: kept by the controls
    int16_t ctlModel = -1;          // DO and AO: ControlModelCode of the setup's ctlModel
    bool selected = false;          // DO and AO: the IED accepted this client's select, not yet taken up
};

// The last value the client gave an input object, with the quality it gave it: what is given
// again when only the IED's quality of it changes, or when a value of it is refused.
struct PushedInput {
    uint8_t state = 0;    // DI
    int32_t count = 0;    // CN
    double real = 0;      // AI
    bool singlePoint = false;
    bool invalid = false;
    bool notTopical = false;
};

}  // namespace Gateway::Protocol::Iec61850
