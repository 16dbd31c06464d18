#pragma once
// The gateway core of the fuzz programs that build a master from a setup: the core's double,
// answering with the setup it is given.
#include "protocol/ProtocolDoubles.h"

namespace lumox::fuzz {

class SetupGateway : public lumox::test::FakeGateway {
public:
    explicit SetupGateway(SetupIface* setup) : setup_(setup) {}
    SetupIface* GetSetup() override { return setup_; }
    SetupIface* GetSetup() const override { return setup_; }

private:
    SetupIface* setup_;
};

}  // namespace lumox::fuzz
