/*
 * Drives a formula with a single input. Configure builds the argument and hooks the operation's
 * filter in behind the expression, FirstCalculation passes on the starting value, Update empties
 * the argument's buffer, and for the integrals a timer runs Recalculate. Events leave through Call
 * as clones, so the arithmetic happens in the filters behind and not here. Configure has to come
 * first, because the other steps do no work while argument_ is null. The buffer's mutex is held
 * while the buffer is tested or an event is taken, but not during Call.
 */
#include "formula/ExpressionOne.h"

#include "database/DataEventBufferInterface.h"
#include "database/DatabaseRow.h"
#include "database/Events.h"
#include "filter/Inversion.h"
#include "filter/Mathematical.h"
#include "formula/Integral.h"
#include "runtime/Settings.h"

#include "database/HolderAccess.h"

namespace Gateway::Filter::Expression {

namespace {

// Whatever GetUInt throws ends in the fallback, so a failed lookup does not stop the integral from
// being configured.
uint32_t SettingSeconds(const char* key, uint32_t fallback) {
    try {
        return System::Settings::Instance().GetUInt(key);
    } catch (...) {
        return fallback;
    }
}

}  // namespace

One::One(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> taskRunner, std::string objectId,
         std::string address, std::string comment, LoggerPtr parentLogger, FilterInterface* objectFilter,
         uint32_t index)
    : Base(element, std::move(taskRunner), std::move(objectId), std::move(address), std::move(comment),
           std::move(parentLogger), objectFilter, index) {}

// The tasks stop here and not only in the base: a running task uses argument_, which is already
// destroyed when the base destructor begins.
One::~One() { StopTasks(); }

void One::Configure(ObjectLocator& locator) {
    FilterBase::Configure(locator);
    ConfigureGuarded([&] {
        // The result type has to be known before the argument is made, since CreateArgument
        // receives it.
        mResultType = Object::TypeFromString(Text(GetElement().GetAttribute("type")));
        argument_ = CreateArgument(GetElement().GetChild("a"), locator, 0, mResultType);
        const std::string operation = OperationOf(GetElement());
        // inserted_ keeps a second Configure from adding the operation again. With "sqr" the chain
        // must stay expression, Square, rest; a second Square would turn an input of 3 into 81
        // instead of 9. The flag also prevents a second recalculation task, as that is created
        // inside MakeOperationFilter.
        FilterInterface* filter = inserted_ ? nullptr : MakeOperationFilter(operation, locator);
        if (filter != nullptr) {
            // the new filter goes directly behind the expression, the old chain behind it
            std::unique_ptr<FilterInterface> rest = std::move(NextRef());
            if (rest) {
                filter->AddNext(rest.release());
            }
            AddNext(std::unique_ptr<FilterInterface>(filter));
            // Set only after the insertion, so a Configure that threw earlier can still insert the
            // filter on the next attempt.
            inserted_ = true;
        }
        ApplyIgnoreInitRule();
    });
}

// Hands back a raw pointer that Configure wraps in a unique_ptr and puts into the chain. The
// comparison is exact, so a text in another case counts as unknown and gives null.
FilterInterface* One::MakeOperationFilter(const std::string& operation, ObjectLocator& locator) {
    const std::string id = Text(GetElement().GetAttribute("id"));
    if (operation == "not") return new Inversion(id);
    if (operation == "sqrt") return new SquareRoot();
    if (operation == "sin") return new Sine();
    if (operation == "cos") return new Cosine();
    if (operation == "tan") return new Tangent();
    if (operation == "sqr") return new Square();
    if (operation == "arcsin") return new Asin();
    if (operation == "arccos") return new Acos();
    if (operation == "arctan") return new Atan();
    if (operation == "integral") {
        std::unique_ptr<Argument> sw = CreateArgument(GetElement().GetChild("b"), locator, 0, Object::DI);
        auto* integral = new Integral(std::move(sw), locator);
        // Makes FirstCalculation initialize the argument with this flag and leave the buffered
        // events alone, so that Update feeds them to the integral. The "integral_zrb" branch
        // leaves the flag as it is and gives its integral a start value instead.
        zeroOnInit = true;
        CreateRecalculation(locator);
        return integral;
    }
    if (operation == "integral_zrb") {
        const XmlConfig::XMLNodeExt firstFilter = GetElement().GetChild("Filter");
        // A Target ref of "X1" gives "X1_latest" here, and the backup row is then looked up as
        // "X1_latest_dbbak".
        const std::string ref = Text(firstFilter.GetChild("Target").GetAttribute("ref")) + "_latest";
        std::unique_ptr<Value::EventInterface> start;
        // Two sources for the start value. With a ref on the first Filter it is the current value
        // of the holder named by MxValue, and a missing holder throws out of this method; without
        // one it is the database row, where a failure only leads to a default value.
        if (!Text(firstFilter.GetAttribute("ref")).empty()) {
            LOG4CXX_INFO(GetExpressionLogger(), "integral ref to update value");
            const std::string holderId = Text(GetElement().GetChild("MxValue").GetAttribute("id"));
            using Holder = boost::shared_ptr<Value::EventInterface>;
            auto* holder = dynamic_cast<TemplateId<Holder>*>(locator.Get(holderId));
            if (holder == nullptr || holder->Get() == nullptr) {
                throw IdNotFound(holderId);
            }
            const Holder current = Gateway::Database::LoadHolder(holder->Get());
            if (current) {
                // Cloned because the integral takes its start value over as its own, while the
                // holder's value stays shared.
                start.reset(current->Clone());
            } else {
                start.reset(Value::CreateValue(Object::AI));
            }
        } else {
            try {
                auto* row = dynamic_cast<TemplateId<DatabaseRow>*>(locator.Get(ref + "_dbbak"));
                if (row == nullptr || row->Get() == nullptr) {
                    throw std::runtime_error("IdNotFound '" + ref + "_dbbak'");
                }
                start.reset(Value::CreateValue(Object::AI));
                start->FromDatabaseRow(*row->Get());
                LOG4CXX_INFO(GetExpressionLogger(),
                             ref << " integral data from db: " << *start << " bak struct value: " << *row->Get());
            } catch (const std::exception& e) {
                // Made afresh, because FromDatabaseRow may have thrown after start was already
                // created and partly filled.
                start.reset(Value::CreateValue(Object::AI));
                LOG4CXX_INFO(GetExpressionLogger(), Text(GetElement().GetAttribute("Comment"))
                                                        << " bufferId: " << ref
                                                        << " integral No db data for integral prev value. Default value: "
                                                        << *start << ". Api msg: " << e.what());
            }
        }
        std::unique_ptr<Argument> sw = CreateArgument(GetElement().GetChild("b"), locator, 0, Object::DI);
        // release() gives the start value up to the integral; from here on this method no longer
        // owns it.
        auto* integral = new Integral(start.release(), std::move(sw), locator, ref);
        CreateRecalculation(locator);
        return integral;
    }
    return nullptr;
}

void One::CreateRecalculation(ObjectLocator& locator) {
    const uint32_t period = SettingSeconds("filter.integral.recalc-period", 10);
    const uint32_t start = SettingSeconds("filter.integral.recalc-start", 120);
    // The task keeps a plain pointer to the locator, so the locator must outlive the task, which
    // ends at the latest with StopTasks in the destructor.
    ObjectLocator* located = &locator;
    CreateRecalculationTask(
        "Integral Formula task", [this, located] { Recalculate(*located); }, boost::posix_time::seconds(start),
        boost::posix_time::seconds(period));
}

// Clones first and marks afterwards, so the Ingore_init bit never lands on the value the argument
// still holds. The value must not be null.
EventSharedPtrType One::CopyOf(const EventSharedPtrType& value, bool markIgnoreInit) const {
    EventSharedPtrType copy(value->Clone());
    if (markIgnoreInit) {
        copy->GetBits() |= Value::Bitmask::Ingore_init;
    }
    return copy;
}

void One::FirstCalculation(ObjectLocator& locator) {
    LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << " First calculation");
    if (!argument_) {
        LOG4CXX_WARN(GetExpressionLogger(), LogIdentification << " Argument not set. run Configure");
        return;
    }
    argument_->InitializeValue(locator, zeroOnInit);
    // Starts as true so that an argument without a buffer, such as a constant, still passes its
    // value on below.
    bool empty = true;
    if (Database::DataEventBufferInterface* buffer = argument_->GetBuffer()) {
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        if (!zeroOnInit) {
            argument_->TakeFromBuffer();
        }
        empty = buffer->IsEmpty();
    }
    // Events still waiting in the buffer hold this call back; Update delivers them.
    if (argument_->HasValue() && empty) {
        Call(CopyOf(argument_->GetValue(), ignoreInit));
    }
}

void One::Update() {
    if (!IsEnabled()) {
        LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << " Expression not enabled");
        return;
    }
    if (!argument_) {
        LOG4CXX_WARN(GetExpressionLogger(), LogIdentification << " Argument not set. run Configure");
        return;
    }
    Database::DataEventBufferInterface* buffer = argument_->GetBuffer();
    if (buffer == nullptr) {
        LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << " Update. No argument buffer, return.");
        Initialize();
        return;
    }
    while (true) {
        EventSharedPtrType copy;
        {
            // Test, take and clone share one lock, so no other holder of the mutex can change the
            // buffer between them. The break leaves both the lock and the loop.
            std::lock_guard<std::mutex> lock(buffer->GetMutex());
            if (buffer->IsEmpty()) {
                break;
            }
            argument_->TakeFromBuffer();
            copy = CopyOf(argument_->GetValue(), ignoreInit);
        }
        // every event goes on by itself, with the buffer free for its producers
        Call(copy);
    }
    // Reached after every drain, also when the buffer was empty from the start.
    Initialize();
}

// Reads the latest value from the holder in the locator and not from argument_, and feeds it only
// while no event is waiting. The copy is passed on without the Ingore_init mark that Update may
// add.
void One::Recalculate(ObjectLocator& locator) {
    if (!IsEnabled()) {
        LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << " Expression not enabled");
        return;
    }
    if (!argument_) {
        LOG4CXX_WARN(GetExpressionLogger(), LogIdentification << " Argument not set. run Configure");
        return;
    }
    Database::DataEventBufferInterface* buffer = argument_->GetBuffer();
    if (buffer == nullptr) {
        Initialize();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        if (!buffer->IsEmpty()) {
            return;  // the update task passes them on
        }
    }
    EventSharedPtrType copy;
    try {
        using Holder = boost::shared_ptr<Value::EventInterface>;
        auto* holder = dynamic_cast<TemplateId<Holder>*>(locator.Get(argument_->GetValueId()));
        if (holder == nullptr || holder->Get() == nullptr) {
            throw IdNotFound(argument_->GetValueId());
        }
        const Holder current = Gateway::Database::LoadHolder(holder->Get());
        if (!current) {
            return;  // nothing to feed yet
        }
        copy.reset(current->Clone());
    } catch (const IdNotFound&) {
        LOG4CXX_ERROR(GetExpressionLogger(), LogIdentification << "Forced Update Recalc no value found");
        return;
    }
    using Value::Bitmask;
    // One of these bits is enough to keep the value out of the integral for this period; the next
    // run looks at the holder again.
    const uint32_t blocking =
        Bitmask::Invalid | Bitmask::NotTopical | Bitmask::Overflow | Bitmask::Cache | Bitmask::Setup;
    if ((static_cast<uint32_t>(copy->GetBits()) & blocking) == 0) {
        Call(copy);
    }
}

void One::PrintOn(std::ostream& os) const {
    Base::PrintOn(os);
    os << "Expression::One\n";
    // Before Configure the output ends after the class line.
    if (!argument_) {
        LOG4CXX_WARN(GetExpressionLogger(), LogIdentification << " Argument not set. run Configure");
        return;
    }
    os << "Arg " << 1 << " IsBuffer: " << (argument_->IsBuffer() ? 1 : 0) << "\n";
    os << "Arg " << 1 << " IsConstant: " << (argument_->IsConstant() ? 1 : 0) << "\n";
    os << "Arg " << 1 << " LogIdentification: " << argument_->GetLogIdentification() << "\n";
}

}  // namespace Gateway::Filter::Expression
