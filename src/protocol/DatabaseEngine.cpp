/*
 * Turns the in-memory event records into text, piece by piece: value, flags and time are written
 * by separate methods to the caller's stream. Input records write one word for each flag set,
 * while commands and responses write their kind in words. An unknown kind or a missing time writes
 * nothing instead of failing.
 */
#include "protocol/DatabaseEngine.h"

#include <ostream>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

void PrintKind(std::ostream& os, int32_t kind) {
    switch (kind) {
        case CDatabaseEngine::Select: os << "select"; break;
        case CDatabaseEngine::InternalSelect: os << "internal select"; break;
        case CDatabaseEngine::Execute: os << "execute"; break;
        default: break;
    }
}

}  // namespace

void CDatabaseEngine::TimedEvent::PrintTime(std::ostream& os) const {
    if (!HasTime()) return;
    try {
        os << boost::posix_time::to_simple_string(time);
    } catch (const std::exception&) {
        // A time that cannot be formatted becomes a fixed word, so the exception does not reach
        // the code that is printing the event.
        os << "invalid_time";
    }
}

void CDatabaseEngine::TimedEvent::PrintLocalTime(std::ostream& os, const boost::local_time::time_zone_ptr& tz) const {
    if (!HasTime()) return;
    try {
        // The stored time is taken as UTC and shifted into the zone tz before it is printed.
        const boost::local_time::local_date_time local(time, tz);
        os << boost::posix_time::to_simple_string(local.local_time());
    } catch (const std::exception&) {
        os << "invalid_time";
    }
}

// Without the cast the stream would write the uint8_t as a character, not as a number.
void CDatabaseEngine::SDigitalInput::PrintValue(std::ostream& os) const { os << static_cast<unsigned>(value); }
void CDatabaseEngine::SDigitalInput::PrintFlags(std::ostream& os) const {
    if (INV) os << "INV ";
    if (NT) os << "NT ";
    if (SN) os << "SN ";
    if (TIME_INV) os << "TIME_INV ";
}

void CDatabaseEngine::SAnalogInput::PrintValue(std::ostream& os) const { os << value; }
void CDatabaseEngine::SAnalogInput::PrintFlags(std::ostream& os) const {
    if (NORM) os << "NORM ";
    if (INV) os << "INV ";
    if (NT) os << "NT ";
    if (OVF) os << "OVF ";
    if (STEP) os << "STEP ";
    if (TIME_INV) os << "TIME_INV ";
}

void CDatabaseEngine::SCounterInput::PrintValue(std::ostream& os) const { os << value; }
void CDatabaseEngine::SCounterInput::PrintFlags(std::ostream& os) const {
    if (INV) os << "INV ";
    if (NT) os << "NT ";
    if (OVF) os << "OVF ";
    if (ADJ) os << "ADJ ";
    if (TIME_INV) os << "TIME_INV ";
}

void CDatabaseEngine::SDigitalOutputCommand::PrintValue(std::ostream& os) const { os << static_cast<unsigned>(value); }
void CDatabaseEngine::SDigitalOutputCommand::PrintFlags(std::ostream& os) const {
    PrintKind(os, command);
    os << (activation ? " activation" : " deactivation");
}

void CDatabaseEngine::SAnalogOutputCommand::PrintValue(std::ostream& os) const { os << value; }
void CDatabaseEngine::SAnalogOutputCommand::PrintFlags(std::ostream& os) const {
    PrintKind(os, command);
    if (NORM) os << " NORM";
}

void CDatabaseEngine::SDigitalOutputResponse::PrintValue(std::ostream& os) const { os << static_cast<unsigned>(value); }
void CDatabaseEngine::SDigitalOutputResponse::PrintFlags(std::ostream& os) const {
    static const char* const kActivation[] = {"select OK ", "select NACK ", "exec OK ",
                                              "exec NACK ", "exec done OK ", "exec done NACK "};
    if (response == Undefined) {
        os << "UNDEF NACK ";
    } else if (response >= SelectOk && response <= ExecDoneNack) {
        // The response value is the index into kActivation, which the range check above keeps
        // within 0 to 5: ExecNack, 3, gives "exec NACK ". With activation false the text only
        // tells select from exec. Values outside the range, other than Undefined, print nothing.
        if (activation)
            os << kActivation[response];
        else
            os << (response <= SelectNack ? "select deactivation " : "exec deactivation");
    }
}
