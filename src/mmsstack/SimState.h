#pragma once
// The state directory that all clients of one simulated IED share, each in its own process or
// not. Everything is text, one record per line, and every change is made holding "lock":
//
//   journal  changes of the IED, appended and never rewritten; each client replays it
//              <origin> set <domain>/<item> <value text>
//              <origin> setber <domain>/<item> <Data in hex> (a value its text would not give back)
//              <origin> own <domain>/<rcb item> <owner or 0>
//              <origin> define <domain>/<item> <member> ...
//              <origin> delete <domain>/<item>
//   faults   injected faults, each taken count times (-1: until removed)
//              timeout <service or *> - <count>
//              access-error <domain>/<item> <DataAccessError> <count>
//              refuse <domain>/<LN>$CO$<DO> <AddCause> <count>
//              fail <domain>/<LN>$CO$<DO> <AddCause> <count>   (an operate accepted, then failed)
//              silent <domain>/<LN>$CO$<DO> - <count>          (an operate left unanswered)
//   writes   what clients wrote, one line each: <origin> <what> <name> <value text>
//   requests only when it exists: each request a client started, <origin> <service>
//   files/   the IED's files
//
// A journal line's offset in the file is its identity (buffered reports take it as EntryID).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Gateway::MmsStack {

class SimState {
public:
    struct Entry {
        uint64_t offset = 0;
        std::string origin;
        std::string kind;
        std::string name;
        std::string rest;  // everything after the name
    };

    // Creates the directory and its files when missing; files of the model are written only when
    // files/ does not exist yet.
    explicit SimState(std::string directory);
    // Closes the lock's descriptor: a unit that makes a client per association keeps none.
    ~SimState();
    SimState(const SimState&) = delete;
    SimState& operator=(const SimState&) = delete;

    // Holds the state's lock for its lifetime; locks nest within one object.
    class Lock {
    public:
        explicit Lock(SimState& state);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        SimState& state_;
    };

    // Complete journal lines not read yet.
    std::vector<Entry> ReadNew();
    // Appends one line (hold the lock); it is read back by the next ReadNew like any other.
    void Append(const std::string& origin, const std::string& kind, const std::string& name, const std::string& rest);
    uint64_t JournalSize() const { return readOffset_; }

    // Takes one use of the first matching fault (hold the lock); arg receives its argument. With
    // accepts, a line whose argument it refuses is no fault of that kind and stays as it is.
    bool TakeFault(const std::string& kind, const std::string& target, std::string* arg = nullptr,
                   const std::function<bool(const std::string&)>& accepts = {});
    // A fault's numeric argument: the whole text a decimal number from first to last; none
    // otherwise.
    static std::optional<int> FaultNumber(const std::string& text, int first, int last);
    void Record(const std::string& origin, const std::string& what, const std::string& name, const std::string& value);
    // Appends "<origin> <service>" to "requests" when that file exists (sim_ied.py record-requests).
    void RecordRequest(const std::string& origin, const char* service);

    const std::string& Directory() const { return dir_; }
    std::string FilesDirectory() const { return dir_ + "/files"; }
    bool FilesCreated() const { return filesCreated_; }

private:
    std::string dir_;
    int lockFd_ = -1;
    int lockDepth_ = 0;
    uint64_t readOffset_ = 0;
    std::string partial_;
    bool filesCreated_ = false;
};

// The origin of this process's lines: its process id and a number per client.
std::string NewSimOrigin();
// The process id inside an origin; 0 when it names none.
int OriginProcess(const std::string& origin);

}  // namespace Gateway::MmsStack
