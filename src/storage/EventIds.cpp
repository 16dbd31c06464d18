#include "storage/EventIds.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

namespace Gateway::Database::EventIds {
namespace {

// A term fits the 63 - kCountBits bits above the count: an id stays a positive 64-bit integer.
constexpr uint64_t kMaxTerm = (uint64_t{1} << (63 - kCountBits)) - 1;
// The terms a process drew are kept to tell its own ids; a unit switches a few times a day.
constexpr std::size_t kOwnTermsKept = 4096;

struct Numbering {
    std::mutex mutex;
    std::atomic<Unit> unit{Unit::Single};
    std::atomic<uint64_t> term{0};
    std::atomic<uint64_t> highestKnown{0};
    std::deque<uint64_t> ownTerms;
    std::string termFile;
    bool termFileFailed = false;
};

Numbering& State() {
    // Never destroyed: buffers number events until the end of the process.
    static Numbering* numbering = new Numbering;
    return *numbering;
}

uint64_t RoleBit(Unit unit) { return unit == Unit::Secondary ? 1 : 0; }

uint64_t NowTermBase() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (seconds <= 0) return 0;
    return std::min<uint64_t>(static_cast<uint64_t>(seconds), kMaxTerm >> 1) << 1;
}

void RaiseKnown(Numbering& state, uint64_t term) {
    uint64_t known = state.highestKnown.load(std::memory_order_relaxed);
    while (term > known && !state.highestKnown.compare_exchange_weak(known, term, std::memory_order_relaxed)) {
    }
}

log4cxx::LoggerPtr Logger() { return log4cxx::Logger::getLogger("Gateway.EventIds"); }

// Under the state's mutex: the term goes to the term file (through a temporary file and a
// rename) before any event is numbered in it. A failure is told once.
void KeepTerm(Numbering& state, uint64_t term) {
    if (state.termFile.empty()) return;
    const std::string temporary = state.termFile + ".tmp";
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(state.termFile).parent_path(), error);
    bool written = false;
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << term << "\n";
        written = static_cast<bool>(out.flush());
    }
    if (written && std::rename(temporary.c_str(), state.termFile.c_str()) == 0) {
        state.termFileFailed = false;
        return;
    }
    if (!state.termFileFailed)
        LOG4CXX_WARN(Logger(), "The term " << term << " could not be kept in " << state.termFile
                                           << ": a restart within the same second may draw it again");
    state.termFileFailed = true;
}

// Under the state's mutex.
uint64_t DrawTerm(Numbering& state) {
    const Unit unit = state.unit.load();
    if (unit == Unit::Single) return 0;
    const uint64_t above = std::max(state.term.load(), state.highestKnown.load()) + 1;
    uint64_t term = std::max(above, NowTermBase());
    if ((term & 1) != RoleBit(unit)) ++term;
    term = std::min(term, kMaxTerm);
    KeepTerm(state, term);
    state.term.store(term);
    state.ownTerms.push_back(term);
    if (state.ownTerms.size() > kOwnTermsKept) state.ownTerms.pop_front();
    return term;
}

}  // namespace

void SetTermFile(const std::string& path) {
    Numbering& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.termFile = path;
    state.termFileFailed = false;
    if (path.empty()) return;
    std::ifstream in(path);
    if (!in) return;  // the unit's first start
    std::string text;
    in >> text;
    // A term the file holds is known, so the next one is drawn above it; a text that is no term
    // (a file cut short) is no reason to stop, the clock's seconds still rise.
    try {
        std::size_t used = 0;
        const unsigned long long last = std::stoull(text, &used);
        if (used == text.size() && text.find('-') == std::string::npos && last <= kMaxTerm) {
            RaiseKnown(state, last);
            return;
        }
    } catch (const std::exception&) {
    }
    LOG4CXX_WARN(Logger(), "The term file " << path << " holds no term (\"" << text.substr(0, 40)
                                            << "\"): terms are drawn from the clock");
}

void SetUnit(Unit unit) {
    Numbering& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.unit.load() == unit && (unit == Unit::Single || state.term.load() != 0)) return;
    state.unit.store(unit);
    if (unit == Unit::Single) {
        state.term.store(0);
        return;
    }
    DrawTerm(state);
}

Unit GetUnit() { return State().unit.load(); }

uint64_t NewTerm() {
    Numbering& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return DrawTerm(state);
}

uint64_t CurrentTerm() { return State().term.load(); }

uint64_t Next(uint64_t counter) {
    Numbering& state = State();
    if (state.unit.load(std::memory_order_relaxed) == Unit::Single) return counter + 1;
    for (;;) {
        const uint64_t term = state.term.load();
        const uint64_t known = TermOf(counter);
        if (known == term && CountOf(counter) < kCountMask) return counter + 1;
        if (known < term) return (term << kCountBits) | 1;
        // The buffer knows a later term (its partner's), or this term's count is used up: the
        // unit goes on in a term above it.
        RaiseKnown(state, known);
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.term.load() == term) DrawTerm(state);
    }
}

void Known(uint64_t id) { RaiseKnown(State(), TermOf(id)); }

bool MadeHere(uint64_t id) {
    Numbering& state = State();
    const Unit unit = state.unit.load(std::memory_order_relaxed);
    if (unit == Unit::Single) return false;
    const uint64_t term = TermOf(id);
    if (term == 0 || (term & 1) != RoleBit(unit)) return false;
    std::lock_guard<std::mutex> lock(state.mutex);
    return std::find(state.ownTerms.begin(), state.ownTerms.end(), term) != state.ownTerms.end();
}

void ResetForTest() {
    Numbering& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.unit.store(Unit::Single);
    state.term.store(0);
    state.highestKnown.store(0);
    state.ownTerms.clear();
    state.termFile.clear();
    state.termFileFailed = false;
}

}  // namespace Gateway::Database::EventIds
