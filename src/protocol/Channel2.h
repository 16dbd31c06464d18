#pragma once
// The channel of self-scheduled protocols (Channel2Protocol): its cycle moves no bytes, it
// calls the protocol's step, which reads and writes its port itself, and turns the result and
// the protocol's requested delay into the time of the next run. A step that asks for the next
// one at once (a time already due) is followed by it in the same run.
#include "protocol/ProtocolChannel.h"

class Channel2 : public ProtocolChannel {
public:
    Channel2(GatewayIface* gateway, CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node);
    ~Channel2() override;

    // The further steps a run gives a protocol that asks for its next step at once.
    static constexpr int kStepsPerRun = 8;

    void ChannelMain(const boost::system::error_code& ec) override;

protected:
    // What a timeout streak (step result -1 and the protocol taken out of polling) does; the
    // returned delay replaces the current one. Channel2 force-disconnects.
    virtual boost::posix_time::time_duration OnTimeoutStreak(const boost::posix_time::time_duration& delay);
    // Whether a removed protocol closes its connected TCP/IP port (Channel2: with one protocol).
    virtual bool ClosesRemovedPort() const;
};
