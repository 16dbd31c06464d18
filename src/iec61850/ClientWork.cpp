// The Work state of an associated IEC 61850 client: enabling the report control blocks not
// yet enabled, draining the report queue of its association and keeping the association alive
// with the provider's test service.
#include "iec61850/Iec61850Client.h"

namespace Gateway::Protocol::Iec61850 {

void Iec61850Client::ClientStateWork() {
    RetryRcbEnable();
    if (clientState_ != Work) return;  // the connection was lost
    if (setup_.webServerOnlyMode) return;
    DrainReports();
    KeepAlive();
}

void Iec61850Client::RetryRcbEnable() {
    if (!rcbsInUse_ || !rcbRetryTimer_.IsExpired()) return;
    uint32_t period = rcbRetryTimer_.GetPeriodMs();
    for (IEC61850_SERVER_RCB& rcb : serverRcbs_) {
        if (rcb.enabled != 0) continue;
        const int result = RcbEnable(rcb);
        if (clientState_ != Work) return;
        if (result != 0) {
            LOG4CXX_INFO(GetLogger(), "Retry RcbEnable status=" << result << "()," << rcb.ld << "/" << rcb.ln << "$"
                                                                << rcb.name << " DatSet=" << rcb.datSet);
            period = 30000;
        } else {
            rcb.giSent = 0;
            rcb.enabled = 1;
            period = 10;
        }
    }
    rcbRetryTimer_.StartMs(period);
}

void Iec61850Client::ProcessReport(IEC61850_REPORT_DATA* record) {
    LOG4CXX_TRACE(GetLogger(), "report record of " << record->dataSetName);
}

void Iec61850Client::DrainReports() {
    if (reportBuffer_.empty()) reportBuffer_.resize(kReportBatch);
    for (;;) {
        const int size = api_->ReportQueueSize(connectionIndex_);
        const int count = std::min(std::max(size, 0), kReportBatch);
        int moreData = 0;
        const int status = api_->Report(connectionIndex_, 1, &moreData, count, reportBuffer_.data());
        if (status != 0) {
            // Anything but "no report within the wait" may be a lost connection: test it now.
            if (status != ERROR_NO_REPORT) testTimer_.StartMs(0);
            return;
        }
        for (int i = 0; i < count; ++i) ProcessReport(&reportBuffer_[static_cast<std::size_t>(i)]);
        testTimer_.StartMs(kTestPeriodMs);
        if (size <= kReportBatch && moreData == 0) return;
    }
}

void Iec61850Client::KeepAlive() {
    if (!testTimer_.IsExpired()) return;
    const int status = api_->Test(connectionIndex_);
    if (status == 0) {
        testFailCount_ = 0;
        testTimer_.StartMs(kTestPeriodMs);
        LOG4CXX_TRACE(GetLogger(), "iec61850_test() ok");
        return;
    }
    if (++testFailCount_ > 2) {
        LOG4CXX_ERROR(GetLogger(), "iec61850_test() with status " << StatusText(status) << ", reset communication");
        SetState(Release);
        clientTimer_.StartMs(kRetryMs);
    } else {
        LOG4CXX_WARN(GetLogger(), "iec61850_test() failed with status " << StatusText(status)
                                                                        << " => possible loss of connection with server");
    }
    testTimer_.StartMs(10);
}

}  // namespace Gateway::Protocol::Iec61850
