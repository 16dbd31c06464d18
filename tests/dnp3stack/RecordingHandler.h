/*
 * Turns measurement callbacks into text, so a test can compare strings instead of typed points.
 * The Process overloads for indexed points pass their collection to Each with a kind tag and a
 * small formatter; Each walks the points, puts the header prefix, tag and index in front and
 * appends the result to lines. Start and End only count, which lets a test check that the two are
 * paired. Results are read straight from the public fields.
 */
#pragma once
// A measurement handler for tests: one text line per point, header by header.
#include "dnp3stack/SOEHandler.h"

#include <sstream>
#include <string>
#include <vector>

namespace dnp3test {

using namespace Gateway::Dnp3Stack;

class RecordingHandler : public ISOEHandler {
public:
    // Grows in arrival order and is never cleared here. No lock guards it, so read it only while
    // no callback can be running.
    std::vector<std::string> lines;
    int starts = 0, ends = 0;

    void Start() override { ++starts; }
    void End() override { ++ends; }
    // Value 1 with flags 1 and time 1000 at index 3, under group 2 variation 2 and tsmode 1, gives
    // "g2v2 ts1 bi[3] 1 f1 t1000". The int cast keeps the flags numeric, since a stream writes a
    // byte-sized integer as a character.
    void Process(const HeaderInfo& h, const ICollection<Indexed<Binary>>& c) override {
        Each(h, c, "bi", [](std::ostream& o, const Binary& v) { o << v.value << " f" << int(v.flags) << " t" << v.time.value; });
    }
    void Process(const HeaderInfo& h, const ICollection<Indexed<DoubleBitBinary>>& c) override {
        Each(h, c, "dbi", [](std::ostream& o, const DoubleBitBinary& v) { o << int(v.value) << " f" << int(v.flags) << " t" << v.time.value; });
    }
    void Process(const HeaderInfo& h, const ICollection<Indexed<Analog>>& c) override {
        Each(h, c, "ai", [](std::ostream& o, const Analog& v) { o << v.value << " f" << int(v.flags) << " t" << v.time.value; });
    }
    void Process(const HeaderInfo& h, const ICollection<Indexed<Counter>>& c) override {
        Each(h, c, "cnt", [](std::ostream& o, const Counter& v) { o << v.value << " f" << int(v.flags) << " t" << v.time.value; });
    }
    void Process(const HeaderInfo& h, const ICollection<Indexed<FrozenCounter>>& c) override {
        Each(h, c, "fcnt", [](std::ostream& o, const FrozenCounter& v) { o << v.value << " f" << int(v.flags) << " t" << v.time.value; });
    }
    void Process(const HeaderInfo& h, const ICollection<Indexed<BinaryOutputStatus>>& c) override {
        Each(h, c, "bos", [](std::ostream& o, const BinaryOutputStatus& v) { o << v.value << " f" << int(v.flags); });
    }
    void Process(const HeaderInfo& h, const ICollection<Indexed<AnalogOutputStatus>>& c) override {
        Each(h, c, "aos", [](std::ostream& o, const AnalogOutputStatus& v) { o << v.value << " f" << int(v.flags); });
    }
    // Records the length alone, so two strings of equal size give the same text.
    void Process(const HeaderInfo& h, const ICollection<Indexed<OctetString>>& c) override {
        Each(h, c, "oct", [](std::ostream& o, const OctetString& v) { o << v.value.size(); });
    }
    void Process(const HeaderInfo& h, const ICollection<Indexed<TimeAndInterval>>& c) override {
        Each(h, c, "tai", [](std::ostream& o, const TimeAndInterval& v) { o << v.time.value << " i" << v.interval << " u" << int(v.units); });
    }
    void Process(const HeaderInfo& h, const ICollection<Indexed<BinaryCommandEvent>>& c) override {
        Each(h, c, "bce", [](std::ostream& o, const BinaryCommandEvent& v) { o << v.value << " s" << int(v.status) << " t" << v.time.value; });
    }
    void Process(const HeaderInfo& h, const ICollection<Indexed<AnalogCommandEvent>>& c) override {
        Each(h, c, "ace", [](std::ostream& o, const AnalogCommandEvent& v) { o << v.value << " s" << int(v.status) << " t" << v.time.value; });
    }
    void Process(const HeaderInfo& h, const ICollection<Indexed<SecurityStat>>& c) override {
        Each(h, c, "ss", [](std::ostream& o, const SecurityStat& v) { o << v.assocId << " c" << v.value; });
    }
    // These times come without an index, so the line is built here instead of in Each and has no
    // brackets.
    void Process(const HeaderInfo& h, const ICollection<DNPTime>& c) override {
        c.Foreach([&](const DNPTime& t) { lines.push_back(Prefix(h) + "cto " + std::to_string(t.value)); });
    }

private:
    static std::string Prefix(const HeaderInfo& h) {
        return "g" + std::to_string(h.gv.group) + "v" + std::to_string(h.gv.variation) + " ts" +
               std::to_string(int(h.tsmode)) + " ";
    }
    // The formatter gets the measurement inside the Indexed wrapper and writes only what follows
    // the index.
    template <class T, class Fn>
    void Each(const HeaderInfo& h, const ICollection<Indexed<T>>& c, const char* kind, Fn fn) {
        c.Foreach([&](const Indexed<T>& v) {
            // A new stream for each point keeps default formatting: a floating-point 1234567.5
            // would come out as 1.23457e+06.
            std::ostringstream o;
            o << Prefix(h) << kind << "[" << v.index << "] ";
            fn(o, v.value);
            lines.push_back(o.str());
        });
    }
};

}  // namespace dnp3test
