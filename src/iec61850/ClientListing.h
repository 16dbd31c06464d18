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

}  // namespace Gateway::Protocol::Iec61850
