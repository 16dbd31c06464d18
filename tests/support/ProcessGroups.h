#pragma once
// The process groups that a test started (an example's run.sh, a unit with its peers). Should
// the test program be ended by a signal (Ctrl-C on ctest, SIGTERM, SIGHUP), each group gets the
// signal first (SIGINT as Ctrl-C, else SIGTERM), so that an interrupted test run leaves no unit,
// peer or daemon behind: the runs end as they end on Ctrl-C. What a SIGKILL leaves,
// tests/support/leftovers.py ends before and after the test run.
#include <sys/types.h>

namespace lumox::test {

// The group (its leader's process number) ends with the test program; the first call takes over
// SIGINT, SIGTERM and SIGHUP where the program left them at their default.
void KeepGroupWithTest(pid_t group);
// The group has ended (or was ended by the test).
void ForgetGroup(pid_t group);

}  // namespace lumox::test
