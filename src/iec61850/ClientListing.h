#pragma once
// One entry of a provider directory listing, asked with a zeroed entry buffer and more-follows
// at 0, as the client's states ask them.
#include <string>

#include "iec61850/ProviderClient.h"

namespace Gateway::Protocol::Iec61850 {

struct Listed {
    int status = 0;
    int moreFollows = 0;
    std::string entry;
};

// call(int* moreFollows, char* entry) makes the request.
template <class Call>
Listed List(Call call) {
    char entry[PROVIDER_NAME_SIZE] = {};
    Listed listed;
    listed.status = call(&listed.moreFollows, entry);
    entry[PROVIDER_NAME_SIZE - 1] = '\0';
    listed.entry = entry;
    return listed;
}

// Statuses after which the provider connection is of no further use: a socket failure, a
// request or reply that did not get through, or a slot no longer associated.
inline bool ConnectionLost(int status) {
    return status == ERROR_SOCKET_IO || status == ERROR_WRITE_REQ_SERVICE || status == ERROR_WRITE_REQ_ATTR ||
           status == ERROR_READ_CONF || status == ERROR_USER_SOCKET;
}

// A status of an exchange that got no answer from the IED, or none from the provider: the IED's
// MMS client results of an association that does not carry requests (not defined or connected,
// ended, flow controlled, out of services or transactions, closed, timed out, a state that
// takes no service), and the library's own transport and slot errors. An answer that refuses
// (an access error, a service error or reject) is an answer.
inline bool NoAnswer(int status) {
    switch (status) {
    case 1: case 2: case 3: case 4: case 5: case 7: case 9: case 10: case 11: case 12: case 13: return true;
    default: return status == ERROR_SOCKET_IO || (status <= -603 && status >= -627);
    }
}

}  // namespace Gateway::Protocol::Iec61850
