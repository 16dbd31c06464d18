#pragma once
// One libmmsprov slot associated with a provider (the scripted fake or mmsprovd in a thread:
// anything with Record(timeoutMs)), released at the end of the test.
#include "iec61850/ProviderClient.h"

namespace lumox::test {

class Association {
public:
    template <class Provider>
    explicit Association(const Provider& provider, int timeoutMs = 1000) {
        const AssociateRecord record = provider.Record(timeoutMs);
        status = iec61850_associate(&record, &index);
    }
    ~Association() {
        if (index >= 0) iec61850_release(static_cast<unsigned>(index));
    }
    Association(const Association&) = delete;
    Association& operator=(const Association&) = delete;

    int index = -1;
    int status = -1;
};

}  // namespace lumox::test
