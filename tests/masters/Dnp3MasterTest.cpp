// The DNP3 master's reading of its setup (addresses, time-outs, time synchronisation, scan
// periods, the Port element) and its measurement handler fed with decoded values: point
// indexes, times, quality flags, several objects on one index.
#include "Dnp3Fixture.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "masters/dnp3/LumoxSOEHandler.h"
#include "support/LogCapture.h"

namespace {

using namespace lumox::test;
using namespace Gateway::Dnp3Stack;
using Gateway::Protocol::Dnp3::Dnp3Master;
using Gateway::Protocol::Dnp3::LumoxSOEHandler;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Base of the setup tests: they build a master from XML and read back the configuration it
// derived, without any traffic. The measurement tests further down reuse it to get registered
// objects.
class Dnp3Setup : public Dnp3Fixture {
public:
    // A master whose outstation never answers (nothing listens on the port).
    Dnp3Master& Quiet(const std::string& protocolMore = "",
                      const std::string& address = "<Local>1</Local><Remote>1024</Remote>",
                      const std::vector<Dnp3Obj>& objects = {{"DI", "1"}}) {
        // Passes false for withStatus, so there is no DI_status object. Make destroys the previous
        // master first, so a reference returned by an earlier call dangles after the next one.
        return Make(objects, TcpPort(FreePortNumber()), protocolMore, false, address);
    }
};

// Local and Remote are judged separately: a bad one takes its default (2 for Local, 1 for Remote)
// and logs its own warning, while a good one beside it is kept.
TEST_F(Dnp3Setup, EachMissingStationAddressFallsBackOnItsOwn) {
    struct Case {
        const char* xml;
        uint16_t local, remote;
        bool localWarning, remoteWarning;
    };
    // Zero, text and out-of-range numbers count as missing. 70000 does not fit in 16 bits; cut
    // down it would be 4464, but the expected result is the fallback 2.
    const Case cases[] = {
        {"<Local>1</Local><Remote>1024</Remote>", 1, 1024, false, false},
        {"", 2, 1, true, true},
        {"<Local>0</Local><Remote>7</Remote>", 2, 7, true, false},
        {"<Local>x</Local><Remote>7</Remote>", 2, 7, true, false},
        {"<Local>5</Local>", 5, 1, false, true},
        {"<Local>70000</Local><Remote>9</Remote>", 2, 9, true, false},
    };
    for (const Case& c : cases) {
        // The capture has to exist before Quiet, because the warnings are logged while the master
        // is being built. A new one for each case keeps the counts at zero or one.
        LogCapture log("test.dnp");
        Dnp3Master& m = Quiet("", c.xml);
        EXPECT_EQ(c.local, m.GetStackConfig().link.LocalAddr) << c.xml;
        EXPECT_EQ(c.remote, m.GetStackConfig().link.RemoteAddr) << c.xml;
        EXPECT_EQ(c.localWarning ? 1u : 0u, log.CountExactly("Fallback to Local: 2", "WARN")) << c.xml;
        EXPECT_EQ(c.remoteWarning ? 1u : 0u, log.CountExactly("Fallback to Remote: 1", "WARN")) << c.xml;
    }
}

TEST_F(Dnp3Setup, PollingTimeoutIsTheResponseTimeout) {
    struct Case {
        const char* xml;
        int64_t ms;
        bool warning;
    };
    // A missing, non-numeric or zero time-out gives 500 ms and a warning; only a usable number is
    // taken, as milliseconds.
    const Case cases[] = {
        {"", 500, true},
        {"<PollingTimeout>250</PollingTimeout>", 250, false},
        {"<PollingTimeout>abc</PollingTimeout>", 500, true},
        {"<PollingTimeout>0</PollingTimeout>", 500, true},
    };
    for (const Case& c : cases) {
        LogCapture log("test.dnp");
        Dnp3Master& m = Quiet(c.xml);
        EXPECT_EQ(c.ms, m.GetStackConfig().master.responseTimeout.GetMilliseconds()) << c.xml;
        EXPECT_EQ(c.warning ? 1u : 0u, log.CountExactly("No Response Timeout in config. Default to 500ms", "WARN"))
            << c.xml;
        // The text names 250ms because the table has a single valid row. Another valid value would
        // need its own expected text.
        if (!c.warning) {
            EXPECT_EQ(1u, log.CountExactly("Response Timeout set to: 250ms", "INFO"));
        }
    }
}

TEST_F(Dnp3Setup, TimeSynchronisationOnlyForIsEnabledOneOrTrue) {
    struct Case {
        const char* xml;
        TimeSyncMode mode;
    };
    // The comparison is exact and case-sensitive: "True" and "yes" leave synchronisation off, as
    // does an element without the attribute.
    const Case cases[] = {
        {"", TimeSyncMode::None},
        {"<TimeSync/>", TimeSyncMode::None},
        {"<TimeSync isEnabled=\"yes\"/>", TimeSyncMode::None},
        {"<TimeSync isEnabled=\"True\"/>", TimeSyncMode::None},
        {"<TimeSync isEnabled=\"1\"/>", TimeSyncMode::NonLAN},
        {"<TimeSync isEnabled=\"true\"/>", TimeSyncMode::NonLAN},
    };
    for (const Case& c : cases) {
        LogCapture log("test.dnp");
        Dnp3Master& m = Quiet(c.xml);
        EXPECT_EQ(c.mode, m.GetStackConfig().master.timeSyncMode) << c.xml;
        EXPECT_EQ(1u, log.CountExactly(c.mode == TimeSyncMode::NonLAN ? "TimeSync on" : "TimeSync off")) << c.xml;
    }
}

TEST_F(Dnp3Setup, IntegrityPeriodCountsMinutesClassPeriodsSeconds) {
    // These defaults must be checked before the second Quiet call below, which destroys this
    // master. Both defaults are the number 60, but it means minutes for the integrity scan and
    // seconds for the classes.
    Dnp3Master& defaults = Quiet();
    EXPECT_EQ(TimeDuration::Minutes(60), defaults.GetScanPeriods().integrity);
    EXPECT_EQ(TimeDuration::Seconds(60), defaults.GetScanPeriods().class1);
    EXPECT_EQ(TimeDuration::Seconds(60), defaults.GetScanPeriods().class3);

    LogCapture log("test.dnp");
    // Class2 is an explicit zero and Class3 is left out, so the two ways of reaching the default
    // period are both covered.
    Dnp3Master& set = Quiet("<Periods><Integrity>5</Integrity><Class1>7</Class1><Class2>0</Class2></Periods>");
    EXPECT_EQ(TimeDuration::Minutes(5), set.GetScanPeriods().integrity);
    EXPECT_EQ(TimeDuration::Seconds(7), set.GetScanPeriods().class1);
    EXPECT_EQ(TimeDuration::Seconds(60), set.GetScanPeriods().class2);
    EXPECT_EQ(TimeDuration::Seconds(60), set.GetScanPeriods().class3);
    // The log line shows the numbers as read, before the defaults apply: c2 and c3 appear as 0
    // although both scans run with 60 seconds.
    EXPECT_EQ(1u, log.CountExactly("Conf scan periods: i: 5 c1: 7 c2: 0 c3: 0", "INFO"));
}

TEST_F(Dnp3Setup, StackConfigurationOfTheMaster) {
    // The fixture keeps the master until the next Make or TearDown, so the configuration can be
    // held by reference throughout the test.
    const MasterStackConfig& c = Quiet().GetStackConfig();
    EXPECT_FALSE(c.master.disableUnsolOnStartup);
    EXPECT_FALSE(c.master.ignoreRestartIIN);
    // Unsolicited reporting covers the event classes only, whereas the integrity poll at startup
    // asks for all classes, static data included.
    EXPECT_EQ(ClassField::AllEventClasses().GetBitfield(), c.master.unsolClassMask.GetBitfield());
    EXPECT_EQ(ClassField::AllClasses().GetBitfield(), c.master.startupIntegrityClassMask.GetBitfield());
    // An event buffer overflow reported by the outstation triggers an integrity poll, but the mask
    // of zero below means that mere availability of events triggers no scan.
    EXPECT_TRUE(c.master.integrityOnEventOverflowIIN);
    EXPECT_EQ(0, c.master.eventScanOnEventsAvailableClassMask.GetBitfield());
    EXPECT_EQ(TimeDuration::Seconds(5), c.master.taskRetryPeriod);
    EXPECT_EQ(TimeDuration::Minutes(1), c.master.maxTaskRetryPeriod);
    EXPECT_EQ(TimeDuration::Seconds(10), c.master.taskStartTimeout);
    EXPECT_EQ(2048u, c.master.maxTxFragSize);
    EXPECT_EQ(2048u, c.master.maxRxFragSize);
    EXPECT_TRUE(c.link.IsMaster);
    EXPECT_FALSE(c.link.UseConfirms);
    EXPECT_EQ(0u, c.link.NumRetry);
    EXPECT_EQ(TimeDuration::Seconds(1), c.link.Timeout);
    EXPECT_EQ(TimeDuration::Minutes(1), c.link.KeepAliveTimeout);
}

// Configuration errors in the port must not throw out of Make. They are logged once and leave a
// master that can still be called but does nothing except report failure.
TEST_F(Dnp3Setup, AnUnusablePortElementLeavesTheProtocolInert) {
    struct Case {
        std::string port;
        const char* error;
    };
    // The first row has no Port element at all and gives the same message as a Port element
    // without a class.
    const Case cases[] = {
        {"", "Port XML, Attribute not found for attr class"},
        {"<Port><IpAddress>127.0.0.1</IpAddress></Port>", "Port XML, Attribute not found for attr class"},
        {"<Port class=\"Serial\"/>", "Port XML, Serial not supported"},
        {"<Port class=\"TcpIpClient\"><PortNumber>20000</PortNumber></Port>",
         "Port XML, TCP client channel 'test.dnp' has no host"},
        // The fake gateway has no port manager to look the hardware port up in.
        {"<Port class=\"SerialPort\"><Name>1</Name></Port>", "Port XML, not used by these tests"},
    };
    for (const Case& c : cases) {
        LogCapture log("test.dnp");
        Dnp3Master& m = Make({{"DI", "1"}, {"DO", "2"}}, c.port);
        EXPECT_EQ(1u, log.CountExactly(c.error, "ERROR")) << c.port;
        // This line is logged even when the transport failed, so it does not signal success;
        // IsPortError does.
        EXPECT_EQ(1u, log.CountExactly("Configure Transport done", "INFO")) << c.port;
        EXPECT_TRUE(m.IsPortError());
        EXPECT_EQ(nullptr, m.GetDnp3Access()) << "no objects are registered";
        // Process is called twice to show that the failure lasts and that a repeated call does not
        // clear it.
        EXPECT_EQ(CProtocol::Failure, m.Process());
        EXPECT_EQ(CProtocol::Failure, m.Process());
    }
}

// The setup is assembled by hand because Register throws here: inside Make the exception would
// escape before ConfigureProtocolNode ran, and the state after a failed registration could not be
// checked.
TEST_F(Dnp3Setup, AnUnknownObjectTypeStopsTheRegistration) {
    const std::string text =
        "<Setup><Channel id=\"c\" comment=\"dnp\">" + TcpPort(FreePortNumber()) +
        "<Device id=\"d\"><Protocol id=\"p\" comment=\"dnp\"><Type isMaster=\"1\">DNP3 v</Type></Protocol><Objects>"
        "<Object type=\"XY\" id=\"XY_0\"><Address>1</Address></Object></Objects></Device></Channel></Setup>";
    setupXml = XmlConfig::XMLNodeExt(XMLNode::parseString(text.c_str(), "Setup"));
    gateway = std::make_unique<FakeGateway>();
    channel = std::make_unique<FakeChannel>(*gateway, "dnp", setupXml.GetChild("Channel"));
    master = std::make_unique<Dnp3Master>(channel.get(), nullptr, setupXml.GetChild("Channel"), manager.get());
    try {
        master->Register();
        FAIL() << "Register accepted an unknown object type";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("unknown object type", e.what());
    }
    // Configuring after the failed registration must not throw, and Process then reports failure.
    master->ConfigureProtocolNode();
    EXPECT_EQ(CProtocol::Failure, master->Process());
}

// 65535 is the highest index accepted. 65536 gets kNoPointIndex, so it cannot wrap to point 0,
// while an empty or non-numeric address reads as index 0.
TEST_F(Dnp3Setup, PointIndexesAboveSixteenBitsAreRefused) {
    LogCapture log("test.dnp");
    Dnp3Master& m = Quiet("", "<Local>1</Local><Remote>1024</Remote>",
                          {{"DI", "65535"}, {"DI", "65536"}, {"DI", ""}, {"DI", "abc"}});
    const auto& inputs = m.GetDnp3Access()->GetDigitalInputs();
    ASSERT_EQ(4u, inputs.size());
    EXPECT_EQ(65535, inputs[0]->mIndex);
    EXPECT_EQ(Gateway::Protocol::Dnp3::kNoPointIndex, inputs[1]->mIndex);
    EXPECT_EQ(0, inputs[2]->mIndex);
    EXPECT_EQ(0, inputs[3]->mIndex);
    // The object is named by its id, whose number is the position in the list: DI_1 is the second
    // entry.
    EXPECT_EQ(1u, log.Count("DI_1: Address 65536 is no DNP3 point index"));
}

// --- the measurement handler -------------------------------------------------------------------

class Dnp3Measurements : public Dnp3Setup {
public:
    // The base SetUp goes first, since it installs the factories that Make's objects need. The ids
    // follow the positions in the list: DI_0 to DI_3, AI_4, CN_5 and DO_6. 65543 is 65536 + 7,
    // chosen to expose an index cut to 16 bits.
    void SetUp() override {
        Dnp3Setup::SetUp();
        Dnp3Master& m = Quiet("", "<Local>1</Local><Remote>1024</Remote>",
                              {{"DI", "7"}, {"DI", "7"}, {"DI", "65543"}, {"DI", "3"}, {"AI", "2"}, {"CN", "4"},
                               {"DO", "7"}});
        handler = std::make_unique<LumoxSOEHandler>(m.GetLogger(), m.GetDnp3Access());
    }
    // Hands the points to the handler as one response header, bypassing the stack and the network.
    // Group and variation only describe the header; the type T selects the Process overload. The
    // defaults, 1 and 2, are binary inputs with flags.
    template <class T>
    void Feed(std::vector<Indexed<T>> points, uint8_t group = 1, uint8_t variation = 2) {
        HeaderInfo info;
        info.gv = GroupVariation{group, variation};
        info.qualifier = QualifierCode::UINT16_START_STOP;
        handler->Process(info, VectorCollection<Indexed<T>>(points));
    }
    // Bound to the objects of the master built in SetUp. A test that calls Make again would need a
    // new handler.
    std::unique_ptr<LumoxSOEHandler> handler;
};

constexpr uint8_t kOnline = 0x01;
// The same instant as DNPTime(1000000000000): that many milliseconds after 1970, or 1,000,000,000
// seconds.
const ptime kPointTime = time_from_string("2001-09-09 01:46:40");

TEST_F(Dnp3Measurements, PointsWithoutTimeTakeTheGatewayTimeAndGwTime) {
    // Taken before the feed, so that the assigned time can be bracketed between this value and a
    // second reading afterwards.
    const ptime before = Now();
    Feed<Binary>({{Binary{true, kOnline, DNPTime()}, 7}});
    // Both objects of index 7, not the one whose Address 65543 would wrap to 7.
    EXPECT_EQ(std::vector<double>{2}, Values("DI_0"));
    EXPECT_EQ(std::vector<double>{2}, Values("DI_1"));
    EXPECT_TRUE(Values("DI_2").empty());
    EXPECT_TRUE(Values("DI_3").empty());
    // 0x200 is the sole bit set: it marks a time supplied by the gateway, and an online point adds
    // no quality bits.
    EXPECT_EQ(0x200u, LastBits("DI_0"));
    EXPECT_GE(Times("DI_0").back(), before);
    EXPECT_LE(Times("DI_0").back(), Now());
}

TEST_F(Dnp3Measurements, PointsWithTimeKeepTheirTime) {
    Feed<Counter>({{Counter{12, kOnline, DNPTime(1000000000000ull)}, 4}}, 22, 5);
    EXPECT_EQ(std::vector<double>{12}, Values("CN_5"));
    // The point brought its own time, so the gateway-time bit 0x200 stays clear.
    EXPECT_EQ(0u, LastBits("CN_5"));
    EXPECT_EQ(kPointTime, Times("CN_5").back());
    EXPECT_EQ(kPointTime, Gateway::Protocol::Dnp3::PointTime(DNPTime(1000000000000ull)));
}

// Both counter types reach the object by index 4 alone, so 5 and then 9 arrive in the order the
// headers were processed.
TEST_F(Dnp3Measurements, FrozenCountersAndCountersFeedTheSameObjectsInHeaderOrder) {
    Feed<FrozenCounter>({{FrozenCounter{5, kOnline, DNPTime()}, 4}}, 21, 1);
    Feed<Counter>({{Counter{9, kOnline, DNPTime()}, 4}}, 20, 1);
    EXPECT_EQ((std::vector<double>{5, 9}), Values("CN_5"));
}

TEST_F(Dnp3Measurements, DoubleBitInputsGiveTheirStateCode) {
    // Three points with the same index in one header give three values, none merged. Off is 1, on
    // is 2 and indeterminate is 3, so a double-bit on matches the 2 that a true single-bit input
    // gives.
    Feed<DoubleBitBinary>({{DoubleBitBinary{DoubleBit::DETERMINED_OFF, kOnline, DNPTime()}, 3},
                           {DoubleBitBinary{DoubleBit::INDETERMINATE, kOnline, DNPTime()}, 3},
                           {DoubleBitBinary{DoubleBit::DETERMINED_ON, kOnline, DNPTime()}, 3}},
                          3, 2);
    EXPECT_EQ((std::vector<double>{1, 3, 2}), Values("DI_3"));
}

TEST_F(Dnp3Measurements, QualityFlagsOfThePointsReachTheObjects) {
    struct Case {
        uint8_t flags;
        uint32_t analogBits, binaryBits;
    };
    // ONLINE clear or COMM_LOST: Invalid and NotTopical; OVER_RANGE (an analog's bit 5, a
    // binary's chatter filter): Overflow for analogs only; RESTART and forcing change nothing.
    const Case cases[] = {
        {0x01, 0x0, 0x0}, {0x00, 0x3, 0x3}, {0x05, 0x3, 0x3}, {0x21, 0x4, 0x0}, {0x20, 0x7, 0x3}, {0x1B, 0x0, 0x0},
    };
    for (const Case& c : cases) {
        // The explicit time keeps the gateway-time bit out of the result, so LastBits holds
        // quality bits alone.
        Feed<Analog>({{Analog{1.5, c.flags, DNPTime(1)}, 2}}, 30, 1);
        Feed<Binary>({{Binary{true, c.flags, DNPTime(1)}, 3}});
        EXPECT_EQ(c.analogBits, LastBits("AI_4")) << int(c.flags);
        EXPECT_EQ(c.binaryBits, LastBits("DI_3")) << int(c.flags);
        EXPECT_EQ(c.analogBits, Gateway::Protocol::Dnp3::QualityBits(c.flags, true));
    }
}

// The indexes are those of real objects: 7 belongs to DI_0 and DO_6, and 2 to AI_4. A handler that
// looked only at the index would change them.
TEST_F(Dnp3Measurements, OutputStatusesAndCommandEventsChangeNoObject) {
    Feed<BinaryOutputStatus>({{BinaryOutputStatus{true, kOnline, DNPTime()}, 7}}, 10, 2);
    Feed<AnalogOutputStatus>({{AnalogOutputStatus{3.0, kOnline, DNPTime()}, 2}}, 40, 1);
    Feed<BinaryCommandEvent>({{BinaryCommandEvent{true, CommandStatus::NOT_SUPPORTED, DNPTime()}, 7}}, 13, 1);
    EXPECT_TRUE(Values("DI_0").empty());
    EXPECT_TRUE(Values("AI_4").empty());
    EXPECT_TRUE(Responses("DO_6").empty());
}

// Header and point lines are per response and per value: debug lines, none at info or warn.
TEST_F(Dnp3Measurements, HeadersAndPointsAreLoggedOnlyWithDebugEnabled) {
    {
        LogCapture log("test.dnp", log4cxx::Level::getDebug());
        Feed<Counter>({{Counter{12, kOnline, DNPTime(1000000000000ull)}, 4}}, 22, 5);
        // Feed fills in just the variation and the qualifier, so the header line reports no
        // timestamp even though the point line prints one.
        EXPECT_EQ(1u, log.CountExactly("Header: GroupVariation = Group22Var5 16-bit start stop timestamps: no timestamp",
                                       "DEBUG"));
        EXPECT_EQ(1u, log.CountExactly("[4] : 12 : 2001-Sep-09 01:46:40", "DEBUG"));
    }
    for (const auto& level : {log4cxx::Level::getInfo(), log4cxx::Level::getWarn()}) {
        LogCapture quiet("test.dnp", level);
        Feed<Counter>({{Counter{13, kOnline, DNPTime()}, 4}}, 20, 1);
        EXPECT_TRUE(quiet.Lines().empty()) << level->toString();
    }
    // The log level affects the lines alone: 12 came from the debug pass and 13 once from each
    // quiet pass.
    EXPECT_EQ((std::vector<double>{12, 13, 13}), Values("CN_5"));
}

// The lookup by point index finds every object of an index, in container order, whether the
// indexes lie close together (looked up by table) or far apart (searched), and nothing for an
// index no object has.
TEST(Dnp3PointTable, FindsEveryObjectOfAnIndexDenseOrSparse) {
    struct Point {
        int mIndex;
        bool HasPoint() const { return mIndex >= 0; }
    };
    struct Case {
        std::vector<int> indexes;  // of the objects in container order; -1: no point
    };
    // The rows cover a dense run, duplicates mixed with a pointless object, a range spread over
    // all 16 bits, a single object, no objects and only objects without a point.
    const std::vector<Case> cases = {
        {{0, 1, 2, 3}},
        {{3, 1, 1, 0, -1, 3, 2}},
        {{65535, 0, 40000, 65535}},
        {{7}},
        {{}},
        {{-1, -1}},
    };
    for (const Case& c : cases) {
        std::vector<Point> points;
        for (int index : c.indexes) points.push_back(Point{index});
        // The pointers are collected in a second loop, after points has its final size, because a
        // growing vector may move its elements and leave earlier pointers dangling.
        std::vector<Point*> objects;
        for (Point& point : points) objects.push_back(&point);
        Gateway::Protocol::Dnp3::PointTable<Point> table;
        table.Build(objects);
        // Besides the indexes in use, the probes include near misses such as 4, 8 and 65534, which
        // catch errors at the edges of a table or a search.
        for (int index : {0, 1, 2, 3, 4, 7, 8, 40000, 65534, 65535}) {
            // The expected result comes from a plain scan in container order. Pointers are
            // compared, so duplicates must be the right objects in the right order: in the second
            // row, index 3 must give the first object and then the sixth.
            std::vector<const Point*> expected;
            for (const Point& point : points)
                if (point.mIndex == index) expected.push_back(&point);
            std::vector<const Point*> found;
            table.ForEach(static_cast<uint16_t>(index), [&](const Point& point) { found.push_back(&point); });
            EXPECT_EQ(found, expected) << "index " << index << " of " << c.indexes.size() << " objects";
        }
    }
}

}  // namespace
