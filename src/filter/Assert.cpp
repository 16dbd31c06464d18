/*
 * Lets an event down the chain only while every referenced interlock value is known and false.
 * Configure resolves the "Ref" children to holders, Test reads those holders on each Call, and
 * Response sends a failed command's answer back through its response filter. Until Configure has
 * found a reference, every event is refused.
 */
#include "filter/Assert.h"
#include "database/HolderAccess.h"

#include "database/Events.h"
#include "runtime/Metrics.h"
#include "runtime/ObjectLocator.h"

#include <boost/shared_ptr.hpp>


namespace Gateway::Filter {

using Holder = boost::shared_ptr<Value::EventInterface>;

Assert::Assert(const XmlConfig::XMLNodeExt& element, const std::string& name)
    : FilterBase(name, "Assert"), node(element) {}

Assert::~Assert() = default;

void Assert::Configure(ObjectLocator& locator) {
    mValueHolders.clear();
    mMissing.clear();
    int index = 0;
    for (XmlConfig::XMLNodeExt ref = node.GetChild("Ref", &index); !ref.isEmpty(); ref = node.GetChild("Ref", &index)) {
        const char* text = ref.GetText();
        const std::string id = text != nullptr ? text : "";
        try {
            auto* entry = dynamic_cast<TemplateId<Holder>*>(locator.Get(id));
            if (entry == nullptr || entry->Get() == nullptr) {
                // Caught just below, so a name that belongs to something other than a value is
                // treated like an unknown one.
                throw std::runtime_error("not a value");
            }
            mValueHolders.push_back(entry->Get());
        } catch (const std::exception& e) {
            LUMOX_FILTER_LOG(Error, "Interlock reference '" << id << "' not usable (" << e.what()
                                                               << "): every command is blocked");
            // One entry here is enough for Test to refuse everything, even if the other references
            // resolved.
            mMissing.push_back(id);
        }
    }
    FilterBase::Configure(locator);
}

void Assert::Test() const {
    if (!mMissing.empty()) {
        throw AssertException("Blocked: unknown interlock reference '" + mMissing.front() + "'");
    }
    if (mValueHolders.empty()) {
        throw AssertException("Unconfigured");
    }
    for (Holder* holder : mValueHolders) {
        // The holder is read anew for each event, so the interlock's present state counts, not the
        // one at configuration.
        const Holder current = Gateway::Database::LoadHolder(holder);
        if (!current) {
            // An interlock whose state is not known yet cannot clear a command.
            throw AssertException("Blocked: interlock value not known yet");
        }
        if (current->GetValue().GetBool()) {
            throw AssertException("Blocked");
        }
    }
}

void Assert::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    try {
        Test();
        StopWatch watch;
        // A failure further down the chain lands in the same handler as a blocked interlock, so it
        // is answered negatively too. NoChange ends the call without an answer.
        CallNext(event);
    } catch (const NoChange&) {
    } catch (const std::exception& e) {
        LUMOX_FILTER_LOG(Debug, "Call: " << e.what());
        if (!event) {
            throw;
        }
        const bool digital = dynamic_cast<const Value::DigitalControlEvent*>(event.get()) != nullptr;
        const bool analog = dynamic_cast<const Value::AnalogControlEvent*>(event.get()) != nullptr;
        if (digital || analog) {
            Response(*event, false, false);
        }
        // A digital command's failure ends here once answered; an analog command is answered as
        // well, but its exception goes on to the caller, as it does for other events.
        if (!digital) {
            throw;
        }
    }
}

void Assert::Response(const Value::EventInterface& command, bool success, bool termination) {
    // The answer bits go on a clone, so the command keeps its own.
    boost::shared_ptr<Value::EventInterface> answer(command.Clone());
    // A refusal without termination adds 0x400 and 0x80, that is 0x480, to the bits the command
    // already has.
    answer->GetBits() |= 0x400u | (termination ? 0x100u : 0u) | (success ? 0u : 0x80u);
    LUMOX_FILTER_LOG(Trace, "Response " << *answer);
    LUMOX_COUNT("control_responses_assert");
    if (answer->HasResponseFilter()) {
        CallOrThrow(*answer->GetResponseFilter(), answer);
    }
}

void Assert::Update() { UpdateNext(); }

void Assert::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "Assert";
}

}  // namespace Gateway::Filter
