#pragma once
// The receiver of the measurements the master takes out of responses; one call per object header.
#include "dnp3stack/Types.h"

namespace Gateway::Dnp3Stack {

class ISOEHandler {
public:
    virtual ~ISOEHandler() = default;
    // Around the headers of one received fragment.
    virtual void Start() {}
    virtual void End() {}
    virtual void Process(const HeaderInfo&, const ICollection<Indexed<Binary>>&) {}
    virtual void Process(const HeaderInfo&, const ICollection<Indexed<DoubleBitBinary>>&) {}
    virtual void Process(const HeaderInfo&, const ICollection<Indexed<Analog>>&) {}
    virtual void Process(const HeaderInfo&, const ICollection<Indexed<Counter>>&) {}
    virtual void Process(const HeaderInfo&, const ICollection<Indexed<FrozenCounter>>&) {}
    virtual void Process(const HeaderInfo&, const ICollection<Indexed<BinaryOutputStatus>>&) {}
    virtual void Process(const HeaderInfo&, const ICollection<Indexed<AnalogOutputStatus>>&) {}
    virtual void Process(const HeaderInfo&, const ICollection<Indexed<OctetString>>&) {}
    virtual void Process(const HeaderInfo&, const ICollection<Indexed<TimeAndInterval>>&) {}
    virtual void Process(const HeaderInfo&, const ICollection<Indexed<BinaryCommandEvent>>&) {}
    virtual void Process(const HeaderInfo&, const ICollection<Indexed<AnalogCommandEvent>>&) {}
    virtual void Process(const HeaderInfo&, const ICollection<Indexed<SecurityStat>>&) {}
    // The common time of occurrence.
    virtual void Process(const HeaderInfo&, const ICollection<DNPTime>&) {}
};

}  // namespace Gateway::Dnp3Stack
