// The event queues of an IEC 60870-5 stack as a redundant partner's state carries them: a JSON
// text read as a whole queue. A text that is read must come back the same when written and read
// again; one that is refused must leave the queue as it was.
#include "FuzzSupport.h"

#include <stdexcept>
#include <string>

#include "iec60870/EventQueue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    CEventQueue queue;
    queue.Push(CEventQueue::CEvent(5000, std::vector<uint8_t>(4, 0)));
    const std::string before = queue.ToJsonString();
    try {
        queue.FromJsonString(text);
    } catch (const std::exception&) {
        if (queue.ToJsonString() != before) __builtin_trap();
        return 0;
    }
    const std::string read = queue.ToJsonString();
    CEventQueue again;
    again.FromJsonString(read);
    if (again.ToJsonString() != read) __builtin_trap();
    return 0;
}
