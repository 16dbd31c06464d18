#pragma once
// The commands waiting in an output's event buffer, taken out of it at once under its lock
// (oldest first), so that they can be answered after the lock is released.
#include "database/ControlResponse.h"
#include "database/DataAcknowledgement.h"
#include "database/DataEventBufferInterface.h"
#include "database/OutputObject.h"

#include <mutex>
#include <vector>

namespace Gateway::Protocol {

inline std::vector<Value::DataAcknowledgementPtr> TakeCommands(Database::DataEventBufferInterface* buffer) {
    std::vector<Value::DataAcknowledgementPtr> entries;
    if (buffer == nullptr) return entries;
    std::lock_guard<std::mutex> lock(buffer->GetMutex());
    if (buffer->IsEmpty()) return entries;
    for (auto it = buffer->Begin(); it != buffer->End(); ++it) entries.push_back(*it);
    buffer->Clear();
    return entries;
}

// The newest command waiting in the output's buffer; null when there is none or when it was
// acknowledged elsewhere. Each older one not yet acknowledged is logged with the label and
// answered negatively: a newer command superseded it. A deactivation is refused (no selection is
// held here that it could cancel) and null returned: it never operates the output.
inline Value::DataAcknowledgementPtr TakeNewestCommand(Database::OutputObjectBase& output, const char* label) {
    std::vector<Value::DataAcknowledgementPtr> entries = TakeCommands(output.GetBuffer());
    if (entries.empty()) return nullptr;
    Value::DataAcknowledgementPtr newest = entries.back();
    entries.pop_back();
    for (const auto& older : entries) {
        if (older->IsAcknowledged()) continue;
        output.Log(older.get(), label, "superseded");
        older->RespondToControl(false, false);
    }
    if (newest->IsAcknowledged()) return nullptr;
    if (Database::IsDeactivation(*newest)) {
        output.Log(newest.get(), label, "refused: deactivation");
        Database::RefuseDeactivation(*newest);
        return nullptr;
    }
    return newest;
}

}  // namespace Gateway::Protocol
