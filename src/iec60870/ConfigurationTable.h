#pragma once
// The object tables of an IEC 60870-5 stack: per object kind, each configured object's setup
// object id, its information object address and a small configuration. Every stack has two
// engines: the master side (values and command answers that come from the peer) and the slave
// side (values served to the peer, commands received from it).
//
// An object's index is its position in the order of adding. Lookups by id and by address use
// indexes sorted once, when the first lookup after adding needs them; of several objects with
// the same id or address the one added first is found. A bad index throws std::out_of_range.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Digital inputs: master side 0; slave side the point kind (1 single, 2 double, 0 as each event says).
struct SDiConf {
    uint32_t pointKind = 0;
};

// Analog inputs: master side rawMin and rawMax (float32 bits) and 0; slave side the two scaling
// words of the link and the value format (1 short float, 2 step position, 3 scaled, 0 normalized).
struct SAiConf {
    uint32_t words[3] = {0, 0, 0};
    float RawMin() const;
    float RawMax() const;
    uint32_t ValueFormat() const { return words[2]; }
};

struct SCiConf {
    uint32_t words[2] = {0, 0};
};

// Digital outputs. The layers that pass a command on rewrite the entry with the command's type
// identification, qualifier (1 short pulse, 2 long pulse, 3 persistent, else 0) and originator.
struct SDoConf {
    uint8_t selectBeforeOperate = 0;
    uint8_t commandTypeId = 0;
    int32_t qualifier = 0;
    int32_t originatorAddress = 0;
};

namespace iec60870 {
// The qualifier of a command from an output's pulse text: "Short-pulse duration" 1,
// "Long-pulse duration" 2, "Persistent output" 3, "Inherited" or "Inherited-default" 255 (the
// command's own), 0 for any other.
uint8_t QualifierOfPulse(const std::string& pulse);
}  // namespace iec60870

struct SAoConf {
    uint32_t word = 0;
};

template <class Conf>
class CConfigurationTable {
public:
    struct SData {
        uint32_t id;
        uint32_t address;
        Conf conf;
    };

    CConfigurationTable() = default;
    CConfigurationTable(const CConfigurationTable&) = delete;
    CConfigurationTable& operator=(const CConfigurationTable&) = delete;

    void addObject(uint32_t id, uint32_t address, const Conf& conf);
    // The object's index, or -1.
    int32_t searchObjectById(uint32_t id) const;
    int32_t searchObjectByAddress(uint32_t address) const;
    // These throw std::out_of_range for an index at or past the object count.
    uint32_t getObjectId(uint32_t index) const;
    uint32_t getObjectAddress(uint32_t index) const;
    void getObjectConf(uint32_t index, Conf& out) const;
    void reconfigureObject(uint32_t index, const Conf& conf);
    uint32_t getObjectCount() const { return static_cast<uint32_t>(objects_.size()); }

private:
    // (key, object index), sorted by key, then index.
    using Index = std::vector<std::pair<uint32_t, uint32_t>>;
    const SData& At(uint32_t index, const char* operation) const;
    int32_t Search(const Index& index, uint32_t key) const;
    void SortOnce() const;

    std::vector<SData> objects_;
    mutable Index byId_;
    mutable Index byAddress_;
    mutable std::mutex sortMutex_;
    mutable std::atomic<bool> sorted_{true};
};

class CConfigurationEngine {
public:
    CConfigurationTable<SDiConf>& DigitalInputs() { return di_; }
    CConfigurationTable<SAiConf>& AnalogInputs() { return ai_; }
    CConfigurationTable<SCiConf>& CounterInputs() { return ci_; }
    CConfigurationTable<SDoConf>& DigitalOutputs() { return do_; }
    CConfigurationTable<SAoConf>& AnalogOutputs() { return ao_; }
    const CConfigurationTable<SDiConf>& DigitalInputs() const { return di_; }
    const CConfigurationTable<SAiConf>& AnalogInputs() const { return ai_; }
    const CConfigurationTable<SCiConf>& CounterInputs() const { return ci_; }
    const CConfigurationTable<SDoConf>& DigitalOutputs() const { return do_; }
    const CConfigurationTable<SAoConf>& AnalogOutputs() const { return ao_; }
    // The objects of all five tables.
    uint32_t getObjectCount() const;

private:
    CConfigurationTable<SDiConf> di_;
    CConfigurationTable<SAiConf> ai_;
    CConfigurationTable<SCiConf> ci_;
    CConfigurationTable<SDoConf> do_;
    CConfigurationTable<SAoConf> ao_;
};

extern template class CConfigurationTable<SDiConf>;
extern template class CConfigurationTable<SAiConf>;
extern template class CConfigurationTable<SCiConf>;
extern template class CConfigurationTable<SDoConf>;
extern template class CConfigurationTable<SAoConf>;
