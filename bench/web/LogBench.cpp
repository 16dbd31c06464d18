// The cost of one INFO log call for the web pages' live log: with the appender attached and no
// page following the log (the event is only kept), with one page following it (the event is
// written as its JSON line and handed to the send), beside the appender detached as the limit.
#include "web/WebSocketAppender.h"

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <memory>

namespace {

enum Mode { Detached, NoSubscriber, OneSubscriber };

void BM_InfoLogCall(benchmark::State& state) {
    const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    root->setLevel(log4cxx::Level::getInfo());
    auto appender = std::make_shared<log4cxx::WebSocketAppender>();
    appender->setThreshold(log4cxx::Level::getInfo());
    std::size_t sent = 0;
    appender->SetSender([&sent](const log4cxx::WebSocketAppender::Connection&, const std::string& text) {
        sent += text.size();
        return true;
    });
    const auto page = std::make_shared<int>(0);
    if (state.range(0) != Detached) root->addAppender(appender);
    if (state.range(0) == OneSubscriber) appender->AddConnection(page);
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("bench.web.log");
    double level = 0;
    for (auto _ : state) {
        LOG4CXX_INFO(logger, "Tank level " << level << " m");
        level += 0.125;
    }
    root->removeAppender(appender);
    appender->SetSender({});
    state.counters["bytes_sent"] = static_cast<double>(sent);
}
BENCHMARK(BM_InfoLogCall)->Arg(Detached)->Arg(NoSubscriber)->Arg(OneSubscriber)->Unit(benchmark::kMicrosecond);

}  // namespace
