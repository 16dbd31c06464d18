/*
 * Turns the object part of a DNP3 fragment into typed values. WalkObjects steps over the object
 * headers, sizes each through LayoutOf and checks its range and data against the bytes left before
 * passing it to a callback. DecodeMeasurements, ParseCommandEcho and ParseDelay are built on that
 * walk, and the readers below them do no bounds checks of their own, so they may only run on
 * headers the walk has accepted. For measurements the path goes on through DecodeHeader, which
 * picks a type by group and hands each header's values to the ISOEHandler. The only state carried
 * between headers is a common time of occurrence, which later relative-time events add their
 * offsets to.
 */
#include "dnp3stack/ObjectCodec.h"

#include <cstring>

namespace Gateway::Dnp3Stack {

namespace {

// Multi-byte fields arrive least significant byte first, so the bytes 34 12 read as 0x1234.
// Assembling them by shifts gives the same result on any host byte order and needs no alignment of
// p. The caller guarantees that enough bytes are present.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
// The signed readers reuse the unsigned bit pattern: FF FF becomes 65535 in U16 and then -1 here.
int16_t I16(const uint8_t* p) { return static_cast<int16_t>(U16(p)); }
int32_t I32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }
// DNP3 times are 48-bit counts of milliseconds. The loop starts at the top byte, p[5], and shifts
// each lower byte in beneath it, leaving the upper 16 bits of the result zero.
uint64_t U48(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 5; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
// The bits are put in host order by U32 first and then copied with memcpy, since reading them
// through a float pointer would break the aliasing rules.
float F32(const uint8_t* p) {
    uint32_t bits = U32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
// The low word comes first, so bytes 4 to 7 hold the sign, the exponent and the top of the
// mantissa.
double F64(const uint8_t* p) {
    uint64_t bits = uint64_t(U32(p)) | (uint64_t(U32(p + 4)) << 32);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Flags given to values whose encoding has no flags octet, such as packed bits and the flagless
// analog and counter variations, so that they reach the handler as online.
constexpr uint8_t kOnline = 0x01;

ObjectLayout Fixed(size_t n) { return ObjectLayout{ObjectLayout::Kind::Fixed, n}; }
ObjectLayout Of(ObjectLayout::Kind k) { return ObjectLayout{k, 0}; }

// Sizes are listed from variation 1 upwards: with {1, 7, 3}, variation 2 gives 7 bytes. Variation
// 0 and those past the end get a default layout instead of a size; the test must come first, as
// variation - 1 would otherwise point outside the list.
ObjectLayout FromTable(uint8_t variation, std::initializer_list<size_t> sizes) {
    if (variation == 0 || variation > sizes.size()) return {};
    return Fixed(*(sizes.begin() + (variation - 1)));
}

// Calls fn(index, object) for every object of a fixed-size header.
template <class Fn>
void ForEachFixed(const ObjectHeader& h, Fn fn) {
    // WalkObjects has already checked that count * (prefix + size) bytes are there, so the pointer
    // can advance without further tests. With a count of 0 nothing is read.
    const uint8_t* p = h.data;
    for (uint32_t i = 0; i < h.count; ++i) {
        uint16_t index;
        // A prefixed object carries its own index in one or two bytes before its data. Otherwise
        // the index follows from the position: start 10 gives 10, 11, 12 and so on.
        if (h.prefixSize == 1) index = p[0];
        else if (h.prefixSize == 2) index = U16(p);
        else index = uint16_t(h.start + i);
        // The callback gets a pointer past the prefix, so decoders can use the same offsets
        // whatever the qualifier was.
        fn(index, p + h.prefixSize);
        p += h.prefixSize + h.layout.size;
    }
}

// The element type T selects the Process overload of the handler, so each measurement type ends up
// in its own callback.
template <class T>
void Deliver(ISOEHandler& handler, const HeaderInfo& info, const std::vector<Indexed<T>>& values) {
    handler.Process(info, VectorCollection<Indexed<T>>(values));
}

// Decodes a whole header before delivering it, so the handler gets one collection per header, in
// wire order. A header with no objects still produces a call, with an empty collection.
template <class T, class Fn>
void DecodeFixed(ISOEHandler& handler, const HeaderInfo& info, const ObjectHeader& h, Fn decode) {
    std::vector<Indexed<T>> values;
    // The count comes from the peer but is bounded here: each fixed object takes at least one
    // byte, and the walk has checked that those bytes exist.
    values.reserve(h.count);
    ForEachFixed(h, [&](uint16_t index, const uint8_t* p) { values.push_back(Indexed<T>{decode(p), index}); });
    Deliver(handler, info, values);
}

// The latest group 51 time seen in the current fragment. Until valid is set, relative event times
// have no base and are not computed.
struct Cto {
    bool valid = false;
    bool synchronized = false;
    uint64_t time = 0;
};

// Analog-like value with optional flags octet and optional time after it.
enum class Num { I32, I16, F32, F64, U32, U16 };
// Every numeric type is widened to double. A double holds any 32-bit integer exactly, so the
// counters can be cast back to uint32_t without loss.
double ReadNum(Num n, const uint8_t* p) {
    switch (n) {
        case Num::I32: return I32(p);
        case Num::I16: return I16(p);
        case Num::F32: return F32(p);
        case Num::F64: return F64(p);
        case Num::U32: return U32(p);
        case Num::U16: return U16(p);
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return 0;
}
// Must agree with the number of bytes ReadNum consumes, because ReadNumObject uses it to find the
// time that follows the value.
size_t NumSize(Num n) { return (n == Num::I16 || n == Num::U16) ? 2 : (n == Num::F64 ? 8 : 4); }

// Describes one variation in wire order: optional flags octet, value, optional 6-byte time. The
// sum must equal the size LayoutOf gives for the same variation; {I32, flags, time} is 1 + 4 + 6 =
// 11. When a table changes, change its row in LayoutOf with it.
struct NumLayout {
    Num num;
    bool flags;
    bool time;
};

// Variation tables of the numeric groups (index = variation - 1).
const NumLayout kAnalogStatic[] = {{Num::I32, true, false}, {Num::I16, true, false}, {Num::I32, false, false},
                                   {Num::I16, false, false}, {Num::F32, true, false}, {Num::F64, true, false}};
// Also used for group 42, whose events share these layouts.
const NumLayout kAnalogEvent[] = {{Num::I32, true, false}, {Num::I16, true, false}, {Num::I32, true, true},
                                  {Num::I16, true, true}, {Num::F32, true, false}, {Num::F64, true, false},
                                  {Num::F32, true, true}, {Num::F64, true, true}};
const NumLayout kAnalogOutputStatus[] = {{Num::I32, true, false}, {Num::I16, true, false}, {Num::F32, true, false},
                                         {Num::F64, true, false}};
// Variations 3 and 4 repeat the layouts of 1 and 2, and 7 and 8 those of 5 and 6; the repeats keep
// index = variation - 1 true.
const NumLayout kCounterStatic[] = {{Num::U32, true, false}, {Num::U16, true, false}, {Num::U32, true, false},
                                    {Num::U16, true, false}, {Num::U32, false, false}, {Num::U16, false, false},
                                    {Num::U32, false, false}, {Num::U16, false, false}};
const NumLayout kFrozenCounterStatic[] = {{Num::U32, true, false}, {Num::U16, true, false}, {Num::U32, true, false},
                                          {Num::U16, true, false}, {Num::U32, true, true}, {Num::U16, true, true},
                                          {Num::U32, true, true}, {Num::U16, true, true}, {Num::U32, false, false},
                                          {Num::U16, false, false}, {Num::U32, false, false}, {Num::U16, false, false}};
// Serves both counter events (group 22) and frozen counter events (group 23).
const NumLayout kCounterEvent[] = {{Num::U32, true, false}, {Num::U16, true, false}, {Num::U32, true, false},
                                   {Num::U16, true, false}, {Num::U32, true, true}, {Num::U16, true, true},
                                   {Num::U32, true, true}, {Num::U16, true, true}};

// Binding the array by reference makes N its real length, so the range check follows the table
// when rows are added. The result is null for a variation without a row.
template <size_t N>
const NumLayout* NumFor(const NumLayout (&table)[N], uint8_t variation) {
    return (variation >= 1 && variation <= N) ? &table[variation - 1] : nullptr;
}

struct NumValue {
    double value;
    uint8_t flags;
    uint64_t time;
};
// Reads the parts in order, moving p past each one present. For {I16, flags, no time} the bytes 01
// 10 00 give flags 0x01 and value 16. Without a flags octet the value counts as online, and
// without a time the time stays 0.
NumValue ReadNumObject(const NumLayout& l, const uint8_t* p) {
    NumValue v{0, kOnline, 0};
    if (l.flags) v.flags = *p++;
    v.value = ReadNum(l.num, p);
    p += NumSize(l.num);
    if (l.time) v.time = U48(p);
    return v;
}

// Command events carry the status octet where measurements carry flags.
NumValue ReadCommandEvent(const NumLayout& l, const uint8_t* p) { return ReadNumObject(l, p); }

const NumLayout kAnalogCommandEvent[] = {{Num::I32, true, false}, {Num::I16, true, false}, {Num::I32, true, true},
                                         {Num::I16, true, true}, {Num::F32, true, false}, {Num::F64, true, false},
                                         {Num::F32, true, true}, {Num::F64, true, true}};

// Packed objects are one or two bits wide and have no byte address of their own, so they go
// through BitsAt instead of ForEachFixed.
bool IsPacked(const ObjectHeader& h) {
    return h.layout.kind == ObjectLayout::Kind::Bits1 || h.layout.kind == ObjectLayout::Kind::Bits2;
}

// The first object sits in the lowest bits of the first byte. Single bit 10 is bit 2 of byte 1;
// two-bit object 5 is bits 2 and 3 of byte 1.
uint8_t BitsAt(const ObjectHeader& h, uint32_t i) {
    if (h.layout.kind == ObjectLayout::Kind::Bits1) return (h.data[i / 8] >> (i % 8)) & 0x01;
    return (h.data[i / 4] >> (2 * (i % 4))) & 0x03;
}

// A relative time is only as good as its base, so it takes the mode of the last common time, or
// INVALID if the fragment has given none so far.
TimestampMode RelativeMode(const Cto& cto) {
    if (!cto.valid) return TimestampMode::INVALID;
    return cto.synchronized ? TimestampMode::SYNCHRONIZED : TimestampMode::UNSYNCHRONIZED;
}

// Decodes one header and makes at most one Process call for it. The header must come from
// WalkObjects: an accepted variation is what guarantees that the table lookups below return a row
// and that the fixed offsets stay inside the object. Headers must be passed in wire order, because
// group 51 changes cto for those that follow.
void DecodeHeader(const ObjectHeader& h, ISOEHandler& handler, Cto& cto) {
    HeaderInfo info;
    info.gv = h.gv;
    info.qualifier = h.qualifier;
    info.headerIndex = h.headerIndex;
    const uint8_t var = h.gv.variation;
    auto packedIndex = [&](uint32_t i) { return uint16_t(h.start + i); };
    switch (h.gv.group) {
        case 1:
        case 2: {
            bool event = h.gv.group == 2;
            // The time mode belongs to the whole header, so it is settled before any object is
            // read. Variation 2 carries an absolute time, variation 3 an offset from the common
            // time, and variation 1 no time.
            if (event) info.tsmode = var == 2 ? TimestampMode::SYNCHRONIZED : (var == 3 ? RelativeMode(cto) : TimestampMode::INVALID);
            if (IsPacked(h)) {
                std::vector<Indexed<Binary>> values;
                for (uint32_t i = 0; i < h.count; ++i) values.push_back({Binary{BitsAt(h, i) != 0, kOnline, DNPTime()}, packedIndex(i)});
                Deliver(handler, info, values);
                return;
            }
            DecodeFixed<Binary>(handler, info, h, [&](const uint8_t* p) {
                // The top bit of the flags octet is the state itself; the octet is also passed on
                // whole, so 0x81 gives true with flags 0x81.
                Binary b{(p[0] & 0x80) != 0, p[0], DNPTime()};
                if (event && var == 2) b.time = DNPTime(U48(p + 1));
                // The offset is in milliseconds: a base of 1000000 and an offset of 250 give
                // 1000250. Without a base the time stays at its default, matching the INVALID mode
                // set above.
                if (event && var == 3 && cto.valid) b.time = DNPTime(cto.time + U16(p + 1));
                return b;
            });
            return;
        }
        case 3:
        case 4: {
            bool event = h.gv.group == 4;
            if (event) info.tsmode = var == 2 ? TimestampMode::SYNCHRONIZED : (var == 3 ? RelativeMode(cto) : TimestampMode::INVALID);
            if (IsPacked(h)) {
                std::vector<Indexed<DoubleBitBinary>> values;
                for (uint32_t i = 0; i < h.count; ++i)
                    values.push_back({DoubleBitBinary{DoubleBitFromType(BitsAt(h, i)), kOnline, DNPTime()}, packedIndex(i)});
                Deliver(handler, info, values);
                return;
            }
            DecodeFixed<DoubleBitBinary>(handler, info, h, [&](const uint8_t* p) {
                // The state takes the top two bits of the flags octet: 0x81 >> 6 is 2.
                DoubleBitBinary b{DoubleBitFromType(uint8_t(p[0] >> 6)), p[0], DNPTime()};
                if (event && var == 2) b.time = DNPTime(U48(p + 1));
                if (event && var == 3 && cto.valid) b.time = DNPTime(cto.time + U16(p + 1));
                return b;
            });
            return;
        }
        case 10:
        case 11: {
            if (h.gv.group == 11) info.tsmode = var == 2 ? TimestampMode::SYNCHRONIZED : TimestampMode::INVALID;
            if (IsPacked(h)) {
                std::vector<Indexed<BinaryOutputStatus>> values;
                for (uint32_t i = 0; i < h.count; ++i)
                    values.push_back({BinaryOutputStatus{BitsAt(h, i) != 0, kOnline, DNPTime()}, packedIndex(i)});
                Deliver(handler, info, values);
                return;
            }
            DecodeFixed<BinaryOutputStatus>(handler, info, h, [&](const uint8_t* p) {
                BinaryOutputStatus b{(p[0] & 0x80) != 0, p[0], DNPTime()};
                if (h.gv.group == 11 && var == 2) b.time = DNPTime(U48(p + 1));
                return b;
            });
            return;
        }
        case 13: {
            info.tsmode = var == 2 ? TimestampMode::SYNCHRONIZED : TimestampMode::INVALID;
            DecodeFixed<BinaryCommandEvent>(handler, info, h, [&](const uint8_t* p) {
                // This octet has the commanded state in bit 7 and the command status in the other
                // seven, so each part is masked out separately.
                BinaryCommandEvent e{(p[0] & 0x80) != 0, CommandStatusFromType(p[0] & 0x7F), DNPTime()};
                if (var == 2) e.time = DNPTime(U48(p + 1));
                return e;
            });
            return;
        }
        case 20:
        case 22: {
            // Not null for any header the walk accepts: LayoutOf lists as many variations for
            // these groups as the tables have rows.
            const NumLayout* l = h.gv.group == 20 ? NumFor(kCounterStatic, var) : NumFor(kCounterEvent, var);
            if (l->time) info.tsmode = TimestampMode::SYNCHRONIZED;
            DecodeFixed<Counter>(handler, info, h, [&](const uint8_t* p) {
                auto v = ReadNumObject(*l, p);
                return Counter{uint32_t(v.value), v.flags, DNPTime(v.time)};
            });
            return;
        }
        case 21:
        case 23: {
            const NumLayout* l = h.gv.group == 21 ? NumFor(kFrozenCounterStatic, var) : NumFor(kCounterEvent, var);
            if (l->time) info.tsmode = TimestampMode::SYNCHRONIZED;
            DecodeFixed<FrozenCounter>(handler, info, h, [&](const uint8_t* p) {
                auto v = ReadNumObject(*l, p);
                return FrozenCounter{uint32_t(v.value), v.flags, DNPTime(v.time)};
            });
            return;
        }
        case 30:
        case 32: {
            const NumLayout* l = h.gv.group == 30 ? NumFor(kAnalogStatic, var) : NumFor(kAnalogEvent, var);
            if (l->time) info.tsmode = TimestampMode::SYNCHRONIZED;
            DecodeFixed<Analog>(handler, info, h, [&](const uint8_t* p) {
                auto v = ReadNumObject(*l, p);
                return Analog{v.value, v.flags, DNPTime(v.time)};
            });
            return;
        }
        case 40:
        case 42: {
            const NumLayout* l = h.gv.group == 40 ? NumFor(kAnalogOutputStatus, var) : NumFor(kAnalogEvent, var);
            if (l->time) info.tsmode = TimestampMode::SYNCHRONIZED;
            DecodeFixed<AnalogOutputStatus>(handler, info, h, [&](const uint8_t* p) {
                auto v = ReadNumObject(*l, p);
                return AnalogOutputStatus{v.value, v.flags, DNPTime(v.time)};
            });
            return;
        }
        case 43: {
            const NumLayout* l = NumFor(kAnalogCommandEvent, var);
            if (l->time) info.tsmode = TimestampMode::SYNCHRONIZED;
            DecodeFixed<AnalogCommandEvent>(handler, info, h, [&](const uint8_t* p) {
                auto v = ReadCommandEvent(*l, p);
                // The octet ReadNumObject stored as flags is really the status here. Only its low
                // seven bits hold the code.
                return AnalogCommandEvent{v.value, CommandStatusFromType(v.flags & 0x7F), DNPTime(v.time)};
            });
            return;
        }
        case 50: {
            if (var != 4) return;  // time writes and last-recorded times carry no measurement
            info.tsmode = TimestampMode::SYNCHRONIZED;
            // The 11 bytes are the time (0 to 5), the interval (6 to 9) and its units (10).
            DecodeFixed<TimeAndInterval>(handler, info, h, [&](const uint8_t* p) {
                return TimeAndInterval{DNPTime(U48(p)), U32(p + 6), p[10]};
            });
            return;
        }
        case 51: {
            std::vector<DNPTime> times;
            ForEachFixed(h, [&](uint16_t, const uint8_t* p) { times.push_back(DNPTime(U48(p))); });
            // An empty header leaves the earlier base in force. If there are several times, the
            // last one becomes the base for the relative events after it.
            if (!times.empty()) {
                cto.valid = true;
                cto.synchronized = var == 1;
                cto.time = times.back().value;
            }
            info.tsmode = var == 1 ? TimestampMode::SYNCHRONIZED : TimestampMode::UNSYNCHRONIZED;
            handler.Process(info, VectorCollection<DNPTime>(times));
            return;
        }
        case 110:
        case 111: {
            DecodeFixed<OctetString>(handler, info, h, [&](const uint8_t* p) {
                // The variation is the string length, which the walk has put in layout.size, so
                // group 110 variation 5 yields five bytes per point.
                return OctetString{std::vector<uint8_t>(p, p + h.layout.size)};
            });
            return;
        }
        case 121:
        case 122: {
            if (h.gv.group == 122 && var == 2) info.tsmode = TimestampMode::SYNCHRONIZED;
            DecodeFixed<SecurityStat>(handler, info, h, [&](const uint8_t* p) {
                // On the wire the flags come first, then a 16-bit and a 32-bit value, 7 bytes in
                // all; variation 2 of group 122 adds a time at offset 7, making 13.
                SecurityStat s{U16(p + 1), U32(p + 3), p[0], DNPTime()};
                if (h.gv.group == 122 && var == 2) s.time = DNPTime(U48(p + 7));
                return s;
            });
            return;
        }
        default:
            return;  // sized and walked, no measurement (echoes, delays, class objects, IIN)
    }
}

}  // namespace

// Returns string literals, so the result needs no freeing and stays valid for the life of the
// program.
const char* ParseResultToString(ParseResult result) {
    switch (result) {
        case ParseResult::OK: return "OK";
        case ParseResult::NOT_ENOUGH_DATA_FOR_HEADER: return "NOT_ENOUGH_DATA_FOR_HEADER";
        case ParseResult::NOT_ENOUGH_DATA_FOR_RANGE: return "NOT_ENOUGH_DATA_FOR_RANGE";
        case ParseResult::NOT_ENOUGH_DATA_FOR_OBJECTS: return "NOT_ENOUGH_DATA_FOR_OBJECTS";
        case ParseResult::UNKNOWN_OBJECT: return "UNKNOWN_OBJECT";
        case ParseResult::UNKNOWN_QUALIFIER: return "UNKNOWN_QUALIFIER";
        case ParseResult::INVALID_QUALIFIER: return "INVALID_QUALIFIER";
        case ParseResult::BAD_START_STOP: return "BAD_START_STOP";
    }
    return "UNKNOWN";
}

// Gives the size of one object without its index prefix. A group that is missing here stops the
// walk altogether, since without a size the next header cannot be found; this is why groups that
// yield no measurement are listed too. A row added for a numeric group needs a matching row in its
// NumLayout table, or DecodeHeader will have no layout to read with.
ObjectLayout LayoutOf(GroupVariation gv) {
    using K = ObjectLayout::Kind;
    const uint8_t v = gv.variation;
    switch (gv.group) {
        case 1: return v == 1 ? Of(K::Bits1) : (v == 2 ? Fixed(1) : ObjectLayout{});
        case 2: return FromTable(v, {1, 7, 3});
        case 3: return v == 1 ? Of(K::Bits2) : (v == 2 ? Fixed(1) : ObjectLayout{});
        case 4: return FromTable(v, {1, 7, 3});
        case 10: return v == 1 ? Of(K::Bits1) : (v == 2 ? Fixed(1) : ObjectLayout{});
        case 11: return FromTable(v, {1, 7});
        case 12: return v == 3 ? Of(K::Bits1) : FromTable(v, {11, 11});
        case 13: return FromTable(v, {1, 7});
        case 20: return FromTable(v, {5, 3, 5, 3, 4, 2, 4, 2});
        case 21: return FromTable(v, {5, 3, 5, 3, 11, 9, 11, 9, 4, 2, 4, 2});
        case 22:
        case 23: return FromTable(v, {5, 3, 5, 3, 11, 9, 11, 9});
        case 30: return FromTable(v, {5, 3, 4, 2, 5, 9});
        case 32:
        case 42:
        case 43: return FromTable(v, {5, 3, 11, 9, 5, 9, 11, 15});
        case 40:
        case 41: return FromTable(v, {5, 3, 5, 9});
        case 50: return FromTable(v, {6, 10, 6, 11});
        case 51: return FromTable(v, {6, 6});
        case 52: return FromTable(v, {2, 2});
        // Class objects are headers only, with nothing to read per object.
        case 60: return (v >= 1 && v <= 4) ? Of(K::NoData) : ObjectLayout{};
        case 80: return v == 1 ? Of(K::Bits1) : ObjectLayout{};
        case 110:
        case 111: return v >= 1 ? ObjectLayout{K::SizedByVariation, v} : ObjectLayout{};
        case 121: return FromTable(v, {7});
        case 122: return FromTable(v, {7, 13});
        default: return {};
    }
}

// Calls fn for each header as soon as it is checked, so headers before a faulty one have already
// been reported when an error is returned. A caller whose callback has lasting effects must walk
// once without it first, as DecodeMeasurements does. An empty fn just validates, and an empty
// input is OK.
ParseResult WalkObjects(const uint8_t* data, size_t length, const std::function<void(const ObjectHeader&)>& fn) {
    size_t pos = 0;
    uint32_t headerIndex = 0;
    while (pos < length) {
        // pos never exceeds length, so the subtraction cannot wrap. Comparing what is left, rather
        // than adding to pos, also rules out overflow in the checks below.
        if (length - pos < 3) return ParseResult::NOT_ENOUGH_DATA_FOR_HEADER;
        ObjectHeader h;
        h.gv = GroupVariation{data[pos], data[pos + 1]};
        uint8_t q = data[pos + 2];
        pos += 3;
        h.headerIndex = headerIndex++;
        h.layout = LayoutOf(h.gv);
        if (h.layout.kind == ObjectLayout::Kind::Unknown) return ParseResult::UNKNOWN_OBJECT;
        // The size already holds the variation, so from here on such objects are handled like any
        // other fixed-size ones.
        if (h.layout.kind == ObjectLayout::Kind::SizedByVariation) {
            h.layout.kind = ObjectLayout::Kind::Fixed;
        }
        size_t rangeSize = 0;
        // The qualifier decides how many range bytes follow and whether each object has an index
        // prefix: 0x17 has a one-byte count and one-byte indexes, 0x28 uses two bytes for both.
        switch (q) {
            case 0x00: rangeSize = 2; break;
            case 0x01: rangeSize = 4; break;
            case 0x06: rangeSize = 0; break;
            case 0x07: rangeSize = 1; h.prefixSize = 0; break;
            case 0x08: rangeSize = 2; break;
            case 0x17: rangeSize = 1; h.prefixSize = 1; break;
            case 0x28: rangeSize = 2; h.prefixSize = 2; break;
            default: return ParseResult::UNKNOWN_QUALIFIER;
        }
        h.qualifier = static_cast<QualifierCode>(q);
        if (length - pos < rangeSize) return ParseResult::NOT_ENOUGH_DATA_FOR_RANGE;
        const uint8_t* r = data + pos;
        switch (q) {
            case 0x00:
                if (r[1] < r[0]) return ParseResult::BAD_START_STOP;
                h.start = r[0];
                // Both ends are included: start 3 and stop 7 make 5 objects. Stop below start was
                // refused above, so the difference is never negative.
                h.count = uint32_t(r[1] - r[0]) + 1;
                break;
            case 0x01:
                if (U16(r + 2) < U16(r)) return ParseResult::BAD_START_STOP;
                h.start = U16(r);
                // The full range 0 to 65535 gives 65536 objects, one more than 16 bits can hold,
                // hence the wider count.
                h.count = uint32_t(U16(r + 2) - U16(r)) + 1;
                break;
            // This qualifier means all objects and carries neither range nor data, so the next
            // header follows at once.
            case 0x06: h.count = 0; break;
            case 0x07:
            case 0x17: h.count = r[0]; break;
            // Only 0x08 and 0x28 get here, both with a two-byte count; other codes were refused by
            // the first switch.
            default: h.count = U16(r); break;
        }
        pos += rangeSize;
        bool packed = h.layout.kind == ObjectLayout::Kind::Bits1 || h.layout.kind == ObjectLayout::Kind::Bits2;
        // Packed bits leave no room for an index before each object, so a prefix makes the header
        // undecodable.
        if (packed && h.prefixSize != 0) return ParseResult::INVALID_QUALIFIER;
        // Bits are rounded up to whole bytes: 10 single bits take 2 bytes, 5 two-bit objects also
        // 2. For fixed sizes the prefix counts for each object, so two 5-byte analogs with
        // two-byte indexes need 2 * (2 + 5) = 14.
        size_t need = 0;
        switch (h.layout.kind) {
            case ObjectLayout::Kind::Bits1: need = (size_t(h.count) + 7) / 8; break;
            case ObjectLayout::Kind::Bits2: need = (size_t(h.count) * 2 + 7) / 8; break;
            case ObjectLayout::Kind::NoData: need = size_t(h.count) * h.prefixSize; break;
            default: need = size_t(h.count) * (h.prefixSize + h.layout.size); break;
        }
        if (length - pos < need) return ParseResult::NOT_ENOUGH_DATA_FOR_OBJECTS;
        h.data = data + pos;
        h.dataLength = need;
        pos += need;
        if (fn) fn(h);
    }
    return ParseResult::OK;
}

// All or nothing as far as parsing goes: if any header is malformed the handler is not called at
// all. A valid fragment gives Start, then the headers in order, then End, even when there is
// nothing in between.
ParseResult DecodeMeasurements(const uint8_t* data, size_t length, ISOEHandler& handler) {
    // This pass only validates. Without it the handler would already have received the headers in
    // front of a bad one.
    ParseResult result = WalkObjects(data, length, {});
    if (result != ParseResult::OK) return result;
    // Made anew for every call, so a common time never carries over into the next fragment.
    Cto cto;
    handler.Start();
    WalkObjects(data, length, [&](const ObjectHeader& h) {
        if (h.layout.kind == ObjectLayout::Kind::NoData) return;
        DecodeHeader(h, handler, cto);
    });
    handler.End();
    return ParseResult::OK;
}

// Accepts control relay output blocks only (group 12 variation 1). Any other object, or a parse
// error, discards the whole result, including echoes already collected. Empty input yields an
// empty list, not nullopt.
std::optional<std::vector<CommandEcho>> ParseCommandEcho(const uint8_t* data, size_t length) {
    std::vector<CommandEcho> echoes;
    bool bad = false;
    ParseResult result = WalkObjects(data, length, [&](const ObjectHeader& h) {
        if (h.gv.group != 12 || h.gv.variation != 1) {
            // The callback cannot stop the walk, so it notes the mismatch and the result is
            // dropped at the end.
            bad = true;
            return;
        }
        ForEachFixed(h, [&](uint16_t index, const uint8_t* p) {
            CommandEcho e;
            // Kept with the index so that echoes of the same point in different headers can be
            // told apart.
            e.headerIndex = h.headerIndex;
            e.index = index;
            // The 11 bytes are the control code (0), count (1), on time (2 to 5), off time (6 to
            // 9) and status (10). The raw octet is stored beside the enum so that the code can be
            // used exactly as received.
            e.crob.rawCode = p[0];
            e.crob.functionCode = static_cast<ControlCode>(p[0]);
            e.crob.count = p[1];
            e.crob.onTimeMS = U32(p + 2);
            e.crob.offTimeMS = U32(p + 6);
            e.crob.status = CommandStatusFromType(p[10] & 0x7F);
            echoes.push_back(e);
        });
    });
    if (result != ParseResult::OK || bad) return std::nullopt;
    return echoes;
}

// Reads a time delay (group 52) and returns it in milliseconds. Returns nullopt on a parse error,
// on any other object, and on empty input, where delay is never set.
std::optional<uint32_t> ParseDelay(const uint8_t* data, size_t length) {
    std::optional<uint32_t> delay;
    bool bad = false;
    ParseResult result = WalkObjects(data, length, [&](const ObjectHeader& h) {
        // Exactly one object is required, which also ensures that the two bytes read below exist.
        if (h.gv.group != 52 || h.count != 1) {
            bad = true;
            return;
        }
        uint16_t value = U16(h.data + h.prefixSize);
        // Variation 1 counts seconds and variation 2 milliseconds: a value of 60 becomes 60000 or
        // stays 60. The largest product, 65535000, fits in 32 bits.
        delay = h.gv.variation == 1 ? uint32_t(value) * 1000 : uint32_t(value);
    });
    if (result != ParseResult::OK || bad) return std::nullopt;
    return delay;
}

}  // namespace Gateway::Dnp3Stack
