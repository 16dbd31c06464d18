#pragma once
// The progress of commands in an IEC 60870-5 data layer.
//
// MasterControlStateContainer: commands a controlling layer sent to its peer, keyed by the
// digital output's setup object id, with one command address (single-address table) or two
// (address-list table: "on" and "off" addresses). Each entry has the flags SELECT, ACTIVATION
// and RESPONSE and a 30 s guard timer; a confirmation finds its command by address while the
// guard runs.
//
// SlaveControlStateContainer<VAL_TYPE>: commands (unsigned char) and set-points (float)
// received by a controlled station, per object: the select entry with its timer, the selected
// value, the time tag of the last time-tagged command and, for set-points, the raw value of the
// last activation. SlaveCounterStateContainer keeps the same per counter object.
//
// None of these lock; each is used by its own data layer only. The timers are libcpp::Timer.
#include <cstdint>
#include <map>
#include <vector>

#include <log4cxx/logger.h>

#include "iec60870/IecTimeTags.h"
#include "runtime/Timer.h"

namespace Gateway {

class MasterControlStateContainer {
public:
    enum EStateKind { SELECT = 0, ACTIVATION = 1, RESPONSE = 2 };
    static constexpr uint32_t kGuardMs = 30000;
    // CheckState's answers besides a key.
    static constexpr int32_t kNotFound = -2;
    static constexpr int32_t kTimedOut = -3;

    explicit MasterControlStateContainer(log4cxx::LoggerPtr logger) : logger_(std::move(logger)) {}

    // Registers a command with its guard started and no flag set; a key already present keeps
    // its entry.
    void AddCommand(int32_t key, int32_t address);
    void AddCommandAddresses(int32_t key, const std::vector<int32_t>& addresses);

    // Sets (restarting the guard) or clears one flag of the command; 1, or 0 for a key without an
    // entry in that table. A kind other than 0-2 changes no flag.
    int SetState(bool value, int kind, int32_t key) { return Set(single_, value, kind, key); }
    int SetStateAddresses(bool value, int kind, int32_t key) { return Set(list_, value, kind, key); }

    // The key of the first command, in key order, with that address and flag whose guard still
    // runs (its guard restarts); kNotFound when none has both, kTimedOut when only commands with
    // run-out guards did (their flags are then cleared). A kind other than 0-2: kNotFound.
    int32_t CheckState(int kind, int32_t address) { return Check(single_, kind, address, "single"); }
    int32_t CheckStateAddresses(int kind, int32_t address) { return Check(list_, kind, address, "address-list"); }

    bool HasCommand(int32_t key) const { return single_.count(key) != 0 || list_.count(key) != 0; }
    std::size_t GetCommandCount() const { return single_.size() + list_.size(); }
    const log4cxx::LoggerPtr& GetLogger() const { return logger_; }

private:
    struct Entry {
        libcpp::Timer guard;
        std::vector<int32_t> addresses;
        bool flags[3] = {false, false, false};
    };
    using Table = std::map<int32_t, Entry>;

    void Add(Table& table, int32_t key, std::vector<int32_t> addresses);
    static int Set(Table& table, bool value, int kind, int32_t key);
    int32_t Check(Table& table, int kind, int32_t address, const char* tableName);

    log4cxx::LoggerPtr logger_;
    Table single_;
    Table list_;
};

template <class VAL_TYPE>
class SlaveControlStateContainer {
public:
    using object_id_int = unsigned int;
    static constexpr uint32_t kSelectMs = 30000;

    explicit SlaveControlStateContainer(log4cxx::LoggerPtr logger) : logger_(std::move(logger)) {}

    // Enters the select of an object with the selected value; its timer starts.
    void Select(object_id_int id, VAL_TYPE value);
    // Whether the object has a select entry whose timer still runs.
    bool IsSelected(object_id_int id) const;
    // Whether the object has a select entry, its timer run out or not.
    bool HasSelectEntry(object_id_int id) const { return selectTimers_.count(id) != 0; }
    bool GetSelectedValue(object_id_int id, VAL_TYPE& value) const;
    void Deselect(object_id_int id);
    void DeselectAll() {
        selectTimers_.clear();
        selectedValues_.clear();
    }

    void SetTimeTagInfo(object_id_int id, const STimeTagInfo& info) { timeTags_[id] = info; }
    // False, logging "FAIL to get timetag info id: " and the id, when the object has none.
    bool getTimeTagInfo(object_id_int id, STimeTagInfo& info) const;

    void SetRawValue(object_id_int id, uint32_t raw) { rawValues_[id] = raw; }
    bool GetRawValue(object_id_int id, uint32_t& raw) const;

    const log4cxx::LoggerPtr& GetLogger() const { return logger_; }

private:
    log4cxx::LoggerPtr logger_;
    std::map<object_id_int, libcpp::Timer> selectTimers_;
    std::map<object_id_int, VAL_TYPE> selectedValues_;
    std::map<object_id_int, STimeTagInfo> timeTags_;
    std::map<object_id_int, uint32_t> rawValues_;
};

extern template class SlaveControlStateContainer<unsigned char>;
extern template class SlaveControlStateContainer<float>;
extern template class SlaveControlStateContainer<int32_t>;

// Per counter object of a controlled station: the same entries, with the count as value.
class SlaveCounterStateContainer : public SlaveControlStateContainer<int32_t> {
public:
    using SlaveControlStateContainer<int32_t>::SlaveControlStateContainer;
};

}  // namespace Gateway
