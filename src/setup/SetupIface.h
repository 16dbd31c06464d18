/*
 * Separates the users of a setup from its origin: they work through SetupIface, whether the data
 * came from XML or from binary records. The base class stores what the hardware configuration
 * supplies, namely finders, corrections, virtual ports, the default port count and the system
 * channel switch. These are set first, because implementations may consult them while building
 * channels. CSetupBase adds owned lists of channels and objects and gives neutral answers to the
 * queries that it does not support.
 */
#pragma once
// The one interface through which the gateway core reads a setup, XML or binary.
#include "setup/SetupObjects.h"
#include "setup/SetupProtocol.h"

#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class SetupNode;
namespace Gateway::Port {
class SerialPortFinder;
}

class SetupIface {
public:
    // Loaded setups are held and deleted through pointers to this base, so the destructor has to
    // be virtual.
    virtual ~SetupIface() = default;

    // For a binary setup this comes first and fillGatewaySetupStructures second, since the latter
    // turns the records read here into channels.
    virtual bool ReadSetupFromBinaryFile(const char* path) = 0;
    virtual void fillGatewaySetupStructures() = 0;
    virtual void ResetSetupToDefaults() = 0;
    virtual unsigned GetChannelId(unsigned index) = 0;
    virtual unsigned GetChannelCount() = 0;
    virtual CSetupChannel* GetChannel(unsigned index) = 0;
    virtual CSetupObjects* GetObjects() = 0;
    virtual bool IsChannelTimeSyncIgnored() = 0;
    virtual unsigned GetGeneralModeBits() = 0;
    virtual int GetTimeSyncCorrectionMs(unsigned portIndex);
    virtual void Reserved() {}
    virtual bool IsSystemChannelEnabled() { return systemChannelEnabled_; }
    virtual CSetupChannel* GetSystemChannel() = 0;
    // A new protocol of type 300 for the board clock; the caller owns it.
    virtual CSetupProtocol* CreateRtcMasterProtocol();
    // Takes ownership; one finder per port index, a second one for the same index is deleted.
    virtual void SetPortFinder(unsigned portIndex, Gateway::Port::SerialPortFinder* finder);
    // A later call for the same port replaces the value, unlike SetPortFinder, where the first one
    // stays.
    virtual void SetTimeSyncCorrectionMs(unsigned portIndex, int ms) { timeSyncCorrections_[portIndex] = ms; }
    // Appends without looking for duplicates, so an index added twice is listed twice, in the
    // order of the calls.
    virtual void AddVirtualPort(unsigned portIndex) { virtualPorts_.push_back(portIndex); }
    virtual void SetDefaultPortCount(unsigned count) { defaultPortCount_ = count; }
    virtual void SetSystemChannelEnabled(bool enabled) { systemChannelEnabled_ = enabled; }
    virtual unsigned GetQnvVersion() = 0;
    virtual SetupNode& GetSetupNode() = 0;
    virtual std::string GetSetupText() = 0;
    virtual unsigned GetGlobalObjectCount() = 0;
    virtual unsigned GetFormulaObjectCount() = 0;
    virtual unsigned GetDiObjectCount() = 0;
    virtual unsigned GetAiObjectCount() = 0;
    virtual unsigned GetCiObjectCount() = 0;
    virtual unsigned GetDoObjectCount() = 0;
    virtual unsigned GetAoObjectCount() = 0;
    virtual unsigned GetSetupChannelCount() = 0;
    virtual std::string GetQnvVersionStatus() = 0;
    virtual std::string GetChannelIdText(unsigned channel) = 0;
    virtual std::string GetChannelComment(unsigned channel) = 0;
    virtual unsigned GetProtocolCount(unsigned channel) = 0;
    virtual unsigned GetPortCount(unsigned channel) = 0;
    virtual unsigned GetObjectContainerCount(unsigned channel) = 0;
    virtual unsigned GetObjectCount(unsigned channel, unsigned container) = 0;
    // Not virtual itself: it passes the stream to Print, which is the function a derived setup
    // implements.
    void Dump(std::ostream& os) { Print(os); }
    virtual void Print(std::ostream& os) = 0;

    // What the hardware configuration handed over.
    Gateway::Port::SerialPortFinder* GetPortFinder(unsigned portIndex) const;
    const std::vector<unsigned>& GetVirtualPorts() const { return virtualPorts_; }
    unsigned GetStoredDefaultPortCount() const { return defaultPortCount_; }

protected:
    // Protected, as the class serves as a base and leaves many functions to its derived classes.
    SetupIface();

private:
    // Milliseconds by port index. Reading through GetTimeSyncCorrectionMs adds a zero entry for a
    // port that was not set.
    std::map<unsigned, int> timeSyncCorrections_;
    // The map owns the finders, so a pointer got from GetPortFinder is valid no longer than the
    // setup.
    std::map<unsigned, std::shared_ptr<Gateway::Port::SerialPortFinder>> finders_;
    std::vector<unsigned> virtualPorts_;
    unsigned defaultPortCount_ = 0;
    bool systemChannelEnabled_ = false;
};

// Partial setup owning the channel and object lists, for the binary setup.
class CSetupBase : public SetupIface {
public:
    CSetupBase() = default;
    ~CSetupBase() override;

    // Channels are numbered by their position here, so id and index are the same number.
    unsigned GetChannelId(unsigned index) override { return index; }
    unsigned GetChannelCount() override { return static_cast<unsigned>(channels.size()); }
    // std::out_of_range past the end.
    CSetupChannel* GetChannel(unsigned index) override;
    CSetupObjects* GetObjects() override { return objects; }
    std::string GetSetupText() override;
    // This count and the ones below are fixed at zero and do not reflect the lists:
    // GetChannelCount gives the real number of channels, while GetSetupChannelCount stays 0.
    unsigned GetGlobalObjectCount() override { return 0; }
    unsigned GetFormulaObjectCount() override { return 0; }
    unsigned GetDiObjectCount() override { return 0; }
    unsigned GetAiObjectCount() override { return 0; }
    unsigned GetCiObjectCount() override { return 0; }
    unsigned GetDoObjectCount() override { return 0; }
    unsigned GetAoObjectCount() override { return 0; }
    unsigned GetSetupChannelCount() override { return 0; }
    std::string GetQnvVersionStatus() override { return "not-available"; }
    std::string GetChannelIdText(unsigned) override { return "not-available"; }
    std::string GetChannelComment(unsigned) override { return "not-available"; }
    unsigned GetProtocolCount(unsigned) override { return 0; }
    unsigned GetPortCount(unsigned) override { return 0; }
    unsigned GetObjectContainerCount(unsigned) override { return 0; }
    unsigned GetObjectCount(unsigned, unsigned) override { return 0; }
    void Print(std::ostream& os) override;

    bool IsDefaultSetup() const { return isDefaultSetup; }

protected:
    // Owned, and deleted by the destructor. It stays null until a derived class creates the
    // objects, so GetObjects can return null before that.
    CSetupObjects* objects = nullptr;
    // Owns its channels through plain pointers: what is put in must come from new and must not be
    // deleted elsewhere, because the destructor deletes each entry.
    std::deque<CSetupChannel*> channels;
    std::map<uint32_t, uint32_t> slaveAddressIndex;
    bool isDefaultSetup = false;
};
