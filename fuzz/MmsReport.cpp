// The body of an information report from an IED through its decoder and the delivery to the
// report hooks, which read every field and view they are handed.
#include "FuzzSupport.h"

#include "mmsstack/MmsReports.h"

using namespace Gateway::MmsStack;

namespace {

class TouchingHooks : public ReportHandlerInterface {
public:
    void OnReportMemberByIndex(const ReportHeader& h, const ReportMember& m) override { Touch(h, m); }
    void OnReportMemberByName(const ReportHeader& h, const ReportMember& m) override { Touch(h, m); }
    void OnInformationReport(const std::string* name, ByteView value) override {
        sum_ += (name ? name->size() : 0) + Sum(value);
    }

private:
    static size_t Sum(ByteView v) {
        size_t s = 0;
        for (uint8_t b : v) s += b;
        return s;
    }
    void Touch(const ReportHeader& h, const ReportMember& m) {
        sum_ += h.rptId.size() + h.datSet.size() + m.reference.size() + Sum(m.value) + Sum(m.reason) + size_t(m.index);
    }
    volatile size_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InformationReport report;
    std::string error;
    if (!DecodeInformationReport(ByteView(data, size), report, error)) return 0;
    TouchingHooks hooks;
    DeliverInformationReport(report, hooks, error);
    return 0;
}
