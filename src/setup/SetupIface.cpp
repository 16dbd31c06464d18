/*
 * Implements the port data shared by both kinds of setup and the channel list of the binary one.
 * Finders and corrections are stored by port index while the hardware configuration is applied,
 * and looked up by the same index later. CSetupBase frees its channels and objects when it is
 * destroyed.
 */
#include "setup/SetupIface.h"

#include "port/SerialPortFinder.h"

#include <sstream>
#include <stdexcept>

SetupIface::SetupIface() = default;

int SetupIface::GetTimeSyncCorrectionMs(unsigned portIndex) {
    return timeSyncCorrections_[portIndex];  // a port never set reads (and keeps) 0
}

CSetupProtocol* SetupIface::CreateRtcMasterProtocol() {
    auto* protocol = new CSetupProtocol(CSetupProtocol::PROTOCOL_VX3_RTC_MASTER, 0, true, 0);
    protocol->SetComment("RtcMaster");
    protocol->AddConf(new CSetupGeneralConf(1, 0, 0, 0, false, false, 0, false, 500, 0, 0, 0, 0, 0, 0, false));
    return protocol;
}

void SetupIface::SetPortFinder(unsigned portIndex, Gateway::Port::SerialPortFinder* finder) {
    // Checked before the duplicate test, so a null finder raises even for a port that already has
    // one.
    if (!finder) throw std::invalid_argument("Null pointer in ptr_map_adapter::insert()");
    if (finders_.count(portIndex)) {
        delete finder;  // the first finder of a port stays
        return;
    }
    finders_[portIndex].reset(finder);
}

Gateway::Port::SerialPortFinder* SetupIface::GetPortFinder(unsigned portIndex) const {
    auto it = finders_.find(portIndex);
    return it == finders_.end() ? nullptr : it->second.get();
}

CSetupBase::~CSetupBase() {
    delete objects;
    for (CSetupChannel* channel : channels) delete channel;
}

CSetupChannel* CSetupBase::GetChannel(unsigned index) {
    return channels.at(index);
}

std::string CSetupBase::GetSetupText() {
    std::ostringstream os;
    for (CSetupChannel* channel : channels) {
        if (channel->GetProtocolCount() > 0) {
            // The first protocol decides for the whole channel. A channel without protocols is
            // still written, and Print leaves none out.
            auto type = channel->GetProtocol(0)->GetType();
            if (type == CSetupProtocol::PROTOCOL_NONE || type == CSetupProtocol::PROTOCOL_FORMULA) continue;
        }
        os << *channel << "\n";
    }
    return os.str();
}

void CSetupBase::Print(std::ostream& os) {
    for (CSetupChannel* channel : channels) os << *channel << "\n";
}
