#pragma once
// A simulated IED of the two-device model in a temporary state directory, clients of it and the
// Python helper that drives its state, with calls that pump until their answer came. With
// LUMOX_MMS_PEER=iso the clients are ISO-on-TCP clients of the test IED (iso_ied.py), which
// serves the same model from the same state directory.
#include "mmsstack/MmsClient.h"
#include "mmsstack/ValueText.h"

#include "support/TempDir.h"
#include "support/TestIed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mmstest {

using namespace Gateway::MmsStack;

inline std::string TwoDeviceModel() { return std::string(LUMOX_SOURCE_DIR) + "/tests/mmsstack/two-device-model.json"; }

struct SeenMember {
    ReportHeader header;
    int index = -1;
    std::string reference;
    std::string value;   // value text
    std::string reason;  // reason as a value text, empty without
    bool first = false, last = false, byName = false;
};

struct SeenInfo {
    std::string name;  // "(none)" for a variable without a name
    std::string value;
};

class Recorder : public ReportHandlerInterface {
public:
    void OnReportMemberByIndex(const ReportHeader& h, const ReportMember& m) override { Add(h, m, false); }
    void OnReportMemberByName(const ReportHeader& h, const ReportMember& m) override { Add(h, m, true); }
    void OnInformationReport(const std::string* name, ByteView value) override {
        infos.push_back({name ? *name : "(none)", DecodeValueText(value)});
        order.push_back("info " + infos.back().name);
    }
    std::vector<SeenMember> members;
    std::vector<SeenInfo> infos;
    std::vector<std::string> order;

private:
    void Add(const ReportHeader& h, const ReportMember& m, bool byName) {
        SeenMember s{h, m.index, m.reference, DecodeValueText(m.value), m.reason.empty() ? "" : DecodeValueText(m.reason),
                     m.first, m.last, byName};
        members.push_back(s);
        order.push_back("member");
    }
};

class SimIedTest : public ::testing::Test {
public:
    lumox::test::TempDir dir;
    std::string state = (dir.Path() / "state").string();
    std::map<std::string, std::unique_ptr<lumox::test::TestIed>> ieds;
    std::array<uint8_t, 4> iedAddress{127, 0, 0, 1};

    void SetUp() override {
        if (lumox::test::IsoPeer()) IedFor(TwoDeviceModel());
    }

    std::unique_ptr<MmsClientInterface> NewClient(const std::string& model = TwoDeviceModel()) {
        if (!lumox::test::IsoPeer()) return CreateSimulatedClient({model, state});
        iedAddress = IedFor(model).Address();
        ClientOptions options;
        options.localAddress = {127, 0, 0, 1};
        return CreateIsoClient(options);
    }

    // The test IED of a model, started on first use.
    lumox::test::TestIed& IedFor(const std::string& model) {
        auto& ied = ieds[model];
        if (!ied) ied = std::make_unique<lumox::test::TestIed>(model, state, dir.Path() / ("ied" + std::to_string(ieds.size())));
        return *ied;
    }

    // Association parameters that reach the IED of the last client made.
    AssociateParams Params() const {
        AssociateParams p;
        p.iedAddress = iedAddress;
        return p;
    }

    // A client of the two-device model, associated, its reports going to rec when given.
    std::unique_ptr<MmsClientInterface> AssociatedClient(Recorder* rec = nullptr) {
        auto c = NewClient();
        if (rec) c->SetReportHandler(rec);
        Associate(*c);
        return c;
    }

    template <class Cond>
    static bool PumpUntil(MmsClientInterface& c, Cond cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            c.Pump(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Starts a request through start(callback-setter) and pumps until its answer; the status of
    // the start when it failed at once.
    template <class Start>
    static int Await(MmsClientInterface& c, Start start) {
        bool done = false;
        int status = -1;
        const int started = start([&](int s) {
            status = s;
            done = true;
        });
        if (started != 0) return started;
        EXPECT_TRUE(PumpUntil(c, [&] { return done; }));
        return status;
    }

    void Associate(MmsClientInterface& c) {
        const AssociateParams p = Params();
        ASSERT_EQ(0, Await(c, [&](auto cb) { return c.Associate(p, cb); }));
    }

    static std::vector<AccessResult> Read(MmsClientInterface& c, const std::vector<ObjectName>& names,
                                          int* status = nullptr) {
        std::vector<AccessResult> out;
        const int s = Await(c, [&](auto cb) {
            return c.Read(names, [&out, cb](int r, const std::vector<AccessResult>& res) {
                out = res;
                cb(r);
            });
        });
        if (status) *status = s;
        return out;
    }

    static std::string ReadText(MmsClientInterface& c, const std::string& name) {
        ObjectName n;
        ObjectName::Parse(name, n);
        const auto r = Read(c, {n});
        if (r.size() != 1) return "(no answer)";
        return r[0].Ok() ? DecodeValueText(r[0].data) : AccessErrorText(r[0].error);
    }

    // Writes value texts; per variable -1 or the access error; the whole status in *status.
    static std::vector<int> Write(MmsClientInterface& c, const std::vector<std::pair<std::string, std::string>>& writes,
                                  int* status = nullptr) {
        std::vector<ObjectName> names;
        std::vector<DataEncoder> data;
        for (const auto& [name, text] : writes) {
            ObjectName n;
            ObjectName::Parse(name, n);
            names.push_back(n);
            data.push_back([text = text](BerWriter& w) { return EncodeValueText(w, text); });
        }
        std::vector<int> out;
        const int s = Await(c, [&](auto cb) {
            return c.Write(names, data, [&out, cb](int r, const std::vector<int>& res) {
                out = res;
                cb(r);
            });
        });
        if (status) *status = s;
        return out;
    }

    // The Python helper on this IED's state directory; its exit status.
    int Helper(const std::string& args) {
        const std::string cmd = std::string(LUMOX_SYSTEM_PYTHON) + " " + LUMOX_SOURCE_DIR +
                                "/tests/mmsstack/sim_ied.py '" + state + "' " + args;
        return std::system(cmd.c_str());
    }

    std::string HelperOutput(const std::string& args) {
        const std::string cmd = std::string(LUMOX_SYSTEM_PYTHON) + " " + LUMOX_SOURCE_DIR +
                                "/tests/mmsstack/sim_ied.py '" + state + "' " + args;
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        while (p && fgets(buf, sizeof buf, p)) out += buf;
        if (p) pclose(p);
        return out;
    }
};

}  // namespace mmstest
