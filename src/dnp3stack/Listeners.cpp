#include "dnp3stack/Listeners.h"

#include <log4cxx/logger.h>

namespace Gateway::Dnp3Stack {

void PrintingChannelListener::OnStateChange(ChannelState state) {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("dnp3.channel");
    LOG4CXX_INFO(logger, "channel state change: " << ChannelStateToString(state));
}

}  // namespace Gateway::Dnp3Stack
