/*
 * Exchanges text messages for one phone number with an SMS daemon through files: texts in an
 * output, a received and a control file, and empty stamp files that say whose turn it is. A task
 * repeats every 500 ms, or sooner when an event buffer changes, and confirms the last event, takes
 * an incoming command, then queues at most one new event. The sent stamp means the output file is
 * free; whoever fills that file removes this stamp and creates the queue stamp. An event stays in
 * its buffer, remembered in pending_, until the daemon has sent it. Register collects the objects
 * and buffers, and the task does nothing until Configure has succeeded.
 */
#include "auxiliary/Sms.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/error.hpp>
#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "database/Database.h"
#include "database/Events.h"
#include "protocol/GatewayIface.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "runtime/TextPattern.h"
#include "xmlconfig/XMLNodeExt.h"

namespace Gateway::Protocol::Sms {

namespace fs = std::filesystem;
namespace pt = boost::posix_time;

namespace {

constexpr uint32_t kActivation = 0x800;

// A value above 3 gives an empty word, so the message then ends after "= ".
const char* StateWord(uint32_t value) {
    switch (value) {
        case 0: return "00";
        case 1: return "OFF";
        case 2: return "ON";
        case 3: return "11";
        default: return "";
    }
}

// The prefix appears once, before the first known flag: 0x6 gives "flags= NT OVF", 0x21 gives
// "flags= INV NORM". Bits not listed here add nothing, and without a known bit the text is empty.
std::string FlagsText(uint32_t bits) {
    std::string text;
    const auto add = [&text](const char* word) { text += text.empty() ? std::string("flags= ") + word : std::string(" ") + word; };
    if (bits & 0x1) text = "flags= INV";
    if (bits & 0x2) add("NT");
    if (bits & 0x4) add("OVF");
    if (bits & 0x20) add("NORM");
    return text;
}

fs::path PathSetting(const char* key) { return Gateway::System::Settings::Instance().GetPath(key); }

}  // namespace

// The text made here is both the message and the mark by which ConfirmPending recognises it in the
// output file. Flags appear only inside the brackets of the time, so an event without a time shows
// none.
template <class T>
void SmsObjectBase<T>::PrintEvent(std::ostream& os, const Value::EventInterface& event) const {
    os << "Event: " << name << " = ";
    if (this->GetObjectType() == Object::DI) {
        os << StateWord(event.GetUnsigned());
    } else {
        // Analog and counter values read as what they are, not as state words.
        os << event.ValueText();
    }
    if (event.HasTime()) {
        os << " (" << pt::to_simple_string(event.GetTime());
        if (event.GetBits().Any()) os << " | " << event.GetBits();
        os << ")";
    }
}

// The body of PrintEvent is in this source file, so each object type that uses it needs an
// instantiation here, or the program does not link.
template class SmsObjectBase<Database::DigitalInputObject>;
template class SmsObjectBase<Database::AnalogInputObject>;
template class SmsObjectBase<Database::CounterInputObject>;

// Accepts an optional plus and 1 to 32 digits. Configure uses the number as a directory name, so
// loosening this form would also change which paths can arise.
bool IsValidPhoneNumber(const std::string& number) {
    static const libcpp::TextPattern form(R"(\+?[0-9]{1,32})");
    return form.Matches(number);
}

Sms::Sms(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : Channel2Protocol(channel, setup, node) {
    ProtocolIdString("Sms");
    task_ = GetGateway()->GetTaskIo()->AddErrTask(GetComment() + " SMS",
                                                  [this](const boost::system::error_code& ec) { Process(ec); });
}

Sms::~Sms() {
    // The task's handler works on this object, so it has to be finished before the members it uses
    // are destroyed.
    if (task_ != nullptr) task_->CancelAndWait();
    connections_.clear();
}

// The protocol's own cycle has no work here and asks to be called again in an hour; the task's
// overload, Process(ec), does the exchange.
CProtocol::ProcessReturnValue Sms::Process() {
    SetRequestedDelay(protocol::UtcNow() + pt::hours(1));
    return Success;
}

void Sms::Register() {
    LOG4CXX_INFO(GetLogger(), "Sms.Register");
    Database::Database& database = RegistrationDatabase();
    // A second registration would append every object, connection and overflow counter again, so
    // it is refused.
    if (access_) throw std::runtime_error("protocol objects registered twice");
    access_ = std::make_unique<SmsAccess>(database.GetObjectLocator(), database.GetMainLatestValues(),
                                          database.GetOutputsLatestValues());
    RegisterObjects(*access_, false);
    // Objects without a value of their own ("TX", "ST") have nothing to report.
    for (auto* o : access_->GetDigitalInputs()) {
        if (o->HasValueHolder()) di_.push_back(o);
    }
    ai_ = access_->GetAnalogInputs();
    cn_ = access_->GetCounters();
    do_ = access_->GetDigitalOutputs();
    ao_ = access_->GetAnalogOutputs();
    // Each buffer wakes the task when it changes, so an event need not wait for the next 500 ms
    // pass. The overflow count read here is the baseline: CheckDrops reports only what is lost
    // after it.
    for (Database::DbObject* object : access_->GetObjects()) {
        if (Database::DataEventBufferInterface* buffer = object->GetBuffer()) {
            connections_.emplace_back(buffer->mChangeSignal.connect([this] { task_->Trigger(); }));
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            overflowSeen_.emplace_back(buffer, buffer->GetOverflowCount());
        }
    }
    diSend_ = di_.size();
    aiSend_ = ai_.size();
    cnSend_ = cn_.size();
    // A GI cursor at the end of its list means nothing is left to report; GeneralInterrogation
    // sets it back to 0.
    diGi_ = di_.size();
    aiGi_ = ai_.size();
    cnGi_ = cn_.size();
    setAsInitialized();
}

void Sms::Configure(const XmlConfig::XMLNodeExt& protocolNode) {
    // Cleared first, so that any exception below leaves the task idle instead of running with
    // half-set paths.
    configured_ = false;
    try {
        number_ = XmlConfig::ToString(protocolNode.GetChild("Address").GetText());
        if (number_.empty()) throw std::runtime_error("Phone number is not set");
        if (!IsValidPhoneNumber(number_)) throw std::runtime_error("Phone number is not valid: " + number_);
        LOG4CXX_DEBUG(GetLogger(), "Target phone number: " << number_);
        const fs::path local = PathSetting("sms.local.path");
        rebootStamp_ = local / "stamp_reboot.txt";
        localDir_ = local / number_;
        if (!fs::exists(localDir_)) fs::create_directories(localDir_);
        tempDir_ = PathSetting("sms.temp.path") / number_;
        fs::create_directories(tempDir_);
        outputFile_ = tempDir_ / "sms_cpp_output.txt";
        receivedFile_ = tempDir_ / "received_sms.txt";
        queueStamp_ = tempDir_ / "stamp_queue";
        receivedStamp_ = tempDir_ / "stamp_received";
        sentStamp_ = tempDir_ / "stamp_sent";
        counterFile_ = localDir_ / "sms_counter";
        ctrlFile_ = tempDir_ / "ctrl_cmd.txt";
        diGi_ = di_.size();
        aiGi_ = ai_.size();
        cnGi_ = cn_.size();
        giPending_ = false;
        allowReboot_ = XmlConfig::IsTrue(protocolNode.GetChild("AllowReboot").GetText());
        allowCommands_ = XmlConfig::IsTrue(protocolNode.GetChild("AllowCommands").GetText());
        const XmlConfig::XMLNodeExt perDay = protocolNode.GetChild("SmsPerDay");
        if (perDay.isEmpty()) {
            LOG4CXX_WARN(GetLogger(), "SmsPerDay missing: 50 SMS a day");
            smsPerDay_ = 50;
        } else {
            smsPerDay_ = XmlConfig::ToUnsigned(perDay.GetText());
        }
        InitSmsCounter();
        // Declares the output file free at the start. Without this stamp neither GetIncomingSms
        // nor SendEvents would do anything until the daemon created one.
        Touch(sentStamp_);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
        return;
    }
    configured_ = true;
    setAsInitialized();
    // Starts the first pass; from then on Process(ec) rearms the task itself.
    task_->Trigger();
}

void Sms::Process(const boost::system::error_code& ec) {
    // Buffer pushes trigger the task also before (or without) a successful configuration.
    if (ec == boost::asio::error::operation_aborted || !configured_) return;
    try {
        // The interrogation reply is written on the first pass after its deadline, which leaves
        // the refreshed values 60 seconds to arrive.
        if (giPending_ && !giDeadline_.is_special() && protocol::UtcNow() > giDeadline_) WriteGiReply();
        // The sent stamp says the daemon sent what the output file holds: the event queued there
        // is confirmed before a message is taken, whose reply rewrites that file.
        if (Exists(sentStamp_)) ConfirmPending();
        GetIncomingSms();
        // The stamp is checked again because GetIncomingSms may just have taken it for a reply. A
        // control file holds events back as well, and so does a used-up daily limit.
        if (Exists(sentStamp_) && !Exists(ctrlFile_) && GetSmsCount() < smsPerDay_) SendEvents();
        // With the limit reached, waiting events are discarded, not kept for later. This also
        // holds right after SendEvents used the last message: with a limit of 50, the fiftieth is
        // queued and the rest is cleared.
        if (GetSmsCount() >= smsPerDay_) ClearBuffers();
        CheckDrops();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), "SMS task: " << e.what());
    }
    // Outside the try block, so a failed pass is logged and the next one still comes.
    task_->StartIn(pt::milliseconds(500));
}

// --- incoming messages -----------------------------------------------------------------------

void Sms::GetIncomingSms() {
    // A message is taken only while no event of ours waits to be sent, so that its reply never
    // overwrites a queued event (nor an event a pending reply).
    if (!Exists(receivedStamp_) || giPending_ || !Exists(sentStamp_)) return;
    LOG4CXX_INFO(GetLogger(), "Incoming SMS from: " << number_);
    // Claims the output file for the reply, which keeps SendEvents from writing an event into it
    // during this pass.
    Remove(sentStamp_);
    LOG4CXX_DEBUG(GetLogger(), "SMS: removed stamp_sent");
    std::string command;
    {
        std::ifstream in(receivedFile_);
        // Only the first line is the command. If the file cannot be read, the command is empty and
        // HandleCommand treats it like an unknown one.
        std::getline(in, command);
    }
    Remove(receivedFile_);
    LOG4CXX_DEBUG(GetLogger(), "SMS: removed received_sms.txt");
    Remove(receivedStamp_);
    LOG4CXX_DEBUG(GetLogger(), "SMS: removed stamp_received");
    const bool replied = HandleCommand(command);
    // An accepted interrogation leaves the sent stamp away until its reply has been sent, so no
    // event can take the output file meanwhile. One that could not start has giPending_ false and
    // gets the stamp back below.
    if (command == "GI" && giPending_) return;  // the reply is queued when it is written
    if (!replied) {
        // Nothing to send: the daemon is free again for our events.
        Touch(sentStamp_);
        return;
    }
    const std::string output = ReadOutput();
    LOG4CXX_INFO(GetLogger(), "Sms output message: " << output);
    Touch(queueStamp_);
    LOG4CXX_DEBUG(GetLogger(), "SMS: created stamp_queue");
}

// Returns true when the output file holds a reply for the daemon to send now. "GI" returns false
// because WriteGiReply queues its reply later.
bool Sms::HandleCommand(const std::string& command) {
    if (GetSmsCount() >= smsPerDay_) {
        // Clearing the counter works even at the limit, since it makes room for messages again.
        if (command == "CSC") {
            ClearSmsCounter();
            return false;
        }
        LOG4CXX_INFO(GetLogger(), "Maximum amount of SMS for today: " << number_);
        WriteOutput("MAXSMS");
        return true;
    }
    if (command == "CSC") {
        LOG4CXX_INFO(GetLogger(), "Received request to clear SMS counter for " << number_);
        ClearSmsCounter();
        return false;
    }
    // Counts the incoming message and not its reply. With 49 of 50 used, a "CTRL" raises the count
    // to 50 and is still answered; the next command gets "MAXSMS", which is not counted.
    IncrementSmsCounter();
    if (command == "REBOOT") {
        LOG4CXX_INFO(GetLogger(), number_ << " requested reboot via SMS");
        Reboot();
        return false;
    }
    if (command == "GI") {
        LOG4CXX_INFO(GetLogger(), "Received GI request from number: " << number_);
        GeneralInterrogation();
        return false;
    }
    if (command == "CTRL") {
        LOG4CXX_INFO(GetLogger(), "Received Control message from number: " << number_);
        Control();
        return true;
    }
    LOG4CXX_INFO(GetLogger(), "Received SMS: " << command << " from number: " << number_);
    return false;
}

void Sms::Reboot() {
    if (!allowReboot_) {
        LOG4CXX_INFO(GetLogger(), number_ << " insufficient privileges for reboot");
        return;
    }
    LOG4CXX_INFO(GetLogger(), number_ << " reboot allowed");
    // The request is only a stamp file. It lies in the common local directory, not in the one of
    // this number.
    Touch(rebootStamp_);
}

void Sms::GeneralInterrogation() {
    if (di_.empty() && ai_.empty() && cn_.empty()) return;  // nothing to report
    try {
        diGi_ = 0;
        aiGi_ = 0;
        cnGi_ = 0;
        GetGateway()->RefreshAllValues(this);
        giDeadline_ = protocol::UtcNow() + pt::seconds(60);
        // Set last, so that an exception from the refresh leaves no reply pending and
        // GetIncomingSms frees the output file at once.
        giPending_ = true;
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), "[SMS] " << number_ << " GeneralInterrogation(): " << e.what());
    }
}

// Appends one entry per object and moves the caller's cursor to the end, so a list is reported
// once per interrogation. The "\\n" in the formats is a backslash and the letter n, not a line
// break, so these entries add none to the reply.
template <class List>
void Sms::AppendGiLines(List& list, std::size_t& cursor, std::string& reply) {
    for (; cursor < list.size(); ++cursor) {
        auto* object = list[cursor];
        const boost::shared_ptr<Value::EventInterface> current = object->GetValue();
        if (!current) {
            reply += (boost::format("Event: %1%, signal=%2%, %3%\\n") % object->name % "none" % "").str();
            continue;
        }
        // Logging and formatting use a copy of the event, so the object's current value is not
        // handed out for them.
        const boost::shared_ptr<Value::EventInterface> copy(current->Clone());
        object->Log(log4cxx::Level::getDebug(), "status", copy.get(), "GI");
        reply += (boost::format("Event: %1%, signal=%2%, %3%\\n") % object->name % copy->ValueText() %
                  FlagsText(copy->GetBits().Word()))
                     .str();
    }
}

void Sms::WriteGiReply() {
    std::string reply;
    AppendGiLines(di_, diGi_, reply);
    AppendGiLines(ai_, aiGi_, reply);
    AppendGiLines(cn_, cnGi_, reply);
    giPending_ = false;
    WriteOutput(reply);
    LOG4CXX_DEBUG(GetLogger(), "Sms: Wrote GI to sms_cpp_output.txt");
    // The sent stamp needs no removal here: GetIncomingSms removed it when it took the command.
    Touch(queueStamp_);
}

// The outcome goes into the output file and HandleCommand sends it in every case. The exceptions
// only end the work early and reach the log, so each failure has to write its reply before it
// throws.
void Sms::Control() {
    // Empties the file first, so a failure without a text of its own, such as an exception from
    // ControlT, does not send the previous message again.
    WriteOutput("");
    try {
        if (!allowCommands_) {
            WriteOutput("Control Failed: Not Allowed in QNV");
            throw std::runtime_error("Insufficient privileges for commands");
        }
        std::ifstream in(ctrlFile_);
        std::string addressText;
        in >> addressText;
        // Nine digits at most keep std::stoul in range even where unsigned long has 32 bits:
        // 999999999 is below 4294967295.
        if (addressText.empty() || addressText.find_first_not_of("0123456789") != std::string::npos ||
            addressText.size() > 9) {
            WriteOutput("Control Failed: Invalid address value");
            throw std::runtime_error("Invalid address value");
        }
        const unsigned long address = std::stoul(addressText);
        // The configured address is read with base 0, the one in the message as decimal. An object
        // with address "0x10" therefore answers to 16, and one with "010" to 8.
        const auto matches = [address](const Database::DbObject* o) {
            const std::string& text = o->GetAddress();
            return !text.empty() && std::strtoul(text.c_str(), nullptr, 0) == address;
        };
        SmsDigitalOutput* digital = nullptr;
        SmsAnalogOutput* analog = nullptr;
        for (auto* o : do_) {
            if (matches(o)) {
                digital = o;
                break;
            }
        }
        // Analog outputs are searched only when no digital one matches, so a digital output wins
        // if both have the same address.
        if (digital == nullptr) {
            for (auto* o : ao_) {
                if (matches(o)) {
                    analog = o;
                    break;
                }
            }
        }
        if (digital == nullptr && analog == nullptr) {
            WriteOutput("Control Error: Such address does not exist");
            throw std::runtime_error("Control Error: Such address does not exist");
        }
        std::string value;
        in >> value;
        LOG4CXX_INFO(GetLogger(), "Received CTRL SMS. ctrl address: " << address << " ctrl value: " << value
                                                                      << " from number: " << number_);
        if (digital != nullptr) {
            // A double-point command: ON (2) or OFF (1) only.
            int32_t state = 0;
            if (value == "ON" || value == "2") state = 2;
            if (value == "OFF" || value == "1") state = 1;
            if (state == 0) {
                WriteOutput("Wrong input value: " + value);
                throw std::runtime_error("wrong input value");
            }
            digital->ControlT(state, kActivation, protocol::UtcNow(), "value", "Sms command");
        } else {
            // Digits with at most one decimal point; no sign, no exponent, finite.
            static const libcpp::TextPattern number(R"([0-9]{1,15}(\.[0-9]{0,15})?|\.[0-9]{1,15})");
            // NAN stands for a text that does not fit the pattern, so one check below rejects it.
            // "12." and ".5" pass, "." and "1e5" do not.
            const double parsed = number.Matches(value) ? std::strtod(value.c_str(), nullptr) : NAN;
            if (!std::isfinite(parsed) || std::fabs(parsed) > 3.4e38) {
                WriteOutput("Wrong input value: " + value);
                throw std::runtime_error("Wrong input value");
            }
            analog->ControlT(parsed, kActivation, protocol::UtcNow(), "value", "Sms command");
        }
        // Reached only when ControlT has returned without an exception.
        WriteOutput("Control Successful");
        LOG4CXX_DEBUG(GetLogger(), "SMS: Wrote Control Succesful to sms_cpp_output.txt");
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), "Sms::CTRL: " << e.what());
    }
}

// --- events ----------------------------------------------------------------------------------

void Sms::ConfirmPending() {
    // Nothing is pending after a command reply or after ClearBuffers; the sent stamp then only
    // says that the file is free.
    if (!pending_.entry) return;
    Database::DataEventBufferInterface* buffer = pending_.object->GetBuffer();
    const std::string output = ReadOutput();
    // A daemon may remove the output file once sent; another text means ours was replaced.
    if (output.empty() || output == pending_.text) {
        // The daemon sent what we queued.
        pending_.entry->Acknowledge();
        pending_.object->Log("event", pending_.entry->GetEvent().get(), "sent");
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        // Erased by sequence number, not from the front, because the buffer may have dropped its
        // oldest entries while the daemon was sending.
        buffer->EraseById(pending_.entry->GetSeq());
        // Moving the cursor on gives the next object of this type its turn, so one busy point does
        // not hold back the others in its list.
        if (pending_.object->GetObjectType() == Object::DI) ++diSend_;
        if (pending_.object->GetObjectType() == Object::AI) ++aiSend_;
        if (pending_.object->GetObjectType() == Object::CN) ++cnSend_;
    } else {
        LOG4CXX_WARN(GetLogger(), "SMS: the queued event was replaced before it was sent; it goes again");
    }
    // Forgotten in both cases. A replaced event is still in its buffer, so ChooseFrom can find it
    // again.
    pending_ = Pending();
}

// Searches the list once round from the cursor for an object whose oldest entry may go out: with
// three objects and cursor 2 the order is 2, 0, 1. A cursor past the end starts at 0. The entry
// found is noted in pending_ but left in the buffer.
template <class List>
bool Sms::ChooseFrom(List& list, std::size_t& cursor) {
    const std::size_t n = list.size();
    if (n == 0) return false;
    const std::size_t start = cursor >= n ? 0 : cursor;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = (start + i) % n;
        auto* object = list[at];
        Database::DataEventBufferInterface* buffer = object->GetBuffer();
        if (buffer == nullptr) continue;
        boost::shared_ptr<Value::DataAcknowledgement> entry;
        {
            // The lock covers only the look at the front. The shared pointer keeps the entry alive
            // while it is printed, even if the buffer drops it meanwhile.
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            // A placeholder waits while the value read before the initialisation may come.
            if (buffer->IsEmpty() || !buffer->MayHandOut(*buffer->Front())) continue;
            entry = buffer->Front();
        }
        if (!entry) continue;
        // The cursor stays on this object until ConfirmPending moves it on, so an event that was
        // not sent is tried first again.
        cursor = at;
        std::ostringstream text;
        object->PrintEvent(text, *entry->GetEvent());
        pending_.entry = entry;
        pending_.object = object;
        pending_.text = text.str();
        return true;
    }
    return false;
}

void Sms::SendEvents() {
    LOG4CXX_DEBUG(GetLogger(), "SMS: stamp_sent found, searching for pending events");
    // The stamp may have appeared after the check in Process(ec). ChooseFrom overwrites pending_,
    // so an event sent meanwhile has to be settled first or it would go out twice.
    ConfirmPending();
    // Stops at the first list with an event, so one pass queues a single message, and analog and
    // counter events wait while any digital input has one ready.
    if (ChooseFrom(di_, diSend_) || ChooseFrom(ai_, aiSend_) || ChooseFrom(cn_, cnSend_)) {
        LOG4CXX_DEBUG(GetLogger(), "SMS: Event found. Writing to sms_cpp_output.txt");
        WriteOutput(pending_.text);
        pending_.object->Log("event", pending_.entry->GetEvent().get(), "sending");
        // Reading the file back shows whether the text was written; only then does the message
        // count towards the daily limit.
        const std::string output = ReadOutput();
        if (output.empty()) {
            LOG4CXX_ERROR(GetLogger(), "SMS: Output message empty!" << number_);
        } else {
            IncrementSmsCounter();
            LOG4CXX_INFO(GetLogger(), "SMS: sms_cpp_output.txt: " << output);
        }
        // The sent stamp goes before the queue stamp comes: the daemon may send at once and
        // create its next sent stamp, which must not be the one removed here (the events would
        // wait for it for ever).
        Remove(sentStamp_);
        LOG4CXX_DEBUG(GetLogger(), "SMS: stamp_sent removed");
        Touch(queueStamp_);
        LOG4CXX_DEBUG(GetLogger(), "SMS: stamp_queue created");
    }
    // The cursors return to the start together, once every list has been gone through; an empty
    // list counts as done.
    if (diSend_ >= di_.size() && aiSend_ >= ai_.size() && cnSend_ >= cn_.size()) {
        diSend_ = aiSend_ = cnSend_ = 0;
    }
}

void Sms::CheckDrops() {
    uint64_t dropped = 0;
    bool empty = true;
    std::string where;
    for (auto& [buffer, seen] : overflowSeen_) {
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        const uint32_t count = buffer->GetOverflowCount();
        if (count != seen) {
            // The unsigned difference stays right when the counter wraps: from 4294967295 to 1
            // gives 2.
            dropped += static_cast<uint32_t>(count - seen);
            // The warning names only the first buffer that lost events, while its number is the
            // sum over all of them.
            if (where.empty()) where = buffer->GetId();
            seen = count;
        }
        // The overflow counts as over only when every buffer is empty and this pass found no new
        // loss. Until then dropped_ keeps adding up.
        empty = empty && buffer->GetQueueSize() == 0;
    }
    if (dropped != 0) {
        dropped_ += dropped;
        drops_.Log(GetLogger(), log4cxx::Level::getWarn(), [&] {
            return "SMS " + number_ + ": the SMS daemon sends slower than the events come: buffer " + where +
                   " full, its oldest " + std::to_string(dropped) + " events dropped (" + std::to_string(dropped_) +
                   " so far)";
        });
    } else if (empty && dropped_ != 0) {
        LOG4CXX_WARN(GetLogger(), "SMS " << number_ << ": the buffers have room again; " << dropped_
                                         << " events were dropped while they were full");
        drops_.End(GetLogger(), log4cxx::Level::getWarn(), "SMS " + number_ + ": buffers overflowed");
        dropped_ = 0;
    }
}

// Runs on each pass while the daily limit is used up, and empties the output objects' buffers too,
// which SendEvents does not read.
void Sms::ClearBuffers() {
    const auto clear = [](auto& list) {
        for (auto* object : list) {
            if (Database::DataEventBufferInterface* buffer = object->GetBuffer()) {
                std::lock_guard<std::mutex> lock(buffer->GetMutex());
                buffer->Clear();
            }
        }
    };
    clear(di_);
    clear(ai_);
    clear(do_);
    clear(ao_);
    clear(cn_);
    // The entry is no longer in its buffer, so a later ConfirmPending must not acknowledge or
    // erase it. A message already queued stays in the output file.
    pending_ = Pending();
}

}  // namespace Gateway::Protocol::Sms
