/*
 * Writes each channel state change to a log4cxx logger at info level, falling back to a shared
 * logger when given none.
 */
#include "dnp3stack/Listeners.h"

#include <log4cxx/logger.h>

namespace Gateway::Dnp3Stack {

PrintingChannelListener::PrintingChannelListener(log4cxx::LoggerPtr logger)
    : logger_(logger ? std::move(logger) : log4cxx::Logger::getLogger("dnp3.channel")) {}

void PrintingChannelListener::OnStateChange(ChannelState state) {
    LOG4CXX_INFO(logger_, "channel state change: " << ChannelStateToString(state));
}

}  // namespace Gateway::Dnp3Stack
