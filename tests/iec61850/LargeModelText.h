#pragma once
// The model of a large IED for the simulated IED: one logical device LD0 of `nodes` logical
// nodes GGIO1... with `objects` measured values AnIn1... each (magnitude, quality, time), a data
// set LD0/LLN0$DS1 of the magnitude of AnIn1 of the first 200 nodes and a buffered block
// brcb01 over it; the IED answers 400 names per get-name-list.
#include <string>

namespace lumox::test {

inline std::string LargeModelText(int nodes, int objects) {
    std::string text = "{\n  \"edition\": 2,\n  \"namesPerResponse\": 400,\n  \"devices\": {\n    \"LD0\": {\n"
                       "      \"LLN0\": {\"ST\": {\"Mod\": {\"stVal\": \"integer 8 = 1\", \"q\": \"bitString 13\", "
                       "\"t\": \"utcTime\"}}}";
    for (int n = 1; n <= nodes; ++n) {
        text += ",\n      \"GGIO" + std::to_string(n) + "\": {\"MX\": {";
        for (int o = 1; o <= objects; ++o)
            text += std::string(o > 1 ? ", " : "") + "\"AnIn" + std::to_string(o) +
                    "\": {\"mag\": {\"f\": \"floating 32 = f1\"}, \"q\": \"bitString 13\", \"t\": \"utcTime\"}";
        text += "}}";
    }
    text += "\n    }\n  },\n  \"dataSets\": {\"LD0/LLN0$DS1\": [";
    for (int n = 1; n <= 200 && n <= nodes; ++n)
        text += std::string(n > 1 ? ", " : "") + "\"LD0/GGIO" + std::to_string(n) + "$MX$AnIn1$mag$f\"";
    text += "]},\n  \"reports\": {\"LD0/LLN0$BR$brcb01\": {\"datSet\": \"LD0/LLN0$DS1\", \"rptId\": \"brcb01\", "
            "\"confRev\": 1, \"optFlds\": \"[0111111111]\", \"trgOps\": \"[011111]\"}}\n}\n";
    return text;
}

}  // namespace lumox::test
