#pragma once
// The core's named flags ("isGatewayInitialized", ...) live in the one value store, so that its
// readers (filters, the web and OPC UA servers) see what the core sets.
#include <string>

#include "runtime/ValueStore.h"

namespace Gateway::System {

struct NamedFlags {
    static void Set(const std::string& name, bool value) { ValueStore::Set(name, value); }
    // False for a name never set.
    static bool Get(const std::string& name) noexcept { return ValueStore::GetBool(name); }
};

}  // namespace Gateway::System
