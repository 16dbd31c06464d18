/*
 * Builds setup data points with a running id per kind, stores them, and resolves the master and
 * slave links that refer to them. A constructor draws the id; CSetupObjects::addObject then takes
 * the object over and files it in the full list and in the list of its kind. Link records keep
 * just the raw pointer, and both the lookups by id and the stream output read through it, so the
 * objects must still exist at that time. The id counters are shared by the whole process and have
 * to be reset before a setup is built if its ids are to start at 0.
 */
#include "setup/SetupObjects.h"

#include <atomic>

namespace {
// Each kind counts for itself, so an id is unique only within its kind: the first digital input
// and the first analog input both get 0. The atomic increment gives distinct ids to objects
// constructed on different threads, though their order is then not fixed.
std::atomic<unsigned> diCounter{0}, aiCounter{0}, ciCounter{0}, doCounter{0}, aoCounter{0};

// Switches a stream to true/false text for one scope. The destructor puts the caller's format
// flags back however the scope is left, an exception included. It holds a reference, so the stream
// must outlive it.
class BoolAlpha {
public:
    // The old flags are copied in the initializer list, before the body sets boolalpha; the other
    // order would save the changed state.
    explicit BoolAlpha(std::ostream& os) : os_(os), flags_(os.flags()) { os_ << std::boolalpha; }
    ~BoolAlpha() { os_.flags(flags_); }

private:
    std::ostream& os_;
    std::ios::fmtflags flags_;
};

// Yields a reference to the stored element, const if the list is const. The caller's return type
// decides what happens next: the master getters copy the record, the slave getters take its
// address.
template <class Deque>
auto& At(Deque& list, int index) {
    // A negative index wraps to a huge unsigned value and fails the same bounds check. With 3
    // records and a 32-bit unsigned, -1 becomes 4294967295 and at() throws.
    return list.at(static_cast<unsigned>(index));  // std::out_of_range past the end
}

// Linear search in insertion order, so with duplicates the earliest record wins. The caller has to
// name Record, since no argument lets the compiler deduce it, and names it const for a const list.
template <class Record, class Deque, class Match>
Record* FindFirst(Deque& list, Match match) {
    // Must iterate by reference: the address handed back has to be that of the stored record, not
    // of a loop copy.
    for (auto& record : list)
        if (match(record)) return &record;
    // Reached for an empty list as well as for no match. BY_ID and BY_ADDRESS turn this null into
    // ObjectNotFound.
    return nullptr;
}
}  // namespace

// Affects only objects constructed afterwards; existing ones keep their ids. Objects from before
// and after a reset can therefore share an id within one kind.
void CSetupObjectDigitalInput::ResetIdCounter() { diCounter = 0; }
void CSetupObjectAnalogInput::ResetIdCounter() { aiCounter = 0; }
void CSetupObjectCounterInput::ResetIdCounter() { ciCounter = 0; }
void CSetupObjectDigitalOutput::ResetIdCounter() { doCounter = 0; }
void CSetupObjectAnalogOutput::ResetIdCounter() { aoCounter = 0; }

// These are separate stores, not one atomic step, so no setup object should be under construction
// on another thread meanwhile. A new kind with its own counter needs a line here too.
void CSetupObjectBase::ResetAllIdCounters() {
    CSetupObjectDigitalInput::ResetIdCounter();
    CSetupObjectAnalogInput::ResetIdCounter();
    CSetupObjectCounterInput::ResetIdCounter();
    CSetupObjectDigitalOutput::ResetIdCounter();
    CSetupObjectAnalogOutput::ResetIdCounter();
}

// The postfix increment passes on the old value, so after a reset the ids run 0, 1, 2.
// Construction alone uses up an id, even if the object is never added to a CSetupObjects.
CSetupObjectDigitalInput::CSetupObjectDigitalInput(bool isInvert, bool isForceFallback, bool isDouble, uint8_t alarmNumber,
                                                   uint8_t spiAddress, uint8_t initWithoutFlags, unsigned onEvent,
                                                   unsigned offEvent)
    : CSetupObjectBase(diCounter++, initWithoutFlags), invert_(isInvert), forceFallback_(isForceFallback),
      double_(isDouble), alarmNumber_(alarmNumber), spiAddress_(spiAddress), onEvent_(onEvent), offEvent_(offEvent) {}

// deadband2 is the last parameter although it is stored next to deadband. With this many
// neighbouring floats the compiler cannot notice swapped arguments, so check the order at each
// call.
CSetupObjectAnalogInput::CSetupObjectAnalogInput(uint8_t initWithoutFlags, int subType, float deadband, float scaleMin,
                                                 float scaleMax, float criticalMin, float criticalMax, float deadband2)
    : CSetupObjectBase(aiCounter++, initWithoutFlags), deadband_(deadband), deadband2_(deadband2), scaleMin_(scaleMin),
      scaleMax_(scaleMax), criticalMin_(criticalMin), criticalMax_(criticalMax), subType_(subType) {}

CSetupObjectCounterInput::CSetupObjectCounterInput(uint8_t initWithoutFlags, float deadband, float rawMin, float rawMax)
    : CSetupObjectBase(ciCounter++, initWithoutFlags), deadband_(deadband), rawMin_(rawMin), rawMax_(rawMax) {}

// Outputs take no initWithoutFlags argument; the 0 passed to the base is what IsInitWithoutFlags()
// returns for them. Blocking starts disabled and is set later through SetDoBlocking().
CSetupObjectDigitalOutput::CSetupObjectDigitalOutput(bool isInvert) : CSetupObjectBase(doCounter++, 0), invert_(isInvert) {}

// The scale limits are stored as given, with no check that the minimum lies below the maximum.
CSetupObjectAnalogOutput::CSetupObjectAnalogOutput(int subType, float scaleMin, float scaleMax)
    : CSetupObjectBase(aoCounter++, 0), subType_(subType), scaleMin_(scaleMin), scaleMax_(scaleMax) {}

// ---- global object list ----

CSetupObjects::~CSetupObjects() {
    // Only all_ is walked, because the kind lists hold the same pointers and deleting through them
    // too would free objects twice. Objects go in reverse order of insertion.
    for (auto it = all_.rbegin(); it != all_.rend(); ++it) delete *it;
}

// The results are string literals, so they stay valid for the whole run and must not be freed.
const char* CSetupObjectBase::KindName(int kind) {
    switch (kind) {
    case DIGITAL_INPUT: return "DIGITAL_INPUT";
    case ANALOG_INPUT: return "ANALOG_INPUT";
    case COUNTER_INPUT: return "COUNTER_INPUT";
    case DIGITAL_OUTPUT: return "DIGITAL_OUTPUT";
    case ANALOG_OUTPUT: return "ANALOG_OUTPUT";
    default: return "";
    }
}

// The object must be non-null, allocated with new and added only once, since the destructor
// deletes each entry of all_. Adding DI, AI, DI returns 0, 1, 2, while the second DI has index 1
// among the digital inputs.
unsigned CSetupObjects::addObject(CSetupObjectBase* object) {
    // The casts are unchecked and rely on getType() naming the real class of the object.
    switch (object->getType()) {
        case CSetupObjectBase::DIGITAL_INPUT: di_.push_back(static_cast<CSetupObjectDigitalInput*>(object)); break;
        case CSetupObjectBase::ANALOG_INPUT: ai_.push_back(static_cast<CSetupObjectAnalogInput*>(object)); break;
        case CSetupObjectBase::COUNTER_INPUT: ci_.push_back(static_cast<CSetupObjectCounterInput*>(object)); break;
        case CSetupObjectBase::DIGITAL_OUTPUT: do_.push_back(static_cast<CSetupObjectDigitalOutput*>(object)); break;
        case CSetupObjectBase::ANALOG_OUTPUT: ao_.push_back(static_cast<CSetupObjectAnalogOutput*>(object)); break;
        // An unknown kind still goes into all_, so it is owned and counted but cannot be reached
        // through a kind getter.
        default: break;
    }
    all_.push_back(object);
    // The index of the element just appended; it stays valid because nothing here removes or
    // reorders entries.
    return static_cast<unsigned>(all_.size() - 1);
}

// Throws std::logic_error, unlike the kind getters below, which throw std::runtime_error. A
// handler for one does not catch the other.
CSetupObjectBase* CSetupObjects::getObjectByInsertionIndex(int index) const {
    if (static_cast<unsigned>(index) >= all_.size()) throw std::logic_error("CSetupObjects::getObjectByInsertionIndex()");
    return all_[static_cast<unsigned>(index)];
}

// Defines a bounds-checked getter for one kind list. The cast sends negative indexes into the same
// error as too large ones, and #name puts the getter's own name into the message, as in
// "CSetupObjects::getDigitalInput()".
#define KIND_GETTER(Type, name, list)                                                           \
    Type* CSetupObjects::name(int index) const {                                                \
        if (static_cast<unsigned>(index) >= list.size()) throw std::runtime_error("CSetupObjects::" #name "()"); \
        return list[static_cast<unsigned>(index)];                                              \
    }
KIND_GETTER(CSetupObjectDigitalInput, getDigitalInput, di_)
KIND_GETTER(CSetupObjectAnalogInput, getAnalogInput, ai_)
KIND_GETTER(CSetupObjectCounterInput, getCounterInput, ci_)
KIND_GETTER(CSetupObjectDigitalOutput, getDigitalOutput, do_)
KIND_GETTER(CSetupObjectAnalogOutput, getAnalogOutput, ao_)
#undef KIND_GETTER

// ---- master links ----

void CSetupMasterObjects::addDigitalInput(CSetupObjectBase* object, unsigned address, unsigned addressIndex,
                                          const std::string& mAddressString) {
    // The braces fill the record by position, so the values must follow the field order of
    // SDigitalInputLink. The object's kind is not checked, nor whether the address is already
    // taken.
    di_.push_back({object, address, addressIndex, mAddressString});
}
void CSetupMasterObjects::addAnalogInput(CSetupObjectBase* object, unsigned address, unsigned addressIndex, float rawMin,
                                         float rawMax, const std::string& mAddressString) {
    ai_.push_back({object, address, addressIndex, rawMin, rawMax, mAddressString});
}
void CSetupMasterObjects::addCounterInput(CSetupObjectBase* object, unsigned address, unsigned addressIndex,
                                          const std::string& mAddressString) {
    ci_.push_back({object, address, addressIndex, mAddressString});
}
void CSetupMasterObjects::addDigitalOutput(CSetupObjectBase* object, unsigned address, unsigned addressIndex,
                                           bool isDoubleCommand, bool isSelectCommandEnabled,
                                           const std::string& mAddressString) {
    do_.push_back({object, address, addressIndex, isDoubleCommand, isSelectCommandEnabled, mAddressString});
}
void CSetupMasterObjects::addAnalogOutput(CSetupObjectBase* object, unsigned address, unsigned addressIndex, float rawMin,
                                          float rawMax, float mScaleMin, float mScaleMax, bool isSelectCommandEnabled,
                                          int subType, const std::string& mAddressString) {
    // The record stores subType before isSelectCommandEnabled, the reverse of the parameter list,
    // hence the swapped order here.
    ao_.push_back({object, address, addressIndex, rawMin, rawMax, mScaleMin, mScaleMax, subType, isSelectCommandEnabled,
                   mAddressString});
}

// Returns by value, so changing the result leaves the stored link alone. The object pointer in the
// copy still refers to the shared setup object.
CSetupMasterObjects::SDigitalInputLink CSetupMasterObjects::getDigitalInput(int i) const { return At(di_, i); }
CSetupMasterObjects::SAnalogInputLink CSetupMasterObjects::getAnalogInput(int i) const { return At(ai_, i); }
CSetupMasterObjects::SCounterInputLink CSetupMasterObjects::getCounterInput(int i) const { return At(ci_, i); }
CSetupMasterObjects::SDigitalOutputLink CSetupMasterObjects::getDigitalOutput(int i) const { return At(do_, i); }
CSetupMasterObjects::SAnalogOutputLink CSetupMasterObjects::getAnalogOutput(int i) const { return At(ao_, i); }

// Generates a lookup by the id of the linked object. It reads through each record's object pointer
// until a match, so none of these may be null or dangling. The result is never null: a miss throws
// the ObjectNotFound of the class named by Cls. Const is either const or empty, which lets one
// macro serve the read-only master and the modifiable slave lookups.
#define BY_ID(Cls, Record, name, list, Const)                                                          \
    Const Cls::Record* Cls::name(unsigned id) Const {                                                  \
        auto* r = FindFirst<Const Record>(list, [id](const Record& l) { return l.object->getSetupObjectId() == id; }); \
        if (!r) throw ObjectNotFound();                                                                \
        return r;                                                                                      \
    }
// Same scheme as BY_ID, but compares the link's own address and never touches the object. If
// several links share an address, the one added first is returned.
#define BY_ADDRESS(Cls, Record, name, list, Const)                                                     \
    Const Cls::Record* Cls::name(unsigned address) Const {                                             \
        auto* r = FindFirst<Const Record>(list, [address](const Record& l) { return l.address == address; }); \
        if (!r) throw ObjectNotFound();                                                                \
        return r;                                                                                      \
    }
BY_ID(CSetupMasterObjects, SDigitalInputLink, getDigitalInputBySetupObjectId, di_, const)
BY_ID(CSetupMasterObjects, SAnalogInputLink, getAnalogInputBySetupObjectId, ai_, const)
BY_ID(CSetupMasterObjects, SCounterInputLink, getCounterInputBySetupObjectId, ci_, const)
BY_ID(CSetupMasterObjects, SDigitalOutputLink, getDigitalOutputBySetupObjectId, do_, const)
BY_ID(CSetupMasterObjects, SAnalogOutputLink, getAnalogOutputBySetupObjectId, ao_, const)
BY_ADDRESS(CSetupMasterObjects, SAnalogOutputLink, getAnalogOutputByAddress, ao_, const)

// ---- slave links ----

void CSetupSlaveObjects::addDigitalInput(CSetupObjectBase* object, unsigned address, int subType) {
    di_.push_back({object, address, subType});
}
void CSetupSlaveObjects::addAnalogInput(CSetupObjectBase* object, unsigned address, int subType, float scaleMin,
                                        float scaleMax) {
    ai_.push_back({object, address, subType, scaleMin, scaleMax});
}
void CSetupSlaveObjects::addCounterInput(CSetupObjectBase* object, unsigned address) { ci_.push_back({object, address}); }
void CSetupSlaveObjects::addDigitalOutput(CSetupObjectBase* object, unsigned address, unsigned subType,
                                          bool isSelectCommandEnabled) {
    // No parameter carries isDoubleCommand, so it starts as false. It can still be changed through
    // the pointer that getDigitalOutput() returns.
    do_.push_back({object, address, subType, false, isSelectCommandEnabled});
}
void CSetupSlaveObjects::addAnalogOutput(CSetupObjectBase* object, unsigned address, bool isSelectCommandEnabled,
                                         float rawMin, float rawMax) {
    // The 0 fills subType, which has no parameter here but stands between rawMax and
    // isSelectCommandEnabled in the record.
    ao_.push_back({object, address, rawMin, rawMax, 0, isSelectCommandEnabled});
}

// Hands out the stored record itself, so writes through the pointer change the link. Appending
// more links does not move existing deque elements, so the pointer lasts as long as this object.
CSetupSlaveObjects::SDigitalInputLink* CSetupSlaveObjects::getDigitalInput(int i) { return &At(di_, i); }
CSetupSlaveObjects::SAnalogInputLink* CSetupSlaveObjects::getAnalogInput(int i) { return &At(ai_, i); }
CSetupSlaveObjects::SCounterInputLink* CSetupSlaveObjects::getCounterInput(int i) { return &At(ci_, i); }
CSetupSlaveObjects::SDigitalOutputLink* CSetupSlaveObjects::getDigitalOutput(int i) { return &At(do_, i); }
CSetupSlaveObjects::SAnalogOutputLink* CSetupSlaveObjects::getAnalogOutput(int i) { return &At(ao_, i); }

#define NOTHING
// The empty macro argument drops the const, giving a non-const method that returns a pointer to a
// modifiable record.
BY_ID(CSetupSlaveObjects, SDigitalInputLink, getDigitalInputBySetupObjectId, di_, NOTHING)
BY_ID(CSetupSlaveObjects, SAnalogInputLink, getAnalogInputBySetupObjectId, ai_, NOTHING)
BY_ID(CSetupSlaveObjects, SCounterInputLink, getCounterInputBySetupObjectId, ci_, NOTHING)
BY_ID(CSetupSlaveObjects, SDigitalOutputLink, getDigitalOutputBySetupObjectId, do_, NOTHING)
BY_ID(CSetupSlaveObjects, SAnalogOutputLink, getAnalogOutputBySetupObjectId, ao_, NOTHING)
BY_ADDRESS(CSetupSlaveObjects, SDigitalInputLink, getDigitalInputByAddress, di_, NOTHING)
BY_ADDRESS(CSetupSlaveObjects, SDigitalOutputLink, getDigitalOutputByAddress, do_, NOTHING)
BY_ADDRESS(CSetupSlaveObjects, SAnalogOutputLink, getAnalogOutputByAddress, ao_, NOTHING)
#undef NOTHING
#undef BY_ID
#undef BY_ADDRESS

// ---- stream output ----

namespace {
// The cast is unchecked: the link must refer to a digital input, although addDigitalInput()
// accepts a pointer to the base class. The same holds for the other Print functions and their
// kinds. Booleans come out as words because the calling operator has set boolalpha.
void PrintDi(std::ostream& os, const CSetupObjectBase* o) {
    auto* di = static_cast<const CSetupObjectDigitalInput*>(o);
    os << "isInvert: " << di->isInvert() << "\n"
       << "isForceFallback: " << di->isForceFallback() << "\n"
       << "isDouble: " << di->isDouble() << "\n"
       << "getType: " << o->getType() << "\n";
}
void PrintAi(std::ostream& os, const CSetupObjectBase* o) {
    auto* ai = static_cast<const CSetupObjectAnalogInput*>(o);
    os << "getDeadband: " << ai->getDeadband() << "\n"
       << "getScaleMin: " << ai->getScaleMin() << "\n"
       << "getScaleMax: " << ai->getScaleMax() << "\n"
       << "getSubType: " << ai->getSubType() << "\n"
       << "getType: " << o->getType() << "\n";
}
void PrintCi(std::ostream& os, const CSetupObjectBase* o) {
    auto* ci = static_cast<const CSetupObjectCounterInput*>(o);
    os << "getDeadband: " << ci->getDeadband() << "\n"
       << "getRawMax: " << ci->getRawMax() << "\n"
       << "getRawMin: " << ci->getRawMin() << "\n"
       << "getType: " << o->getType() << "\n";
}
void PrintDo(std::ostream& os, const CSetupObjectBase* o) {
    auto* d = static_cast<const CSetupObjectDigitalOutput*>(o);
    // The blocking index is printed even when blocking is off; it then shows 0 or whatever
    // SetDoBlocking() last stored.
    os << "isInvert: " << d->isInvert() << "\n"
       << "IsDoBlockingEnabled: " << d->IsDoBlockingEnabled() << "\n"
       << "IndexOfBlockingDi: " << d->IndexOfBlockingDi() << "\n"
       << "getType: " << o->getType() << "\n";
}
void PrintAo(std::ostream& os, const CSetupObjectBase* o) {
    auto* a = static_cast<const CSetupObjectAnalogOutput*>(o);
    os << "getSubType: " << a->getSubType() << "\n"
       << "getScaleMin: " << a->getScaleMin() << "\n"
       << "getScaleMax: " << a->getScaleMax() << "\n"
       << "getType: " << o->getType() << "\n";
}
}  // namespace

// Writes the sections in the fixed order DI, AI, CI, DO, AO, and a section's heading appears even
// if its list is empty. Within a record the link's fields come first, then those of the object it
// refers to.
std::ostream& operator<<(std::ostream& os, const CSetupMasterObjects& m) {
    // Lives until the return, so both the link's booleans and those in the Print functions read
    // true or false, and the caller's stream is then as before.
    BoolAlpha alpha(os);
    os << "DI: \n";
    for (const auto& r : m.di_) {
        os << "address: " << r.address << "\naddressIndex: " << r.addressIndex << "\nmAddressString: " << r.mAddressString << "\n";
        PrintDi(os, r.object);
    }
    os << "AI: \n";
    for (const auto& r : m.ai_) {
        os << "address: " << r.address << "\naddressIndex: " << r.addressIndex << "\nmAddressString: " << r.mAddressString
           << "\nrawMin: " << r.rawMin << "\nrawMax: " << r.rawMax << "\n";
        PrintAi(os, r.object);
    }
    os << "CI: \n";
    for (const auto& r : m.ci_) {
        os << "address: " << r.address << "\naddressIndex: " << r.addressIndex << "\nmAddressString: " << r.mAddressString << "\n";
        PrintCi(os, r.object);
    }
    os << "DO: \n";
    for (const auto& r : m.do_) {
        os << "address: " << r.address << "\naddressIndex: " << r.addressIndex << "\nmAddressString: " << r.mAddressString
           << "\nisDoubleCommand: " << r.isDoubleCommand << "\nisSelectCommandEnabled: " << r.isSelectCommandEnabled << "\n";
        PrintDo(os, r.object);
    }
    os << "AO: \n";
    for (const auto& r : m.ao_) {
        // These limits belong to the link; PrintAo adds the object's own under getScaleMin and
        // getScaleMax, so the label tells the two apart.
        os << "address: " << r.address << "\naddressIndex: " << r.addressIndex << "\nmAddressString: " << r.mAddressString
           << "\nrawMin: " << r.rawMin << "\nrawMax: " << r.rawMax << "\nmScaleMin: " << r.mScaleMin
           << "\nmScaleMax: " << r.mScaleMax << "\nsubType: " << r.subType
           << "\nisSelectCommandEnabled: " << r.isSelectCommandEnabled << "\n";
        PrintAo(os, r.object);
    }
    return os;
}

// Same layout as the master version, but with the slave's fields, which have no addressIndex or
// mAddressString.
std::ostream& operator<<(std::ostream& os, const CSetupSlaveObjects& s) {
    BoolAlpha alpha(os);
    os << "DI: \n";
    for (const auto& r : s.di_) {
        os << "address: " << r.address << "\nsubType: " << r.subType << "\n";
        PrintDi(os, r.object);
    }
    os << "AI: \n";
    for (const auto& r : s.ai_) {
        // scaleMin and scaleMax here are the link's values and may differ from the object's, which
        // PrintAi prints as getScaleMin and getScaleMax.
        os << "address: " << r.address << "\nsubType: " << r.subType << "\nscaleMin: " << r.scaleMin
           << "\nscaleMax: " << r.scaleMax << "\n";
        PrintAi(os, r.object);
    }
    os << "CI: \n";
    for (const auto& r : s.ci_) {
        os << "address: " << r.address << "\n";
        PrintCi(os, r.object);
    }
    os << "DO: \n";
    for (const auto& r : s.do_) {
        os << "address: " << r.address << "\nsubType: " << r.subType << "\nisDoubleCommand: " << r.isDoubleCommand
           << "\nisSelectCommandEnabled: " << r.isSelectCommandEnabled << "\n";
        PrintDo(os, r.object);
    }
    os << "AO: \n";
    for (const auto& r : s.ao_) {
        os << "address: " << r.address << "\nsubType: " << r.subType << "\nrawMin: " << r.rawMin << "\nrawMax: " << r.rawMax
           << "\nsubType: " << r.subType << "\nisSelectCommandEnabled: " << r.isSelectCommandEnabled << "\n";
        PrintAo(os, r.object);
    }
    return os;
}

// ---- operands ----

void CSetupOperands::addOperand(int code, CSetupOperandSourceBase* source) {
    // Both deques grow together, so one index finds the code and the source of the same operand.
    codes_.push_back(code);
    // The unique_ptr takes ownership, so the source must come from new and must not be deleted or
    // added again by the caller.
    sources_.emplace_back(source);
}
int CSetupOperands::getOperandCode(int index) const { return At(codes_, index); }
// The operand list keeps ownership; the pointer is valid only while the list exists, and is null
// if null was added.
CSetupOperandSourceBase* CSetupOperands::getOperandSource(int index) const { return At(sources_, index).get(); }
