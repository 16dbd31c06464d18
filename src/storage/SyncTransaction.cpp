/*
 * Keeps the transactions open on a thread as a chain and runs the enlisted outcomes once, when the
 * transaction ends.
 */
#include "storage/SyncTransaction.h"

namespace Gw {
namespace {
thread_local SyncTransaction* tCurrent = nullptr;
}

SyncTransaction::SyncTransaction() : previous_(tCurrent) { tCurrent = this; }

SyncTransaction::~SyncTransaction() {
    if (!finished_) {
        Finish(false);
    }
}

SyncTransaction* SyncTransaction::Current() { return tCurrent; }

void SyncTransaction::Enlist(const void* key, Outcome outcome) {
    outcomes_.emplace(key, std::move(outcome));
}

void SyncTransaction::Finish(bool committed) {
    if (finished_) {
        return;
    }
    finished_ = true;
    tCurrent = previous_;
    // Moved out after the transaction is closed, so a callback already sees the outer transaction,
    // or none, as current.
    auto outcomes = std::move(outcomes_);
    outcomes_.clear();
    for (auto& entry : outcomes) {
        entry.second(committed);
    }
}

}  // namespace Gw
