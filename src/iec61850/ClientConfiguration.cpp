// What an associated IEC 61850 client learns of its IED before it works: the model, the
// pairing of the gateway's objects with it and the report control blocks. This version reads
// no model: the client goes straight on to work with its association (keep-alive, reports of
// blocks enabled elsewhere, the readout on request).
#include "iec61850/Iec61850Client.h"

namespace Gateway::Protocol::Iec61850 {

void Iec61850Client::ClientStateConfFromNetwork() { SetState(InitObjects); }

void Iec61850Client::ClientStateConfFromNetworkOnlyDataSetMembers() { SetState(InitObjects); }

void Iec61850Client::ClientStateInitObjects() {
    objectsInitialised_ = true;
    LOG4CXX_INFO(GetLogger(), "IED objects configured: " << objectsConfigured_);
    SetState(FilterConf);
}

void Iec61850Client::ClientStateFilterConf() { SetState(StartWork); }

void Iec61850Client::DisableRcbs() {}

void Iec61850Client::ProcessReport(IEC61850_REPORT_DATA* record) {
    LOG4CXX_TRACE(GetLogger(), "report record of " << record->dataSetName);
}

}  // namespace Gateway::Protocol::Iec61850
