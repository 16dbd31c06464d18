// The gateway's commands carried to the IED: a digital output as select before operate (reading
// "SBO"), select with value ("SBOw"), operate ("Oper"), cancel, or a plain write; an analog
// output likewise with its value as integer or floating-point text. Each command ends with
// one answer to its output object; an execute is confirmed first. With enhanced security an
// operate the IED took ends with the IED's CommandTermination, which the client waits for
// between its other work, within the command time-out.
#include "iec61850/Iec61850Client.h"
#include "database/NumberText.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <boost/format.hpp>

namespace Gateway::Protocol::Iec61850 {

namespace {

// An execute that got Confirmed ends with ExecutionFinished or ExecutionFailed; NegativeCompleted
// ends one that was not confirmed. Positive and Negative answer selects and cancels.
enum Response : uint32_t {
    Positive = 0,
    Negative = 1,
    Confirmed = 2,
    NegativeCompleted = 3,
    ExecutionFinished = 4,
    ExecutionFailed = 5,
};

// A value text in a provider buffer, which the call may overwrite with its answer.
struct ValueBuffer {
    explicit ValueBuffer(const std::string& value) {
        std::snprintf(text, sizeof text, "%s", value.c_str());
    }
    char text[PROVIDER_TEXT_SIZE] = {};
};

// A select by reading "SBO" is answered with the selected object's reference; an IED that
// refuses the select answers an empty visible string (IEC 61850-8-1), although the read itself
// succeeds.
bool SelectRefused(const char* answer) {
    // Trims blanks and line ends first, so an answer of blanks alone counts as refused, and so
    // does a pair of quotes with nothing between them that is followed by a newline.
    std::string text(answer);
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return true;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    return text == "\"\"";
}

const char* DoubleBits(uint8_t state) {
    static const char* const bits[] = {"[00]", "[01]", "[10]", "[11]"};
    return bits[state & 3];
}

// With enhanced security the IED terminates every operate it took: the termination is the result.
bool EnhancedSecurity(const ObjectEntry& entry) { return entry.ctlModel == 3 || entry.ctlModel == 4; }

// Returns a pointer into the caller's vector, valid only while that vector is not resized, or null
// when no entry has the id.
ObjectEntry* FindEntry(std::vector<ObjectEntry>& entries, uint32_t id) {
    for (ObjectEntry& entry : entries)
        if (entry.id == id) return &entry;
    return nullptr;
}

// An object that the IED operates only after a select: its control model says so (select before
// operate with normal or enhanced security), or, without one, the select path found "SBO".
bool OperatesOnlyAfterSelect(const ObjectEntry& entry) {
    if (entry.ctlModel == 2 || entry.ctlModel == 4) return true;
    // "name SBO" is also found inside "name SBOw", so one search covers both kinds of select.
    return entry.ctlModel == -1 && entry.selectDefinition.find("name SBO") != std::string::npos;
}

}  // namespace

// Carries one command through in a fixed order: drop an older wait, find the object, read its
// definition if not yet known, turn the value into text, acknowledge, fetch the time, then
// operate, cancel or select. Each way out has acknowledged the command once. The final answer is
// given before returning, except for an operate under enhanced security, whose last answer comes
// through AwaitTermination.
void Iec61850Client::SendDigitalOutput(CDatabaseEngine::SDigitalOutputCommand& command, uint32_t id) {
    const log4cxx::LoggerPtr& logger = GetLogger();
    const bool execute = command.command == CDatabaseEngine::Execute;
    const auto answer = [&](uint32_t response) { SetDigitalOutputResponse(id, command.value, response); };
    // For the exits before the general acknowledgement further down, because it acknowledges by
    // itself. After that point only answer may be used, or the command would be acknowledged
    // twice.
    const auto refuse = [&] {
        AcknowledgeDigitalOutputCommand(id);
        answer(execute ? NegativeCompleted : Negative);
    };

    // Done before anything can be refused, so even a command that fails below replaces the earlier
    // operate, whose termination then finds nothing to answer.
    DropTermination(true, id);
    ObjectEntry* entry = FindEntry(doObjects_, id);
    // A cancel refused on the way ends the IED's selection here too.
    if (entry != nullptr && TakeRefusedDeactivation(id, true)) entry->selected = false;
    if (entry == nullptr) {
        LOG4CXX_ERROR(logger, "DO object not found (" << id << ")");
        refuse();
        return;
    }
    const std::string& reference = entry->reference;
    ReferenceParts parts;
    if (CutPath(reference, parts) != CutResult::Ok) {
        LOG4CXX_ERROR(logger, "DO invalid path=" << reference);
        refuse();
        return;
    }
    const std::string& ld = parts.ld;
    const std::string& ln = parts.ln;
    const std::string& fc = parts.fc;
    const std::string& rest = parts.rest;
    // Together with ctlValPath this gives three kinds of output: a path outside CO is a plain
    // write, a CO path with $ctlVal writes that attribute directly, and other CO paths use the
    // operate service.
    const bool control = fc == "CO";
    const bool ctlValPath = rest.find("$ctlVal") != std::string::npos;

    // Read once and kept in the entry. After a failure it stays empty, so the next command asks
    // again.
    if (entry->executeDefinition.empty()) {
        char text[PROVIDER_TEXT_SIZE] = {};
        const char* second = !control ? "" : ctlValPath ? "ctlVal" : "Oper$ctlVal";
        const int status =
            api_->GetDataDefinition(connectionIndex_, ld.c_str(), ln.c_str(), fc.c_str(), rest.c_str(), second, text);
        LOG4CXX_INFO(logger, boost::format("DO definition for ctlVal status=%1%,def=%2%, name=%3%") % status %
                                 text % reference);
        if (status != 0) {
            AcknowledgeDigitalOutputCommand(id);
            answer(Negative);
            return;
        }
        entry->executeDefinition = text;
    }

    // Must come before DoubleBits, whose mask would turn 5 into "[01]" and so send a valid state
    // that nobody commanded.
    if (command.value > 3) {
        LOG4CXX_ERROR(logger, "DO value=" << static_cast<unsigned>(command.value) << " out of range for " << reference);
        refuse();
        return;
    }
    std::string value = DoubleBits(command.value);
    // A boolean can carry only two of the four states: 2 becomes "T", 1 becomes "F", and 0 and 3
    // are refused.
    if (entry->executeDefinition.find("type bool") != std::string::npos) {
        if (command.value == 0 || command.value == 3) {
            LOG4CXX_ERROR(logger, "DO value=" << value << " not supported for bool type");
            refuse();
            return;
        }
        value = command.value == 2 ? "T" : "F";
    }
    AcknowledgeDigitalOutputCommand(id);

    const char* check = entry->interlockCheck != 0 ? "[01]" : "[00]";
    const char* checkNote = entry->interlockCheck != 0 ? " => interlock-check=Yes, synchrocheck=no" : "";
    char time[PROVIDER_TIME_SIZE] = {};
    // Fetched once for all branches, but its status is judged in each, since a failure ends an
    // execute with NegativeCompleted and a select or cancel with Negative.
    const int timeStatus = api_->GetUtcTime(connectionIndex_, time);

    // Whatever comes now ends a selection: an execute takes it up, a deactivation cancels it, a
    // new select replaces it.
    const bool selected = entry->selected;
    entry->selected = false;
    // A deactivation, of a select or of an execute, never operates: it cancels the IED's
    // selection (below, with the selects).
    if (execute && command.activation) {
        // An object with ctlModel 4 and no accepted select ends here with NegativeCompleted and
        // without a Confirmed; with ctlModel 1 the same command goes on.
        if (!selected && OperatesOnlyAfterSelect(*entry)) {
            // The IED accepted no select of it: the operate never leaves, the output is not operated.
            LOG4CXX_WARN(logger, "DO operate of " << reference << " refused: the IED accepted no select of it");
            answer(NegativeCompleted);
            return;
        }
        if (timeStatus != 0) {
            LOG4CXX_ERROR(logger, "DO timestamp status = " << StatusText(timeStatus));
            answer(NegativeCompleted);
            return;
        }
        // Sent before the service call, so from here on the execute owes a second answer:
        // ExecutionFinished, ExecutionFailed or the later one from its termination.
        answer(Confirmed);
        ValueBuffer buffer(value);
        int status;
        if (!control) {
            LOG4CXX_INFO(logger, boost::format("DO setDataValue() service %1%/%2%$%3%$%4%$ctlVal=%5%") % ld % ln % fc %
                                     rest % value);
            status = api_->SetDataValues(connectionIndex_, ld.c_str(), ln.c_str(), fc.c_str(), rest.c_str(), "",
                                         buffer.text);
        } else if (!ctlValPath) {
            // What the IED reported before the operate belongs to earlier commands.
            if (EnhancedSecurity(*entry)) DrainInformationReports();
            LOG4CXX_INFO(logger, boost::format("DO operate() service %1%/%2%$CO$%3%$Oper={%4%,%5%,F,%6%}%7%") % ld % ln %
                                     rest % value % time % check % checkNote);
            status = api_->Operate(connectionIndex_, ld.c_str(), ln.c_str(), "CO", rest.c_str(), buffer.text, time,
                                   "F", check);
        } else {
            LOG4CXX_INFO(logger, boost::format("DO setDataValue() service %1%/%2%$CO$%3%$ctlVal=%4%") % ld % ln % rest %
                                     value);
            status = api_->SetDataValues(connectionIndex_, ld.c_str(), ln.c_str(), "CO", rest.c_str(), "ctlVal",
                                         buffer.text);
        }
        // Only an operate that returned status 0 waits. The two write paths await no termination
        // and finish at once, even if the object has enhanced security.
        if (status == 0 && control && !ctlValPath && EnhancedSecurity(*entry)) {
            LOG4CXX_INFO(logger, "DO operate of " << reference << " taken, ctlVal=" << value
                                                  << ": its result is the IED's CommandTermination");
            // The key is the control without its service: with ld "LD0", ln "CSWI1" and rest "Pos"
            // or "Pos$Oper" it is "LD0/CSWI1$CO$Pos", which TakeTermination extends by "$Oper".
            // Without a '$', find gives npos and substr keeps all of rest.
            AwaitTermination(true, id, command.value, 0, ld + "/" + ln + "$CO$" + rest.substr(0, rest.find('$')), value);
        } else if (status == 0) {
            LOG4CXX_INFO(logger, "DO value ok, ctlVal=" << value);
            answer(ExecutionFinished);
        } else {
            answer(ExecutionFailed);
            LOG4CXX_ERROR(logger, boost::format("DO service status=%1%,%2%") % StatusText(status) % value);
        }
        return;
    }

    // Select or internal select.
    if (timeStatus != 0) {
        LOG4CXX_ERROR(logger, "DO timestamp status = " << StatusText(timeStatus));
        answer(Negative);
        return;
    }
    // Unlike the execute definition this asks with an empty last part, so that the text can show
    // whether the object holds SBO or SBOw. It is kept in the entry after the first success.
    if (entry->selectDefinition.empty()) {
        char text[PROVIDER_TEXT_SIZE] = {};
        const int status =
            api_->GetDataDefinition(connectionIndex_, ld.c_str(), ln.c_str(), fc.c_str(), rest.c_str(), "", text);
        if (status != 0) {
            LOG4CXX_ERROR(logger, "DO definition " << StatusText(status));
            answer(Negative);
            return;
        }
        entry->selectDefinition = text;
        LOG4CXX_INFO(logger, boost::format("path=%1% ld=%2% ln=%3% name=%4% def=%5%") % reference % ld % ln % rest %
                                 entry->selectDefinition);
    }
    if (entry->selectDefinition.empty()) {
        LOG4CXX_ERROR(logger, "DO no definition");
        answer(Negative);
        return;
    }

    if (!command.activation) {
        ValueBuffer buffer(value);
        const int status =
            api_->Cancel(connectionIndex_, ld.c_str(), ln.c_str(), fc.c_str(), rest.c_str(), buffer.text, time, "F");
        if (status != 0) {
            LOG4CXX_ERROR(logger, "DO cancel " << StatusText(status));
            answer(Negative);
        } else {
            LOG4CXX_INFO(logger, "DO cancel service called for " << ld << "/" << ln << "$CO$" << rest);
            answer(Positive);
        }
        return;
    }

    // Two checks are needed: the status tells whether the read worked, and the returned text
    // whether the IED granted the select. The caller's failure text is put before either reason in
    // the log.
    const auto selectOnly = [&](const char* failure) {
        char text[PROVIDER_TEXT_SIZE] = {};
        const int status = api_->Select(connectionIndex_, ld.c_str(), ln.c_str(), fc.c_str(), rest.c_str(), text);
        if (status != 0) {
            LOG4CXX_ERROR(logger, failure << StatusText(status));
            return false;
        }
        if (SelectRefused(text)) {
            LOG4CXX_ERROR(logger, failure << "refused, SBO return value: " << text);
            return false;
        }
        LOG4CXX_INFO(logger, "DO SBO return value: " << text);
        return true;
    };
    const auto selectWithValue = [&] {
        LOG4CXX_INFO(logger, boost::format("DO selectWithValue() service %1%/%2%$CO$%3%$Oper={%4%,%5%,F,%6%}%7%") % ld %
                                 ln % rest % value % time % check % checkNote);
        ValueBuffer buffer(value);
        const int status = api_->SelectWithValue(connectionIndex_, ld.c_str(), ln.c_str(), fc.c_str(), rest.c_str(),
                                                 buffer.text, time, "F", check);
        if (status != 0) {
            LOG4CXX_ERROR(logger, "DO selectWithValue " << StatusText(status) << " value: " << value);
            return false;
        }
        return true;
    };
    bool accepted = false;
    switch (entry->ctlModel) {
    case 2: accepted = selectOnly("DO select "); break;
    case 4: accepted = selectWithValue(); break;
    case -1:
        LOG4CXX_WARN(logger, "DO Select. ctlModel undefined. Fallback to pre-KEMA behaviour");
        // SBOw is tested first because "name SBO" is contained in its name. When the select with
        // value fails, the plain select is tried next; an object with neither counts as selected.
        if (entry->selectDefinition.find("name SBOw") != std::string::npos)
            accepted = selectWithValue() || selectOnly("DO fallback select ");
        else if (entry->selectDefinition.find("name SBO") != std::string::npos)
            accepted = selectOnly("DO select ");
        else
            accepted = true;  // nothing to select
        break;
    default:
        LOG4CXX_WARN(logger, "From ICD: ctlModel val " << entry->ctlModel << " does not expect any select.");
        break;
    }
    entry->selected = accepted;
    answer(accepted ? Positive : Negative);
}

// Follows the digital path with some differences: the value type is parsed out of the definition,
// nothing is acknowledged here, the time is fetched only where it is sent, and Confirmed goes out
// after the service succeeded and not before it.
void Iec61850Client::SendAnalogOutput(CDatabaseEngine::SAnalogOutputCommand& command, uint32_t id) {
    const log4cxx::LoggerPtr& logger = GetLogger();
    const bool execute = command.command == CDatabaseEngine::Execute;
    const auto answer = [&](uint32_t response) {
        SetAnalogOutputResponse(id, static_cast<float>(command.value), response);
    };
    // Logs the error and gives the one answer that ends the command. Being void, it can stand in a
    // return statement of this void method. It belongs before Confirmed, since an execute gets
    // NegativeCompleted from it.
    const auto fail = [&](const std::string& error) {
        LOG4CXX_ERROR(logger, error);
        answer(execute ? NegativeCompleted : Negative);
    };

    DropTermination(false, id);
    ObjectEntry* entry = FindEntry(aoObjects_, id);
    if (entry == nullptr) return fail("AO object not found");
    // An analog cancel never reaches the IED (it is refused on the way): the selection ends here.
    if (TakeRefusedDeactivation(id, false)) entry->selected = false;
    IEC61850_REFERENCE path;
    if (!checkPath(entry->reference.c_str(), &path)) return fail("AO invalid path=" + entry->reference);
    const bool controlPath =
        entry->reference.find("$CO$") != std::string::npos && entry->reference.find('/') != std::string::npos;

    if (entry->executeDefinition.empty()) {
        char text[PROVIDER_TEXT_SIZE] = {};
        const int status =
            api_->GetDataDefinition(connectionIndex_, path.ld, path.ln, path.fc, path.name, path.attribute, text);
        if (status != 0)
            return fail((boost::format("AO definition read failed status=%1%,def=%2%, path=%3%/%4%$%5%$%6%$%7%") %
                         StatusText(status) % text % path.ld % path.ln % path.fc % path.name % path.attribute)
                            .str());
        const std::string definition = text;
        entry->executeDefinition = definition;
        LOG4CXX_INFO(logger, boost::format("AO definition ok, def=%1%, path=%2%/%3%$%4%$%5%$%6%") % definition %
                                 path.ld % path.ln % path.fc % path.name % path.attribute);
        // The definition has two forms. Without an Oper structure the type is what follows the
        // first five characters, the length of "type ". With one, it is the text after "type " of
        // the first ctlVal behind Oper, up to the line end: "name ctlVal, type integer" and a
        // newline give "integer". Searching from Oper on passes over a ctlVal that stands earlier.
        const std::size_t oper = definition.find("name Oper,");
        if (oper == std::string::npos) {
            entry->controlValueType = definition.size() > 5 ? definition.substr(5) : std::string();
        } else {
            const std::size_t ctlVal = definition.find("name ctlVal,", oper);
            if (ctlVal == std::string::npos) return fail("Found Oper struct, but not ctlVal");
            const std::size_t type = definition.find("type ", ctlVal);
            // A missing "type " is passed on as npos, so the one test below catches both a missing
            // type and a missing line end.
            const std::size_t end = type == std::string::npos ? type : definition.find('\n', type);
            if (end == std::string::npos) return fail("ptr2 flawed");
            entry->controlValueType = definition.substr(type + 5, end - type - 5);
        }
        LOG4CXX_INFO(logger, "found type: " << entry->controlValueType);
    }

    std::string value;
    // The cast cuts the fraction off, so 12.7 goes out as "12" and -12.7 as "-12"; floating-point
    // text gets the prefix "f". Another type is refused before a select or operate is sent.
    if (entry->controlValueType.find("integer") != std::string::npos)
        value = std::to_string(static_cast<long long>(command.value));
    else if (entry->controlValueType.find("float") != std::string::npos)
        value = "f" + Gateway::Value::NumberText(command.value);
    else
        return fail("Unknown type: " + entry->controlValueType);

    char time[PROVIDER_TIME_SIZE] = {};
    ValueBuffer buffer(value);
    // An execute takes up the IED's accepted select, a new select replaces it.
    const bool selected = entry->selected;
    entry->selected = false;
    if (!execute) {
        const int timeStatus = api_->GetUtcTime(connectionIndex_, time);
        if (timeStatus != 0) return fail((boost::format("AO timestamp status = %1%") % StatusText(timeStatus)).str());
        // Both select helpers return an empty text for success and the error text otherwise. The
        // format passed in needs exactly two placeholders, as boost::format throws by default when
        // the number of arguments does not match.
        const auto selectOnly = [&](const char* failure) {
            char text[PROVIDER_TEXT_SIZE] = {};
            const int status = api_->Select(connectionIndex_, path.ld, path.ln, path.fc, path.name, text);
            if (status != 0) return (boost::format(failure) % StatusText(status) % text).str();
            if (SelectRefused(text)) return (boost::format(failure) % "select refused" % text).str();
            LOG4CXX_INFO(logger, "AO SBO return value: " << text);
            return std::string();
        };
        const auto selectWithValue = [&] {
            LOG4CXX_INFO(logger, "AO SBOw");
            const int status = api_->SelectWithValue(connectionIndex_, path.ld, path.ln, path.fc, path.name,
                                                     buffer.text, time, "F", "[00]");
            if (status != 0) return (boost::format("SBOw AO service status=%1%,%2%") % StatusText(status) % value).str();
            return std::string();
        };
        std::string error;
        // Chosen as for digital outputs, but the names are looked up in executeDefinition and a
        // failed SBOw has no fallback. With ctlModel -1 and neither name, error stays empty and
        // the select counts as accepted.
        switch (entry->ctlModel) {
        case 2: error = selectOnly("SBO AO service status=%1%, read return value:%2%"); break;
        case 4: error = selectWithValue(); break;
        case -1:
            LOG4CXX_WARN(logger, "AO Select. ctlModel undefined. Fallback to pre-KEMA behaviour");
            if (entry->executeDefinition.find("name SBOw") != std::string::npos)
                error = selectWithValue();
            else if (entry->executeDefinition.find("name SBO") != std::string::npos)
                error = selectOnly("SBOw AO service status=%1%,%2%");
            break;
        default:
            error = "From ICD: ctlModel val " + std::to_string(entry->ctlModel) + " does not expect any select";
            break;
        }
        if (!error.empty()) return fail(error);
        entry->selected = true;
        answer(Positive);
        return;
    }
    // The same rule as OperatesOnlyAfterSelect, but searched in executeDefinition, where analog
    // outputs keep their definition.
    if (!selected && (entry->ctlModel == 2 || entry->ctlModel == 4 ||
                      (entry->ctlModel == -1 && entry->executeDefinition.find("name SBO") != std::string::npos))) {
        // The IED accepted no select of it: the operate never leaves, the output is not set.
        LOG4CXX_WARN(logger, "AO operate of " << entry->reference << " refused: the IED accepted no select of it");
        answer(NegativeCompleted);
        return;
    }

    int status;
    if (controlPath) {
        const int timeStatus = api_->GetUtcTime(connectionIndex_, time);
        if (timeStatus != 0) return fail((boost::format("AO timestamp status = %1%") % StatusText(timeStatus)).str());
        // Has to come before Operate: older reports are taken out first, so that one left from an
        // earlier operate is not taken for this one's result.
        if (EnhancedSecurity(*entry)) DrainInformationReports();
        LOG4CXX_INFO(logger, boost::format("AO %1%/%2%$%3%$%4%$%5%=%6%") % path.ld % path.ln % path.fc % path.name %
                                 path.attribute % value);
        status = api_->Operate(connectionIndex_, path.ld, path.ln, path.fc, path.name, buffer.text, time, "F", "[00]");
    } else {
        LOG4CXX_INFO(logger, boost::format("AO %1%/%2%$%3%$%4%$%5%=%6%") % path.ld % path.ln % path.fc % path.name %
                                 path.attribute % value);
        status = api_->SetDataValues(connectionIndex_, path.ld, path.ln, path.fc, path.name, path.attribute,
                                     buffer.text);
    }
    // Nothing was confirmed yet, so a failed service ends with NegativeCompleted alone; a digital
    // output gets Confirmed and then ExecutionFailed.
    if (status != 0) return fail((boost::format("AO service status=%1%,%2%") % StatusText(status) % value).str());
    answer(Confirmed);
    if (controlPath && EnhancedSecurity(*entry)) {
        LOG4CXX_INFO(logger, "AO operate of " << entry->reference << " taken, ctlVal=" << value
                                              << ": its result is the IED's CommandTermination");
        AwaitTermination(false, id, 0, static_cast<float>(command.value),
                         std::string(path.ld) + "/" + path.ln + "$CO$" + path.name, value);
        return;
    }
    answer(ExecutionFinished);
}

// Copies what the later answer needs, since the command itself is not kept; of value and analog
// only the one matching digital is read. The wait ends through TakeTermination, WatchTerminations,
// EndTerminations or DropTermination.
void Iec61850Client::AwaitTermination(bool digital, uint32_t id, uint32_t value, float analog,
                                      const std::string& control, const std::string& valueText) {
    Termination t;
    t.digital = digital;
    t.id = id;
    t.value = value;
    t.analog = analog;
    t.control = control;
    t.valueText = valueText;
    const long long ms = CommandTimerPeriod().total_milliseconds();
    // Clamped to the range of uint32_t before the cast: 0 or a negative period becomes 1 ms, 30 s
    // gives 30000, and 5000000000 ms becomes 4294967295 and does not wrap.
    t.deadline.StartMs(static_cast<uint32_t>(std::min<long long>(std::max<long long>(ms, 1), UINT32_MAX)));
    terminations_.push_back(t);
}

void Iec61850Client::AnswerTermination(const Termination& t, bool positive) {
    if (t.digital)
        SetDigitalOutputResponse(t.id, t.value, positive ? ExecutionFinished : ExecutionFailed);
    else
        SetAnalogOutputResponse(t.id, t.analog, positive ? ExecutionFinished : ExecutionFailed);
}

// Looks for the waiting operate a report belongs to and answers it. Returns true when the report
// was used up that way, false when it concerns no waiting operate. New waits are appended, so the
// oldest match is taken, and one report ends at most one of them.
bool Iec61850Client::TakeTermination(const std::string& name, const std::string& lastApplErrorPath,
                                     const std::string& cause) {
    const bool lastApplError = name == "LastApplError";
    for (auto it = terminations_.begin(); it != terminations_.end(); ++it) {
        // The '$' in the prefix test keeps similar names apart: "LD0/CSWI1$CO$Pos" matches
        // "LD0/CSWI1$CO$Pos$Oper" but not "LD0/CSWI1$CO$Pos2$Oper".
        const std::string& control = it->control;
        // LastApplError names the control's service ("<control>$Oper"), or the control itself.
        const bool negative = lastApplError && (lastApplErrorPath == control ||
                                                lastApplErrorPath.rfind(control + "$", 0) == 0);
        if (!negative && name != control + "$Oper") continue;
        // Copied because erase invalidates the iterator; the entry is gone before the answer is
        // given.
        const Termination t = *it;
        terminations_.erase(it);
        const char* kind = t.digital ? "DO " : "AO ";
        if (negative) {
            LOG4CXX_WARN(GetLogger(), kind << t.control << "=" << t.valueText << ": the IED ended the operate negatively ("
                                           << AddCauseName(cause) << "(" << cause << ")), answered negatively");
        } else {
            LOG4CXX_INFO(GetLogger(), kind << "value ok, ctlVal=" << t.valueText << " (CommandTermination of "
                                           << t.control << ")");
        }
        AnswerTermination(t, !negative);
        return true;
    }
    return false;
}

// Answers the waits whose deadline has passed. erase returns the next entry, so the iterator is
// advanced by hand only for those that stay; otherwise an entry would be skipped.
void Iec61850Client::WatchTerminations() {
    for (auto it = terminations_.begin(); it != terminations_.end();) {
        if (!it->deadline.IsExpired()) {
            ++it;
            continue;
        }
        const Termination t = *it;
        it = terminations_.erase(it);
        LOG4CXX_WARN(GetLogger(), (t.digital ? "DO " : "AO ")
                                      << t.control << "=" << t.valueText << ": no CommandTermination within "
                                      << CommandTimerPeriod().total_seconds() << " s, answered negatively");
        AnswerTermination(t, false);
    }
}

void Iec61850Client::EndTerminations(const std::string& why) {
    // The list is emptied before the first answer, so anything the answers set off meets no old
    // waits and cannot disturb this loop.
    std::vector<Termination> ended;
    ended.swap(terminations_);
    for (const Termination& t : ended) {
        LOG4CXX_WARN(GetLogger(), (t.digital ? "DO " : "AO ") << t.control << "=" << t.valueText << ": " << why
                                                               << " before its CommandTermination, answered negatively");
        AnswerTermination(t, false);
    }
}

// Removes the wait without an answer, since the newer command brings its own. Kind and id are
// compared together. One hit is enough: both send methods call this first and add at most one
// wait.
void Iec61850Client::DropTermination(bool digital, uint32_t id) {
    for (auto it = terminations_.begin(); it != terminations_.end(); ++it) {
        if (it->digital != digital || it->id != id) continue;
        LOG4CXX_INFO(GetLogger(), (digital ? "DO " : "AO ")
                                      << it->control << "=" << it->valueText
                                      << ": a newer command replaced it before its CommandTermination");
        terminations_.erase(it);
        return;
    }
}

}  // namespace Gateway::Protocol::Iec61850
