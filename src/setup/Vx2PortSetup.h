#pragma once
// The serial setup of one port record of a binary setup. It reads and writes the record in
// place: the record belongs to the binary setup, which must outlive this object.
#include "port/PortSetup.h"
#include "setup/Vx2Records.h"

class SerialPortSetupBin : public Gateway::Port::SerialPortSetup {
public:
    explicit SerialPortSetupBin(CVx2SetupPort::SPortSetup* record) : record_(record) {}

    // Codes 1 to 15 of the record; any other code reads as 9600 bit/s.
    void SetBaudrate(uint32_t bitsPerSecond) override;
    uint32_t GetBaudrate() const override;
    void SetStopBits(int count) override;
    int GetStopBits() const override;
    void SetParity(int parity) override;
    int GetParity() const override;
    void SetDataBits(int count) override;
    int GetDataBits() const override;
    // Software flow control is stored as hardware flow control: the record knows only that.
    void SetFlowControl(int flowControl) override;
    int GetFlowControl() const override;
    bool GetEchoSuppress() const override;
    unsigned GetName() const override;
    unsigned GetPortNumber() const override;

private:
    CVx2SetupPort::SPortSetup* record_;
};
