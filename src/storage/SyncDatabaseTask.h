#pragma once
// The periodic "Sync Database" task on a task runner of its own.
#include "storage/DatabaseContext.h"

#include "runtime/TaskIo.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <string>

namespace Gateway::System {
class Settings;
}

namespace Gw {

// The period of "db.sync.interval" ("hh:mm:ss.fff"); std::invalid_argument for a text that
// is not a positive duration.
boost::posix_time::time_duration ParseSyncInterval(const std::string& text);
boost::posix_time::time_duration SyncInterval(const Gateway::System::Settings& settings);

// Adds "Sync Database" running SyncDatabase(db, false, "periodic") every interval, first after
// one interval. The context and the object database must outlive the runner's tasks.
template <class Db>
Gateway::PeriodicErrTask* AddSyncDatabaseTask(TaskIo& tasks, DatabaseContext& context, Db* db,
                                              const boost::posix_time::time_duration& interval) {
    return tasks.AddAutoTask(
        kSyncDatabaseTaskName, [&context, db] { context.SyncDatabase(db, false, "periodic"); }, interval, interval,
        true, true);
}

}  // namespace Gw
