/*
 * Finds loggers by name, writes bytes as hexadecimal text, and re-reads the log configuration when
 * its file changes. The watch functions share one ConfigWatch, whose thread sleeps between looks
 * at the file time and raises the generation count after each reading.
 */
#include "runtime/Logging.h"

// "net" and "tx" give "net.tx"; a null parent gives the suffix alone. When the lookup throws, the
// root logger is handed out instead.
void GetChildLogger(LoggerPtr& out, const LoggerPtr& parent, const std::string& suffix) {
    try {
        std::string name = parent ? parent->getName() : std::string();
        out = log4cxx::Logger::getLogger(name.empty() ? suffix : name + "." + suffix);
    } catch (...) {
        out = log4cxx::Logger::getRootLogger();
    }
}

std::string HexDumpFrom(const uint8_t* data, unsigned length, unsigned start) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // This test also keeps length - start below from wrapping around. Bytes 0A FF with start 1
    // give " FF".
    if (!data || start >= length) return text;
    text.reserve((length - start) * 3);
    for (unsigned i = start; i < length; ++i) {
        text += ' ';
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

std::string HexDump(const uint8_t* data, unsigned length) {
    return HexDumpFrom(data, length, 0);
}

#include <log4cxx/xml/domconfigurator.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

class ConfigWatch {
public:
    ~ConfigWatch() { Stop(); }

    void Start(const std::filesystem::path& path, std::chrono::milliseconds period) {
        // The old thread has to be joined first, since assigning to a joinable std::thread
        // terminates the program.
        Stop();
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
        thread_ = std::thread([this, path, period] { Run(path, period); });
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        // Joined without the mutex, because Run must take it again to see stop_ and return.
        if (thread_.joinable()) thread_.join();
    }

private:
    static std::filesystem::file_time_type TimeOf(const std::filesystem::path& path) {
        std::error_code ec;
        auto t = std::filesystem::last_write_time(path, ec);
        // An unreadable time becomes min(), which Run skips, so a file that is briefly absent
        // while being replaced causes no reading.
        return ec ? std::filesystem::file_time_type::min() : t;
    }

    void Run(std::filesystem::path path, std::chrono::milliseconds period) {
        // The time at the start is the baseline: the first reading of the configuration is left to
        // the caller.
        auto last = TimeOf(path);
        std::unique_lock<std::mutex> lock(mutex_);
        // False means the period ran out, true that a stop was asked for. The predicate is tested
        // before waiting, so a stop set during a reading is not missed.
        while (!wake_.wait_for(lock, period, [this] { return stop_; })) {
            auto now = TimeOf(path);
            if (now == last || now == std::filesystem::file_time_type::min()) continue;
            last = now;
            // Released while the file is read, so Stop can set its flag meanwhile.
            lock.unlock();
            try {
                log4cxx::xml::DOMConfigurator::configure(path.string());
            } catch (...) {
            }
            // Counted even when the reading threw, as part of it may have been applied.
            NoteLogConfigurationRead();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

ConfigWatch& TheConfigWatch() {
    static ConfigWatch watch;
    return watch;
}

}  // namespace

void WatchLogConfiguration(const std::filesystem::path& path, std::chrono::milliseconds period) {
    TheConfigWatch().Start(path, period);
}

void StopLogConfigurationWatch() {
    TheConfigWatch().Stop();
}

// Pairs with the acquire load in LogConfigurationGeneration: who sees the new count also sees what
// this thread wrote before it.
void NoteLogConfigurationRead() { gLogConfigurationGeneration.fetch_add(1, std::memory_order_acq_rel); }
