#include "iec60870/IecRoles.h"

namespace iec60870 {

namespace {
// clang-format off
constexpr SIecRoleTraits kRoles[] = {
//   role                         class name                controlled controlling short  noTime float  scaled bitstr seq    cntSeq classes poll prefix
    {EIecRole::Ub101Controlled,   "CIec101UbSrvDataLayer",  true,      false,      true,  true,  true,  true,  false, false, false, true,   15, "procEvent digitalInputEvent"},
    {EIecRole::Iec104Controlled,  "CIec104SrvDataLayer",    true,      false,      false, true,  true,  true,  true,  true,  true,  false,  61, "procEvent_digitalInputEvent"},
    {EIecRole::Ub101Controlling,  "CIec101UbCliDataLayer",  false,     true,       true,  false, true,  false, false, false, false, false,  15, "procEvent_digitalInputEvent"},
    {EIecRole::Iec104Controlling, "CIec104CliDataLayer",    false,     true,       false, false, false, false, false, false, false, false,  15, "procEvent_digitalInputEvent"},
    // Both at once on the balanced line: format 3 goes out as short float, no force-no-time.
    {EIecRole::Balanced101,       "CIec101BalDataLayer",    true,      true,       true,  false, true,  false, false, false, false, false,  15, "procEvent_digitalInputEvent"},
};
// clang-format on
}  // namespace

const SIecRoleTraits& RoleTraits(EIecRole role) { return kRoles[static_cast<uint8_t>(role)]; }

}  // namespace iec60870
