// Bytes from a meter or a reader as the IEC 62056-21 master and slave examine them: every check,
// the identification and the data block taken apart, whatever the checks said.
#include "FuzzSupport.h"

#include "masters/iec62056/Iec62056DatabaseAccess.h"
#include "masters/iec62056/Iec62056Messages.h"
#include "port/Buffer.h"

namespace {

namespace M = Gateway::Protocol::Iec62056::Message;

class Counting : public Gateway::Protocol::Iec62056::DatabaseAccess {
public:
    Counting() : DatabaseAccess(nullptr) {}
    void SetValue(const std::string& address, const std::string& value, const std::string& unit) override {
        total += address.size() + value.size() + unit.size();
    }
    std::size_t total = 0;
};

template <class Check>
void Try(Check check, const Gateway::Port::Buffer& in) {
    try {
        check(in);
    } catch (const M::Incomplete&) {
    } catch (const M::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (lumox::fuzz::QuietLogging(), true);
    (void)quiet;
    Gateway::Port::BufferTemplate<4096> in;
    for (size_t i = 0; i < size && i < 4096; ++i) in.Push(data[i]);
    Try(M::Request::Check, in);
    Try(M::Identification::Check, in);
    Try(M::OptionSelect::Check, in);
    Try(M::Data::Check, in);
    M::Identification identification;
    identification.Deserialize(in);
    Counting access;
    M::Data(&access).Deserialize(in);
    return 0;
}
