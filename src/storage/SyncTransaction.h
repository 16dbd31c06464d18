#pragma once
// The write transaction of one synchronisation step. Writers that take work out of memory
// while it is open (event buffers, latest values, the statement queue) enlist here and learn
// at the end whether that work reached the file; after a failed commit they take it back, so
// the next run writes it again.
#include <functional>
#include <map>

namespace Gw {

class SyncTransaction {
public:
    // Called once at the end with true after a commit, false after a rollback.
    using Outcome = std::function<void(bool committed)>;

    // Makes this the open transaction of the calling thread.
    SyncTransaction();
    // Without Finish (an exception left the step): the enlisted work is taken back.
    ~SyncTransaction();
    SyncTransaction(const SyncTransaction&) = delete;
    SyncTransaction& operator=(const SyncTransaction&) = delete;

    // The transaction open on the calling thread, or null (work written outside a
    // transaction is on file once its statement succeeded).
    static SyncTransaction* Current();

    // Enlists a writer once under its key; a later call with the same key is ignored.
    void Enlist(const void* key, Outcome outcome);
    bool IsEnlisted(const void* key) const { return outcomes_.count(key) != 0; }

    // Tells every enlisted writer the outcome and closes the transaction on this thread.
    void Finish(bool committed);

private:
    std::map<const void*, Outcome> outcomes_;
    SyncTransaction* previous_;
    bool finished_ = false;
};

}  // namespace Gw
