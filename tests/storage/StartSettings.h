/*
 * Builds the runtime settings from which a storage context can be started, with the same paths and
 * SQLite values that StorageDir::Open passes by default. Three paths, seven strings and five
 * uint32_t numbers go in, each wrapped or passed with its exact type.
 */
#pragma once
// The "db.sqlite.*" settings of a start (DatabaseContext::OpenAtStart) over a storage directory.
#include "StorageFixture.h"
#include "runtime/Settings.h"

#include <boost/any.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace lumox::test {

inline void FillStartSettings(Gateway::System::Settings& s, const StorageDir& dir, uint32_t vacuumHours = 72) {
    // Drops whatever was set before, so a test's own overrides must come after this call.
    s.Clear();
    // DbPath() returns text, but the any has to hold a path: any_cast succeeds only for the exact
    // stored type.
    s.Set("db.sqlite.path", boost::any(std::filesystem::path(dir.DbPath())));
    s.Set("db.sqlite.delete.path", boost::any(std::filesystem::path(dir.DeletePath())));
    s.Set("var.lumox.path", boost::any(dir.dir.Path()));
    for (const auto& [key, value] : std::map<std::string, std::string>{{"db.sqlite.synchronous", "1"},
                                                                      {"db.sqlite.pagesize", "512"},
                                                                      {"db.sqlite.cachesize", "-2048"},
                                                                      {"db.sqlite.journalmode", "WAL"},
                                                                      {"db.sqlite.autovacuum", "0"},
                                                                      {"db.sqlite.walautocheckpoint", "1000"},
                                                                      {"db.sqlite.mmapsize", "0"}}) {
        // Stored as std::string even for numbers such as "512", matching the text fields of
        // ContextOptions.
        s.Set(key, boost::any(value));
    }
    for (const auto& [key, value] : std::map<std::string, uint32_t>{{"db.sqlite.buffers.maxsize", 300000},
                                                                   {"db.sqlite.opc-ua-history.maxsize", 100000},
                                                                   {"db.sqlite.vacuum.inerval-hrs", vacuumHours},
                                                                   {"db.sqlite.journalsizelimit", 838600},
                                                                   {"db.sqlite.maxserializeperrun", 9999}}) {
        // The map's value type has already made each literal a uint32_t; only vacuumHours varies
        // by caller.
        s.Set(key, value);
    }
}

}  // namespace lumox::test
