// Control objects of the simulated IED: select by reading SBO, select with value, operate and
// cancel by writing their structures, as the control model allows. Each is recorded; a refused
// one answers the write with an access error and reports "LastApplError" with its AddCause. An
// operate may be made to fail after it was accepted (its negative termination, with enhanced
// security) or to get no answer at all.
#include "mmsstack/SimulatedClient.h"

#include "mmsstack/ValueText.h"

namespace Gateway::MmsStack {

namespace {

constexpr int kAddCauseObjectNotSelected = 18;
constexpr int kAddCauseNotSupported = 1;
// An injected refusal's AddCause goes into LastApplError as an INT8.
constexpr int kFirstAddCause = -128;
constexpr int kLastAddCause = 127;

bool IsAddCause(const std::string& text) {
    return SimState::FaultNumber(text, kFirstAddCause, kLastAddCause).has_value();
}

// The element at index of a structure token; empty when there is none.
Bytes Element(const Bytes& structure, size_t index) {
    BerToken t, e;
    if (!ReadSingleToken(structure, t)) return {};
    BerReader r(t.content);
    for (size_t i = 0; i <= index; ++i)
        if (!r.Next(e)) return {};
    return e.whole.ToBytes();
}

}  // namespace

AccessResult SimulatedClient::ReadSelect(const SimControl& control, const ObjectName& name) {
    const ObjectName object = ObjectName::Domain(control.domain, control.item);
    std::string cause;
    std::string selected;
    if (control.ctlModel == 2 && !state_.TakeFault("refuse", object.Text(), &cause, IsAddCause)) {
        selected_.insert(control.item);
        selected = object.Text();
        state_.Record(origin_, "select", name.Text(), "\"" + selected + "\"");
    } else {
        state_.Record(origin_, "select-refused", name.Text(), "\"\"");
    }
    BerWriter w;
    w.PutString(DataTag::kVisibleString, selected);
    return AccessResult{-1, w.ToBytes()};
}

void SimulatedClient::QueueLastApplError(const SimControl& control, const std::string& service, const Bytes& data,
                                         int addCause, std::vector<Item>& into) {
    // LastApplError: CntrlObj, Error, Origin, ctlNum, AddCause.
    BerWriter w;
    const size_t mark = w.Mark();
    w.PutInteger(DataTag::kInteger, addCause);
    const Bytes ctlNum = Element(data, 2);
    if (ctlNum.empty()) w.PutUnsigned(DataTag::kUnsigned, 0);
    else w.PutBytes(ctlNum);
    const Bytes origin = Element(data, 1);
    if (origin.empty()) w.Wrap(DataTag::kStructure, w.Mark());
    else w.PutBytes(origin);
    w.PutInteger(DataTag::kInteger, 1);  // Error: unknown
    w.PutString(DataTag::kVisibleString, ObjectName::Domain(control.domain, control.item + "$" + service).Text());
    w.Wrap(DataTag::kStructure, mark);
    const Bytes value = w.ToBytes();
    into.push_back({Clock::time_point::min(), [this, value] {
                          static const std::string kName = "LastApplError";
                          if (handler_) handler_->OnInformationReport(&kName, value);
                      }, nullptr});
}

int SimulatedClient::WriteControl(const SimControl& control, const ObjectName& name, const Bytes& data) {
    const std::string service = name.item.substr(control.item.size() + 1);
    const ObjectName object = ObjectName::Domain(control.domain, control.item);
    const std::string text = DecodeValueText(data);
    auto refuse = [&](int addCause) {
        state_.Record(origin_, service + "-refused", name.Text(), text);
        QueueLastApplError(control, service, data, addCause, items_);
        return int(DataAccessError::ObjectAccessDenied);
    };
    if (service != "Oper" && service != "SBOw" && service != "Cancel") return int(DataAccessError::ObjectAccessDenied);
    if (service == "Cancel") {
        selected_.erase(control.item);
        state_.Record(origin_, "Cancel", name.Text(), text);
        return -1;
    }
    std::string cause;
    if (state_.TakeFault("refuse", object.Text(), &cause, IsAddCause))
        return refuse(*SimState::FaultNumber(cause, kFirstAddCause, kLastAddCause));
    if (service == "SBOw") {
        if (control.ctlModel != 4) return refuse(kAddCauseNotSupported);
        selected_.insert(control.item);
        state_.Record(origin_, "SBOw", name.Text(), text);
        return -1;
    }
    if (control.ctlModel == 0) return refuse(kAddCauseNotSupported);
    if ((control.ctlModel == 2 || control.ctlModel == 4) && selected_.count(control.item) == 0)
        return refuse(kAddCauseObjectNotSelected);
    selected_.erase(control.item);
    const bool enhanced = control.ctlModel == 3 || control.ctlModel == 4;
    const std::string operName = name.Text();
    if (state_.TakeFault("fail", object.Text(), &cause, IsAddCause)) {
        // Accepted, but the operation fails: the status stays as it was. With enhanced security
        // the negative termination follows the answer: LastApplError, then the Oper variable.
        state_.Record(origin_, "Oper-failed", operName, text);
        if (enhanced) {
            QueueLastApplError(control, service, data, *SimState::FaultNumber(cause, kFirstAddCause, kLastAddCause),
                               afterAnswer_);
            afterAnswer_.push_back({Clock::time_point::min(), [this, operName, data] {
                                        if (handler_) handler_->OnInformationReport(&operName, data);
                                    }, nullptr});
        }
        return -1;
    }
    state_.Record(origin_, "Oper", operName, text);
    if (control.hasStatus) {
        // The status follows the command; a boolean command drives a double point as on/off.
        const Bytes ctlVal = Element(data, 0);
        const SimNode* status = model_->Find(control.status);
        BerToken t;
        if (status && ReadSingleToken(ctlVal, t)) {
            std::string value = DecodeValueText(ctlVal);
            if (t.tag == DataTag::kBoolean && status->leafType.kind == TypeSpec::Kind::BitString)
                value = value == "T" ? "[10]" : "[01]";
            Journal("set", control.status, value);
        }
    }
    if (enhanced) {
        // Enhanced security: the command's termination follows the write's answer.
        afterAnswer_.push_back({Clock::time_point::min(), [this, operName, data] {
                                    if (handler_) handler_->OnInformationReport(&operName, data);
                                }, nullptr});
    }
    return -1;
}

bool SimulatedClient::OperateUnanswered(const std::vector<ObjectName>& variables) {
    for (const ObjectName& name : variables) {
        const SimControl* control = model_->ControlOf(name.domain, name.item);
        if (control == nullptr || name.item != control->item + "$Oper") continue;
        if (!state_.TakeFault("silent", ObjectName::Domain(control->domain, control->item).Text())) continue;
        state_.Record(origin_, "Oper-unanswered", name.Text(), "-");
        return true;
    }
    return false;
}

}  // namespace Gateway::MmsStack
