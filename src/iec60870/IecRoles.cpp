#include "iec60870/IecRoles.h"

namespace iec60870 {

namespace {
// clang-format off
constexpr SIecRoleTraits kRoles[] = {
//   role                         class name                controlled short  noTime float  scaled bitstr seq    cntSeq classes poll prefix
    {EIecRole::Ub101Controlled,   "CIec101UbSrvDataLayer",  true,      true,  true,  true,  true,  false, false, false, true,   15, "procEvent digitalInputEvent"},
    {EIecRole::Iec104Controlled,  "CIec104SrvDataLayer",    true,      false, true,  true,  true,  true,  true,  true,  false,  61, "procEvent_digitalInputEvent"},
    {EIecRole::Ub101Controlling,  "CIec101UbCliDataLayer",  false,     true,  false, true,  false, false, false, false, false,  15, "procEvent_digitalInputEvent"},
    {EIecRole::Iec104Controlling, "CIec104CliDataLayer",    false,     false, false, false, false, false, false, false, false,  15, "procEvent_digitalInputEvent"},
    {EIecRole::Balanced101,       "CIec101BalDataLayer",    true,      true,  true,  true,  true,  false, false, false, false,  15, "procEvent_digitalInputEvent"},
};
// clang-format on
}  // namespace

const SIecRoleTraits& RoleTraits(EIecRole role) { return kRoles[static_cast<uint8_t>(role)]; }

}  // namespace iec60870
