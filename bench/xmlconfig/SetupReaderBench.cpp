// Reading a large setup: parse of the text and the setup reader's walk over it.
// Counters: objects read, peak resident set of the process and heap bytes held by one parsed
// and read setup; for the tree alone, heap bytes of a parsed setup and of its deep copy.
#include "xmlconfig/XmlGateway.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <sstream>
#include <string>

namespace {

// A setup of `channels` Modbus TCP master channels with `perChannel` objects each, one IEC 104
// slave channel serving all of them, and a global object per channel.
std::string MakeSetup(int channels, int perChannel) {
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n<Setup><Device id=\"Gateway\"><QNV><Version>6.1.0.2190</Version></QNV><Objects>";
    int oldId = 0;
    for (int c = 0; c < channels; ++c) {
        x << "<Object type=\"DI\" id=\"DI_" << c << "_comm\" oldId=\"" << oldId++ << "\" comment=\"comm " << c
          << "\"><Address>0</Address></Object>";
    }
    x << "</Objects>";
    const char* kinds[] = {"DI", "AI", "CN", "DO", "AO"};
    std::ostringstream slave;
    for (int c = 0; c < channels; ++c) {
        x << "<Channel id=\"chan_" << c << "\" comment=\"PLC " << c << "\"><Port class=\"TcpIpClient\"><IpAddress>127.0.0.1"
          << "</IpAddress><PortNumber>" << 1500 + c << "</PortNumber><Interface>lo</Interface></Port>"
          << "<Device id=\"dev_" << c << "_0\"><Protocol id=\"mb_" << c + 1 << "\" unique=\"" << c + 1 << "\">"
          << "<Type isMaster=\"1\">ModBus TCP</Type><Address>1</Address><TimeSync isEnabled=\"false\"/>"
          << "<Status ref=\"DI_" << c << "_comm\"/></Protocol><Objects>";
        for (int i = 0; i < perChannel; ++i, ++oldId) {
            const char* kind = kinds[i % 5];
            x << "<Object type=\"" << kind << "\" id=\"" << kind << "_" << oldId << "\" oldId=\"" << oldId
              << "\" comment=\"Point " << oldId << "\"><Address>" << 40001 + i << "</Address><SubType>Float</SubType>"
              << "<Filter class=\"Deadband\"><Type>Absolute</Type><Threshold>0.5</Threshold>"
              << "<Filter class=\"AddToBuffer\"><Target ref=\"B_" << oldId << "\"/></Filter></Filter></Object>";
            slave << "<Object type=\"" << kind << "\" id=\"S_" << oldId << "\" oldId=\"" << oldId << "\" comment=\"Point "
                  << oldId << "\"><Address>" << 1000 + oldId << "</Address><Buffer id=\"B_" << oldId
                  << "\"><Depth>100</Depth></Buffer></Object>";
        }
        x << "</Objects></Device></Channel>";
    }
    x << "<Channel id=\"chan_" << channels << "\" comment=\"Control centre\"><Port class=\"TcpIpServer\"><PortNumber>2404"
      << "</PortNumber><Interface>lo</Interface></Port><Device><Protocol><Type>IEC104</Type><TimeSync isEnabled=\"1\"/>"
      << "</Protocol><Objects>" << slave.str() << "</Objects></Device></Channel>";
    x << "</Device></Setup>\n";
    return x.str();
}

long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void ReadSetup(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0));
    const int channels = 20;
    const std::string text = MakeSetup(channels, objects / channels);
    std::size_t heap = 0;
    for (auto _ : state) {
        std::size_t before = mallinfo2().uordblks;
        XMLNode setup = XMLNode::parseString(text.c_str(), "Setup");
        XmlConfig::XmlGateway gateway(XmlConfig::XMLNodeExt(setup).GetChild("Device"));
        heap = mallinfo2().uordblks - before;
        benchmark::DoNotOptimize(gateway.GetChannelCount());
    }
    state.counters["objects"] = objects;
    state.counters["text_bytes"] = static_cast<double>(text.size());
    state.counters["heap_bytes"] = static_cast<double>(heap);
    state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
    state.counters["objects_per_s"] = benchmark::Counter(objects, benchmark::Counter::kIsIterationInvariantRate);
}

// 10 000 objects is the goal size; the larger sizes show that the reading stays linear.
BENCHMARK(ReadSetup)->Arg(10000)->Arg(20000)->Arg(40000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The tree alone: heap bytes held by one parsed setup, and by a deep copy of it, per object.
void ParseTree(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0));
    const std::string text = MakeSetup(20, objects / 20);
    std::size_t tree = 0;
    std::size_t copy = 0;
    for (auto _ : state) {
        std::size_t before = mallinfo2().uordblks;
        XMLNode setup = XMLNode::parseString(text.c_str(), "Setup");
        tree = mallinfo2().uordblks - before;
        before = mallinfo2().uordblks;
        XMLNode copied = setup.deepCopy();
        copy = mallinfo2().uordblks - before;
        benchmark::DoNotOptimize(copied.nChildNode());
    }
    state.counters["text_bytes"] = static_cast<double>(text.size());
    state.counters["tree_bytes"] = static_cast<double>(tree);
    state.counters["copy_bytes"] = static_cast<double>(copy);
    state.counters["tree_bytes_per_object"] = static_cast<double>(tree) / objects;
}

BENCHMARK(ParseTree)->Arg(10000)->Arg(40000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
