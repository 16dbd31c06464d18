#pragma once
// One binary setup held in memory: the records of every section of the file, the object address
// texts, the comments and the XML section of the compressed tail.
#include "setup/SetupIface.h"
#include "setup/Vx2Records.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CVx2Setup : public CSetupBase {
public:
    CVx2Setup();
    ~CVx2Setup() override;

    // Reads the file into the members; raises std::runtime_error on every failure before the
    // comment tail. A damaged tail only loses the comments and the XML text.
    bool ReadSetupFromBinaryFile(const char* path) override;
    void ResetSetupToDefaults() override;
    // Writes the records, an empty text block and the checksum into a temporary file beside the
    // target and renames it over the target; false when anything fails (the target is then untouched).
    bool WriteToBinaryFile(const char* path);
    // ResetSetupToDefaults, then WriteToBinaryFile; raises "Failed to write to file." on failure.
    bool WriteDefaultBinaryFile(const char* path);
    // Checks a complete file image and stores it with its General record restamped and a new
    // checksum; false (nothing stored) when the image or the file is wrong.
    static bool writeRawData(const uint8_t* data, uint32_t length, const char* path);
    // Reads count bytes from offset; generalOnly clips the read to the General record.
    static uint32_t readRawData(void* buffer, uint32_t offset, uint32_t count, bool generalOnly, const char* path);

    bool IsChannelTimeSyncIgnored() override { return m_setupGeneral.isChannelTimeSyncIgnored(); }
    unsigned GetGeneralModeBits() override { return m_setupGeneral.getGeneralModeBits(); }
    // The number of ports a default setup gets.
    virtual unsigned GetDefaultPortCount() { return GetStoredDefaultPortCount(); }

    const CVx2SetupGeneral& General() const { return m_setupGeneral; }
    CVx2SetupGeneral& General() { return m_setupGeneral; }
    const CVx2SetupPnxMainBoardFilter& PnxMainBoardFilter() const { return m_setupPnxMainBoardFilters; }
    const CVx2SetupDidoDeviceFilter& DidoDeviceFilters() const { return m_setupDidoDeviceFilters; }
    const CVx2SetupModem& Modem() const { return m_setupModem; }
    CVx2SetupPort& Ports() { return m_setupPorts; }
    const CVx2SetupPort& Ports() const { return m_setupPorts; }
    CVx2SetupSubdevice& Subdevices() { return m_setupSubdevice; }
    const CVx2SetupSubdevice& Subdevices() const { return m_setupSubdevice; }
    CVx2SetupObject& Objects() { return m_setupObjects; }
    const CVx2SetupObject& Objects() const { return m_setupObjects; }
    const CVx2SetupFormula& FormulaMembers() const { return m_setupFormulaMembers; }
    const std::map<uint32_t, std::string>& ObjectAddressTexts() const { return m_objectAddressTexts; }
    const std::string& XmlText() const { return m_xmlText; }
    void SetStoreXmlText(bool store) { m_storeXmlText = store; }

    // Setup model builders; the caller owns what they return.
    CSetupObjects* configureObjects();
    CSetupChannel* CreateInternalChannel();
    CSetupChannel* CreatePortChannel(unsigned port);
    CSetupProtocol* CreateSlaveProtocol(unsigned port);
    CSetupProtocol* CreateMasterProtocol(unsigned port, unsigned device);
    // Needs the objects of configureObjects stored in the setup.
    CSetupSlaveObjects* configureSlaveObjectLinks(CSetupProtocol* protocol, uint32_t port);
    CSetupProtocol* configureMasterObjectLinks(CSetupProtocol* protocol, unsigned first, unsigned count);
    void configureObjectComment(CSetupProtocol* protocol, unsigned index);

protected:
    bool portTimeTypeUp(unsigned port) const;
    // Splits the decompressed tail into comment lines and the XML section.
    void scanComments(const char* text, size_t size);
    void assignComment(size_t line, const std::string& text);
    void parseObjectAddressTexts();
    void readCommentTail(std::FILE* file, long textBlockEnd, size_t textBlockBytes);

    bool m_storeXmlText = true;
    CVx2SetupGeneral m_setupGeneral;
    CVx2SetupPnxMainBoardFilter m_setupPnxMainBoardFilters;
    CVx2SetupDidoDeviceFilter m_setupDidoDeviceFilters;
    CVx2SetupModem m_setupModem;
    CVx2SetupPort m_setupPorts;
    CVx2SetupSubdevice m_setupSubdevice;
    CVx2SetupObject m_setupObjects;
    CVx2SetupFormula m_setupFormulaMembers;
    std::vector<uint8_t> m_objectAddressBytes;
    std::map<uint32_t, std::string> m_objectAddressTexts;
    std::string m_xmlText;
};
