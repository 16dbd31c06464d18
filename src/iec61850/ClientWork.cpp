// The Work state of an associated IEC 61850 client: draining the report queue of its
// association and keeping the association alive with the provider's test service.
#include "iec61850/Iec61850Client.h"

namespace Gateway::Protocol::Iec61850 {

void Iec61850Client::ClientStateWork() {
    if (setup_.webServerOnlyMode) return;
    DrainReports();
    KeepAlive();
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
