/*
 * Turns the address text of digital outputs into numeric command addresses, either one number or
 * an on/off pair split by a slash. The reader walks the configured output links, parses each
 * address and collects the usable commands. A link without an object or with a bad address is
 * logged and left out, so one faulty entry does not stop the rest.
 */
#include "iec60870/DoCommandAddress.h"

#include <cctype>
#include <limits>

#include "setup/SetupObjects.h"

namespace iec60870 {

namespace {

// A whole decimal number with an optional sign that fits 32 signed bits.
bool ParseInteger(const std::string& text, int32_t& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Refuses empty text and a lone sign.
    if (i == text.size()) return false;
    int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        // The cast is needed because isdigit is undefined for negative char values. Blanks are
        // refused too, also at the ends.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        magnitude = magnitude * 10 + (text[i] - '0');
        // Checking after each digit keeps the 64-bit sum from overflowing on long input. The limit
        // is 2147483648, one above the largest int32_t, so that -2147483648 passes; the check
        // after the sign is applied refuses the positive 2147483648.
        if (magnitude > int64_t{std::numeric_limits<int32_t>::max()} + 1) return false;
    }
    const int64_t signed_ = negative ? -magnitude : magnitude;
    if (signed_ > std::numeric_limits<int32_t>::max()) return false;
    value = static_cast<int32_t>(signed_);
    return true;
}

}  // namespace

DoCommandAddress ParseDoCommandAddress(const std::string& text) {
    DoCommandAddress result;
    // The single number is tried first; the parser writes its output only on success, so a failed
    // try leaves the address field alone.
    if (ParseInteger(text, result.address)) {
        result.kind = DoCommandAddress::Single;
        return result;
    }
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        result.fault = "Command address value invalid";
        return result;
    }
    if (text.find('/', slash + 1) != std::string::npos) {
        result.fault = "Command address value invalid: more than an on and an off address";
        return result;
    }
    // "12/13" gives on 12 and off 13, while "12/" fails because its right part is empty.
    if (!ParseInteger(text.substr(0, slash), result.on) || !ParseInteger(text.substr(slash + 1), result.off)) {
        result.fault = "Command on or off address conversion to integer failed";
        return result;
    }
    result.kind = DoCommandAddress::Pair;
    return result;
}

std::vector<DoCommand> ReadDoCommands(const CSetupMasterObjects& objects, const log4cxx::LoggerPtr& logger) {
    std::vector<DoCommand> commands;
    for (unsigned i = 0; i < objects.getDigitalOutputCount(); ++i) {
        const CSetupMasterObjects::SDigitalOutputLink link = objects.getDigitalOutput(static_cast<int>(i));
        if (link.object == nullptr) {
            LOG4CXX_ERROR(logger, "Digital output link " << i << " (address \"" << link.mAddressString
                                                         << "\") has no object: skipped");
            continue;
        }
        // The command is keyed by the setup object id, not by the link's position.
        DoCommand command{link.object->getSetupObjectId(), ParseDoCommandAddress(link.mAddressString)};
        if (command.address.kind == DoCommandAddress::Invalid) {
            LOG4CXX_ERROR(logger, command.address.fault << ": \"" << link.mAddressString
                                                        << "\" of digital output " << command.key << ": skipped");
            continue;
        }
        commands.push_back(std::move(command));
    }
    // Skipped links leave no gap, so a position in this list need not match the link's number.
    return commands;
}

}  // namespace iec60870
