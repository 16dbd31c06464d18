// setupquery, built once per product edition (LUMOX_EDITION_KDR, _VXQ or _VX3E).
#include "setupquery/SetupQueryTool.h"

#include <iostream>

int main(int argc, char** argv) {
#if defined(LUMOX_EDITION_VXQ)
    const auto edition = SetupQueryTool::Edition::Vxq;
#elif defined(LUMOX_EDITION_VX3E)
    const auto edition = SetupQueryTool::Edition::Vx3e;
#else
    const auto edition = SetupQueryTool::Edition::Kdr;
#endif
    return SetupQueryTool::Run(edition, std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
