#pragma once
// The data points of a DNP3 outstation: the gateway's database objects, each with the DNP3
// point index its Address gives, and the master's container of them with lookups by point index.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "database/InputObject.h"
#include "database/OutputObject.h"
#include "database/ProtocolAccess.h"
#include "runtime/Logging.h"

namespace Gateway::Protocol::Dnp3 {

// The point index of an object that has none it could use.
constexpr int32_t kNoPointIndex = -1;

// The point index of an object: its Address read as an unsigned number (0 when absent or not a
// number). An Address above 65535 names no DNP3 point: an error on the logger and kNoPointIndex.
int32_t ReadPointIndex(const Gateway::Database::ObjectSetup& setup, const LoggerPtr& logger);

template <class T>
class Dnp3Object : public T {
public:
    Dnp3Object(const Gateway::Database::ObjectSetup& setup, const Gateway::Database::ObjectLinks& links)
        : T(setup, links), mIndex(ReadPointIndex(setup, links.setupLogger)) {}

    bool HasPoint() const { return mIndex != kNoPointIndex; }
    bool IsPoint(uint16_t index) const { return mIndex == static_cast<int32_t>(index); }

    // The DNP3 point index, or kNoPointIndex.
    const int32_t mIndex;
};

template <class T>
class Dnp3InputObject : public Dnp3Object<T> {
public:
    using Dnp3Object<T>::Dnp3Object;
};

template <class T>
class Dnp3OutputObject : public Dnp3Object<T> {
public:
    using Dnp3Object<T>::Dnp3Object;
};

using Dnp3DigitalInput = Dnp3InputObject<Gateway::Database::DigitalInputObject>;
using Dnp3AnalogInput = Dnp3InputObject<Gateway::Database::AnalogInputObject>;
using Dnp3Counter = Dnp3InputObject<Gateway::Database::CounterInputObject>;
using Dnp3DigitalOutput = Dnp3OutputObject<Gateway::Database::DigitalOutputObject>;
using Dnp3AnalogOutput = Dnp3OutputObject<Gateway::Database::AnalogOutputObject>;

// The objects of one kind ordered by point index; several objects may share an index (in
// container order), objects without one are left out. Where the indexes lie close together (as
// they mostly do) a table by index gives each index's first entry without a search.
template <class T>
class PointTable {
public:
    void Build(const std::vector<T*>& objects) {
        entries_.clear();
        first_.clear();
        for (T* object : objects)
            if (object->HasPoint()) entries_.emplace_back(static_cast<uint16_t>(object->mIndex), object);
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.first < b.first; });
        if (entries_.empty()) return;
        const std::size_t span = std::size_t{entries_.back().first} + 1;
        if (span > 4 * entries_.size() + 64) return;  // sparse: searched
        // first_[i] is the position of index i's first entry, first_[i + 1] the end of its run.
        first_.assign(span + 1, 0);
        for (const Entry& entry : entries_) ++first_[std::size_t{entry.first} + 1];
        for (std::size_t i = 1; i < first_.size(); ++i) first_[i] += first_[i - 1];
    }
    // Calls fn for every object with that point index.
    template <class Fn>
    void ForEach(uint16_t index, Fn&& fn) const {
        if (!first_.empty()) {
            if (std::size_t{index} + 1 >= first_.size()) return;
            for (uint32_t i = first_[index]; i < first_[std::size_t{index} + 1]; ++i) fn(*entries_[i].second);
            return;
        }
        auto it = std::lower_bound(entries_.begin(), entries_.end(), index,
                                   [](const Entry& e, uint16_t i) { return e.first < i; });
        for (; it != entries_.end() && it->first == index; ++it) fn(*it->second);
    }

private:
    using Entry = std::pair<uint16_t, T*>;
    std::vector<Entry> entries_;
    std::vector<uint32_t> first_;
};

// The master's objects: digital inputs (with TX and ST), digital outputs, analog inputs,
// analog outputs and counters. The containers do not change after registration, so the stack's
// thread reads them without a lock.
class Dnp3Access : public Gateway::Database::ProtocolAccess<Dnp3DigitalInput, Dnp3DigitalOutput, Dnp3AnalogInput,
                                                            Dnp3AnalogOutput, Dnp3Counter> {
public:
    using ProtocolAccess::ProtocolAccess;

    // Builds the lookups by point index; once, after the objects are registered.
    void IndexPoints() {
        mDigitalInputPoints.Build(mDI);
        mAnalogInputPoints.Build(mAI);
        mCounterPoints.Build(mCN);
    }

    PointTable<Dnp3DigitalInput> mDigitalInputPoints;
    PointTable<Dnp3AnalogInput> mAnalogInputPoints;
    PointTable<Dnp3Counter> mCounterPoints;
};

}  // namespace Gateway::Protocol::Dnp3
