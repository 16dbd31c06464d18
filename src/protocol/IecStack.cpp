/*
 * Keeps one process-wide stack creator behind a mutex and offers the flat functions that make,
 * drive and delete a stack. Creation validates the block, copies the creator under the lock and
 * calls it; the remaining functions go straight to the stack object and take no lock here, so the
 * mutex protects the creator alone and not the stacks.
 */
#include "protocol/IecStack.h"

#include <mutex>

#include "protocol/IecParameterBlock.h"

namespace protocol::iec {

namespace {

struct Installed {
    std::mutex mutex;
    StackCreator creator;
};

Installed& TheInstalled() {
    // Never deleted, so the mutex and creator remain usable while other static objects are
    // destroyed at exit.
    static Installed* installed = new Installed();
    return *installed;
}

}  // namespace

void InstallStackCreator(StackCreator creator) {
    Installed& i = TheInstalled();
    std::lock_guard<std::mutex> lock(i.mutex);
    i.creator = std::move(creator);
}

bool HasStackCreator() {
    Installed& i = TheInstalled();
    std::lock_guard<std::mutex> lock(i.mutex);
    return static_cast<bool>(i.creator);
}

}  // namespace protocol::iec

IecStack* iec_create(const uint8_t* block, uint32_t size) {
    // Decoded only as a check: the creator receives the raw bytes.
    protocol::iec::ParameterBlock checked;
    if (!protocol::iec::ParameterBlock::Decode(block, size, checked)) return nullptr;
    protocol::iec::StackCreator creator;
    {
        auto& i = protocol::iec::TheInstalled();
        std::lock_guard<std::mutex> lock(i.mutex);
        // Calling a copy after the lock is released lets a creator run long, or install another
        // one, without blocking or deadlocking on this mutex.
        creator = i.creator;
    }
    if (!creator) return nullptr;
    return creator(block, size);
}

void iec_destroy(IecStack* stack) { delete stack; }

int32_t iec_process(IecStack* stack, const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t* txLength,
                    uint32_t txMax, uint32_t portIndex, int32_t portState) {
    // Without a stack the result equals an idle cycle, and txLength is left as the caller set it.
    if (stack == nullptr) return 0;
    return stack->Process(rx, rxLength, tx, txLength, txMax, portIndex, portState);
}

int32_t iec_get_event(IecStack* stack, uint8_t* buffer, uint32_t* length, uint32_t maxLength) {
    if (stack == nullptr) return 0;
    return stack->GetEvent(buffer, length, maxLength);
}

void iec_put_event(IecStack* stack, int32_t code, const uint8_t* data, uint32_t size) {
    if (stack != nullptr) stack->PutEvent(code, data, size);
}

void iec_configure_object(IecStack* stack, uint32_t kind, const uint8_t* record, uint32_t size) {
    if (stack != nullptr) stack->ConfigureObject(kind, record, size);
}
