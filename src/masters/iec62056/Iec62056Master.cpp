/*
 * Reads out a meter step by step, one step per Process call. In active mode it sends a request,
 * answers the meter's identification with an option select and takes the data message that
 * follows; in passive mode it sends nothing and picks the data out of what it hears on the line.
 * WaitResponse returns normally only when a message has been dealt with and reports everything
 * else by exception, which Process turns into the outcome of the exchange. That outcome leaves
 * Process in a later call, after the communication delay.
 */
#include "masters/iec62056/Iec62056Master.h"

#include <mutex>

#include <log4cxx/logger.h>

#include "masters/iec62056/Iec62056Messages.h"
#include "port/Buffer.h"
#include "port/Port.h"
#include "port/PortSetup.h"
#include "protocol/ChannelIface.h"
#include "protocol/Clock.h"
#include "protocol/ObjectReads.h"
#include "setup/SetupObjects.h"
#include "xmlconfig/Convert.h"

namespace Gateway::Protocol::Iec62056 {

namespace {

// The element's text, "" when the element or its text is missing.
std::string TextOf(const XmlConfig::XMLNodeExt& element) {
    try {
        return XmlConfig::ToString(element.GetText());
    } catch (const std::exception&) {
        return {};
    }
}

// The first run of characters without white space: " 123 45" gives "123", and blank text gives "".
std::string FirstWord(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_first_of(" \t\r\n", begin) - begin);
}

}  // namespace

Master::Master(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : Common(channel, setup, node), reads_(std::make_unique<Gateway::Protocol::ObjectReads>(*this)) {
    LOG4CXX_DEBUG(GetLogger(), "Master()");
    state = ReadyToSend;
    // These two times stay in force when there is no general configuration; otherwise
    // TakeGeneralConf replaces them.
    commDelayTimer.StartMs(0);
    responseTimer.StartMs(1500);
    TakeGeneralConf("Iec62056 M ");
}

Master::~Master() = default;

void Master::Configure(const XmlConfig::XMLNodeExt& protocolNode) {
    CProtocol::Configure(protocolNode);
    const std::string word = FirstWord(TextOf(protocolNode.GetChild("Address")));
    // Without an address element the link address from the general configuration remains.
    if (!word.empty()) address = word;
    LOG4CXX_INFO(GetSetupLogger(), "62056 Slave address: " << address);
    const std::string mcc = FirstWord(TextOf(protocolNode.GetChild("MCC")));
    if (!mcc.empty()) modeControl = mcc[0];
    LOG4CXX_INFO(GetSetupLogger(), "62056 MMC: " << modeControl);
    const std::string mode = TextOf(protocolNode.GetChild("Mode"));
    // Only a text that begins with 'C' selects active mode; a missing or empty one means passive.
    passiveMode = mode.empty() || mode[0] != 'C';
    LOG4CXX_INFO(GetSetupLogger(), "62056 mode: " << mode << "(" << (passiveMode ? 1 : 0) << ")");
}

void Master::SendMessage(const Message::MsgBase& message) {
    // Old input goes before the message is written, so that what the buffer holds later came after
    // it. WaitResponse calls this while holding the input buffer's lock, and ClearInput locks it
    // again, so the mutex must let one thread lock it twice.
    ClearInput();
    Write(message);
    if (ChannelIface::PortSharedPtr port = GetChannel()->GetActivePort()) port->FireDataQueued();
    responseTimer.Restart();
    state = AwaitingAnswer;
    RequestStepAfter(responseTimer);
}

void Master::SendRequest() { SendMessage(Message::Request(address)); }

CProtocol::ProcessReturnValue Master::Process() {
    ProcessReturnValue outcome = Nothing;
    if (InCommDelay(outcome)) {
        // While the delay runs, the channel is told when to come back. Once it has ended, the
        // stored outcome is returned and the next exchange starts with a later call.
        if (outcome == Nothing) RequestWaitEnd(true);
        return outcome;
    }
    if (state == ReadyToSend) {
        if (!passiveMode) {
            // After a time-out or garbage the line goes quiet first: a late answer is no
            // answer to this request.
            if (!LineSettled()) return Nothing;
            SendRequest();
        } else {
            ClearInput();
            // The search position refers to the buffer's content, so it goes back to 0 together
            // with the clearing.
            endSearched_ = 0;
            responseTimer.Restart();
            state = AwaitingAnswer;
            RequestStepAfter(responseTimer);
        }
    }
    try {
        WaitResponse();
        EndExchange(AccountReadout());
    } catch (const Timeout&) {
        // A passive master has sent no request, so it has no answer to miss.
        if (!passiveMode) AnswerMissed(responseTimer.GetPeriodMs());
        EndExchange(Failure);
    } catch (const Refused&) {
        // No values: the exchange failed, as one without an answer.
        LOG4CXX_DEBUG(GetLogger(), "NAK: the readout ended without values");
        EndExchange(Failure);
    } catch (const Message::Incomplete&) {
    } catch (const Message::Error& e) {
        // A meter that sends garbage shows as failing, not as read; what it sends on is no answer
        // to the next request.
        garbage_.Log(GetLogger(), log4cxx::Level::getWarn(),
                     std::string(e.what()) + ": the readout failed; further answers of the kind are counted");
        if (!passiveMode) AnswerMissed(responseTimer.GetPeriodMs());
        EndExchange(Failure);
    }
    // Covers both cases: still waiting, it sleeps until the response time ends; after EndExchange,
    // until the communication delay ends.
    RequestWaitEnd(true);
    return Nothing;
}

CProtocol::ProcessReturnValue Master::AccountReadout() {
    // One readout without values is tolerated, the second in a row fails: values, none, none gives
    // Success, Success, Failure. With no data sets configured, an empty readout is no failure. The
    // flag of the last readout must be read here before the next line overwrites it.
    const bool none = !valueThisReadout_ && !valueLastReadout_ && access.Size() != 0;
    valueLastReadout_ = valueThisReadout_;
    return none ? Failure : Success;
}

char Master::OptionBaudRate(char proposedByMeter) {
    ChannelIface::PortSharedPtr port = GetChannel()->GetActivePort();
    const Gateway::Port::PortSetup* setup = port ? port->GetSetup() : nullptr;
    // A null setup gives a null result in both casts, so a missing port ends with the meter's
    // proposal.
    const auto* serial = dynamic_cast<const Gateway::Port::SerialPortSetup*>(setup);
    if (serial == nullptr)
        if (const auto* virtualPort = dynamic_cast<const Gateway::Port::VirtualPortSetup*>(setup))
            serial = virtualPort->GetSerialSetup();
    const char own = serial ? Message::BaudRateCharacter(serial->GetBaudrate()) : 0;
    // The speed of the own port goes before the meter's proposal, which is used only when there is
    // no serial setup or no character for its speed.
    return own != 0 ? own : proposedByMeter;
}

void Master::WaitResponse() {
    if (responseTimer.IsExpired()) throw Timeout();
    Gateway::Port::Buffer* in = InputBuffer();
    if (in == nullptr) throw Message::Incomplete();
    std::lock_guard<Gateway::Port::BufferMutex> lock(in->GetMutex());
    // Any change in size restarts the timer, so the response time limits the silence between bytes
    // and not the length of the whole message.
    if (in->Size() != lastRxSize) {
        responseTimer.Restart();
        lastRxSize = in->Size();
    }
    if (in->IsEmpty()) throw Message::Incomplete();
    const uint8_t first = static_cast<uint8_t>(in->at(0));
    if (first == Message::NAK) throw Refused();
    if (first == Message::START && !passiveMode) {
        Message::Identification::Check(*in);
        Message::Identification identification;
        identification.Deserialize(*in);
        LOG4CXX_DEBUG(GetLogger(), "Identification>> Man: " << identification.manufacturer
                                                             << " \tIdent: " << identification.identification);
        // Sending empties the input buffer, so the identification must have been read out of it by
        // now.
        SendMessage(Message::OptionSelect('0', OptionBaudRate(identification.baudRate), modeControl));
        // The exchange is not over: Process keeps waiting in AwaitingAnswer, now for the data
        // message.
        throw Message::Incomplete();
    }
    if (first == Message::START) {
        ListenedMessage(*in);
        return;
    }
    if (first == Message::STX) {
        Message::Data::Check(*in);
        TakeData(*in);
        return;
    }
    throw Message::Error("unexpected character received");
}

void Master::ListenedMessage(Gateway::Port::Buffer& in) {
    // The search for the '!' of the data block goes on where the last look stopped.
    const uint32_t n = in.Size();
    while (endSearched_ < n && in.at(endSearched_) != Message::END) ++endSearched_;
    // The position is kept for the next call. If 200 bytes held no '!', the next look starts at
    // byte 200.
    if (endSearched_ >= n) throw Message::Incomplete();
    uint32_t cr = 0;
    while (cr < n && in.at(cr) != Message::CR) ++cr;
    if (cr >= n) return;
    // Drop the identification line with its CR LF: the data message's STX comes first, and its
    // end and BCC are checked before any value is taken.
    in.Consume(cr + 2 <= n ? cr + 2 : n);
    endSearched_ = 0;
    // The bytes just dropped must not look like a change on the line, which would restart the
    // response timer at the next look.
    lastRxSize = in.Size();
    if (in.IsEmpty()) throw Message::Incomplete();
    if (static_cast<uint8_t>(in.at(0)) != Message::STX) throw Message::Error("unexpected character received");
    // If the message turns out to be incomplete here, the next call finds STX at the front and
    // goes on through the data branch of WaitResponse.
    Message::Data::Check(in);
    TakeData(in);
}

void Master::TakeData(const Gateway::Port::Buffer& in) {
    access.BeginReadout();
    Message::Data data(&access);
    data.Deserialize(in);
    // Cleared only after Deserialize, so an exception there leaves the result of the previous
    // readout in place.
    valueThisReadout_ = false;
    for (const DatabaseAccess::DataSetRead& read : access.EndReadout()) {
        // EndReadout leaves out entries without a setup object, so the pointer can be used here
        // without a test.
        const auto kind = read.object.setupObject->getType() == CSetupObjectBase::COUNTER_INPUT
                              ? Gateway::Protocol::InputKind::Counter
                              : Gateway::Protocol::InputKind::Analog;
        const uint32_t id = read.object.setupObject->getSetupObjectId();
        if (read.taken) {
            valueThisReadout_ = true;
            reads_->Read(kind, id);
        } else {
            reads_->Failed(kind, id, read.address, [&] { return "Data set " + read.address + ": " + read.why; });
        }
    }
    reads_->EndRound("62056: failed data sets of meter " + address);
    // Reported once, after the first data message that was read through, even if none of its
    // values could be taken.
    if (!initializedSent) {
        setAsInitialized();
        initializedSent = true;
    }
}

}  // namespace Gateway::Protocol::Iec62056
