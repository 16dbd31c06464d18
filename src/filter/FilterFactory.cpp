/*
 * Turns the class attribute of configuration elements into filter objects and links them into
 * chains. Ordinary filters come from a fixed vocabulary, expression filters from two tables filled
 * at run time through the Register functions, which have to run before an expression of that class
 * is created. CreateFilters and CreateExpressionFilters each make a head and then let
 * CreateFilterChain append the nested Filter elements, which are looked up in the fixed vocabulary
 * alone. An expression class can therefore head a chain but not be named further down in it. A
 * class text that is not found ends in UnknownFilterException.
 */
#include "filter/FilterFactory.h"

#include "filter/Absolute.h"
#include "filter/AddToBuffer.h"
#include "filter/Assert.h"
#include "filter/Change.h"
#include "filter/ControlResponse.h"
#include "filter/CsvLogger.h"
#include "filter/Deadband.h"
#include "filter/Inversion.h"
#include "filter/Mathematical.h"
#include "filter/OutputController.h"
#include "filter/VhpReady.h"
#include "filter/Proxy.h"
#include "filter/Reference.h"
#include "filter/Scale.h"
#include "filter/Stable.h"
#include "filter/Transform.h"
#include "filter/UpdateLatest.h"

#include "database/ObjectSetup.h"
#include "xmlconfig/Convert.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace Gateway::Filter::Helper {

namespace {

using Args = CreateArguments;

// The three templates fit differing constructors to one creator signature. Plain hands nothing
// over, so neither the element nor the chain name reaches such a filter. Each returns a new object
// that the caller has to own.
template <class F>
FilterInterface* Plain(const Args&) { return new F(); }
template <class F>
FilterInterface* Named(const Args& a) { return new F(a.name); }
template <class F>
FilterInterface* WithElement(const Args& a) { return new F(a.element, a.name); }

// One class text covers two filters: only a Type child reading exactly "Legacy" gives Deadband,
// while a missing Type, a null text or any other spelling gives Absolute.
FilterInterface* MakeDeadband(const Args& a) {
    XmlConfig::XMLNodeExt type = a.element.GetChild("Type");
    const char* text = type.isEmpty() ? nullptr : type.GetText();
    if (text != nullptr && std::string(text) == "Legacy") {
        return new Deadband(a.element, a.name);
    }
    return new Absolute(a.element, a.name);
}

// The vocabulary, in the order the class texts are compared.
const std::vector<std::pair<const char*, ClassCreator>>& Vocabulary() {
    // Built once, on the first call. The first equal text wins, and Scale/Scaling and
    // Normalize/Normalization are pairs of texts for the same filter. The keys are plain pointers,
    // so a new entry needs a text that lives as long as the table, such as a literal.
    static const std::vector<std::pair<const char*, ClassCreator>> table = {
        {"Change", Named<Change>},
        {"Assert", WithElement<Assert>},
        {"AddToBuffer", WithElement<AddToBuffer>},
        {"Deadband", MakeDeadband},
        {"Fallback", [](const Args& a) -> FilterInterface* { return new Fallback(a.element); }},
        {"Ref", WithElement<Reference>},
        {"Inversion", Named<Inversion>},
        {"Proxy", [](const Args& a) -> FilterInterface* { return new Proxy(a.name); }},
        {"Scale", WithElement<Scale>},
        {"Normalize", WithElement<Normalize>},
        {"Normalization", WithElement<Normalize>},
        {"Scaling", WithElement<Scale>},
        {"OutputController",
         [](const Args& a) -> FilterInterface* { return new OutputController(a.element, a.runner, a.name); }},
        {"ControlResponse", Named<ControlResponse>},
        {"Square", Plain<Square>},
        {"Stable", [](const Args& a) -> FilterInterface* { return new Stable(a.element, a.runner, a.name); }},
        {"SquareRoot", Plain<SquareRoot>},
        {"Sine", Plain<Sine>},
        {"Cosine", Plain<Cosine>},
        {"Tangent", Plain<Tangent>},
        {"Cotangent", Plain<Cotangent>},
        {"Secant", Plain<Secant>},
        {"Cosecant", Plain<Cosecant>},
        {"CsvLogger", [](const Args& a) -> FilterInterface* { return new CsvLogger(a.element, a.name); }},
        {"UpdateValue",
         [](const Args& a) -> FilterInterface* { return new UpdateLatest(a.element, a.name, a.store); }},
        {"Transform", [](const Args& a) -> FilterInterface* { return new Transform(a.element); }},
        {"VhpReady", [](const Args& a) -> FilterInterface* { return new VhpReady(a.element, a.runner); }},
        {"DoNothing", Plain<DoNothing>},
    };
    return table;
}

// One mutex guards both registration tables. Like them it is a function-local static, made on
// first use, so registering works even while other static objects are still being initialised.
std::mutex& ExpressionMutex() {
    static std::mutex mutex;
    return mutex;
}
std::map<std::string, ClassCreator>& Expressions() {
    static std::map<std::string, ClassCreator> table;
    return table;
}

std::map<std::string, ExpressionMaker>& ExpressionMakers() {
    static std::map<std::string, ExpressionMaker> table;
    return table;
}

// Numbers the expressions across the whole process, starting at 0; being atomic, it needs no lock
// when several threads create expressions.
std::atomic<uint32_t>& ExpressionSequence() {
    static std::atomic<uint32_t> sequence{0};
    return sequence;
}

// The formula object's address text: its Address number, or (infoNr << 8) | fnCode when that
// is 0, or the Address text; "" when it has none.
std::string ExpressionAddress(const XmlConfig::XmlObject& object, const LoggerPtr& logger, const std::string& id,
                              const std::string& comment) {
    try {
        const XmlConfig::XMLNodeExt address = object.GetNode().GetChild("Address");
        const char* text = address.isEmpty() ? "" : address.GetText();
        // The number only decides whether the text is usable: strtoul reads leading digits, so
        // "12/3" gives 12 and the whole text is used, while "0" or a text without leading digits
        // gives 0 and leads to the code below.
        const unsigned long number = std::strtoul(text, nullptr, 10);
        if (number == 0) {
            // infoNr 5 with fnCode 3 gives 5 * 256 + 3, the text "1283". fnCode has to stay below
            // 256, or it would run into the bits of infoNr.
            const uint32_t code = (static_cast<uint32_t>(object.GetInfoNr()) << 8) | object.GetFnCode();
            return std::to_string(code);
        }
        return XmlConfig::ToString(text);
    } catch (const std::exception&) {
        // Reached when reading the node or its numbers threw. The Address text is then tried by
        // itself, and if that fails too the expression is still created, with an empty address and
        // a trace line as the only sign.
        try {
            return XmlConfig::ToString(
                XmlConfig::GetRequiredChild(object.GetNode(), "Address").GetRequiredText());
        } catch (const std::exception& e) {
            if (logger && logger->isTraceEnabled()) {
                LOG4CXX_TRACE(logger, "Expression create argument interface msg: " << e.what() << " id: " << id
                                                                                    << " co: " << comment);
            }
            return "";
        }
    }
}

// A missing element or attribute becomes an empty class name, because constructing a std::string
// from a null pointer is undefined.
std::string ClassOf(const XmlConfig::XMLNodeExt& element) {
    const char* text = element.isEmpty() ? nullptr : element.GetAttribute("class");
    return text != nullptr ? text : "";
}

}  // namespace

FilterInterface* FilterCreator(const XmlConfig::XMLNodeExt& element, const std::shared_ptr<Gw::TaskIo>& runner,
                               const std::string& name, Value::LatestValues* store) {
    const std::string className = ClassOf(element);
    const Args args{element, runner, name, store};
    // The comparison is exact, including upper and lower case.
    for (const auto& [text, create] : Vocabulary()) {
        if (className == text) {
            return create(args);
        }
    }
    throw UnknownFilterException(className);
}

// The chain follows the nesting: a Scale element holding a Change that holds a CsvLogger gives
// Scale, Change, CsvLogger. FilterBase::AddNext keeps a single link, so with two Filter children
// side by side the later one replaces the earlier together with everything behind it.
void CreateFilterChain(FilterInterface& filter, const XmlConfig::XMLNodeExt& element,
                       const std::shared_ptr<Gw::TaskIo>& runner, const std::string& name,
                       Value::LatestValues* store) {
    int index = 0;
    for (XmlConfig::XMLNodeExt child = element.GetChild("Filter", &index); !child.isEmpty();
         child = element.GetChild("Filter", &index)) {
        std::unique_ptr<FilterInterface> next(FilterCreator(child, runner, name, store));
        // Taken before the move: ownership goes to the previous link, but the object stays where
        // it is, and the recursion appends to it.
        FilterInterface& added = *next;
        filter.AddNext(std::move(next));
        CreateFilterChain(added, child, runner, name, store);
    }
}

std::unique_ptr<FilterInterface> CreateFilters(const XmlConfig::XMLNodeExt& element,
                                               const std::shared_ptr<Gw::TaskIo>& runner, const std::string& name,
                                               Value::LatestValues* store) {
    // Owned from the start, so when a nested element throws, the head and the links already
    // attached are destroyed with it.
    std::unique_ptr<FilterInterface> head(FilterCreator(element, runner, name, store));
    CreateFilterChain(*head, element, runner, name, store);
    return head;
}

// Registering a class name again replaces the earlier creator; filters already made are not
// affected.
void RegisterExpressionClass(const std::string& className, ClassCreator creator) {
    std::lock_guard<std::mutex> lock(ExpressionMutex());
    Expressions()[className] = std::move(creator);
}

FilterInterface* ExpressionClassCreator(const XmlConfig::XMLNodeExt& element,
                                        const std::shared_ptr<Gw::TaskIo>& runner, const std::string& name,
                                        Value::LatestValues* store) {
    const std::string className = ClassOf(element);
    ClassCreator create;
    {
        std::lock_guard<std::mutex> lock(ExpressionMutex());
        auto found = Expressions().find(className);
        if (found == Expressions().end()) {
            throw UnknownFilterException(className);
        }
        // Copied so that the creator runs after the lock is released. A creator may then register
        // or create further expressions without blocking on this non-recursive mutex, and a
        // replacement made meanwhile does not touch the running copy.
        create = found->second;
    }
    return create(CreateArguments{element, runner, name, store});
}

// Makers are kept apart from the creators above: a class registered in one table is unknown to the
// other.
void RegisterExpressionMaker(const std::string& className, ExpressionMaker maker) {
    std::lock_guard<std::mutex> lock(ExpressionMutex());
    ExpressionMakers()[className] = std::move(maker);
}

FilterInterface* ExpressionCreator(const XmlConfig::XMLNodeExt& element, const std::shared_ptr<Gw::TaskIo>& runner,
                                   const XmlConfig::XmlObject& object, const LoggerPtr& logger,
                                   FilterInterface* objectFilter) {
    const std::string className = ClassOf(element);
    const std::string id = object.GetId();
    const std::string comment = Database::PrintableText(object.GetComment());
    const std::string address = ExpressionAddress(object, logger, id, comment);
    // Only these two classes are given the object's sub type text; for the others it is not even
    // requested and the argument stays empty.
    const bool withSubType = className == "ExpressionTwoIf" || className == "ExpressionMany";
    ExpressionMaker make;
    {
        std::lock_guard<std::mutex> lock(ExpressionMutex());
        auto found = ExpressionMakers().find(className);
        if (found == ExpressionMakers().end()) {
            throw UnknownFilterException(className);
        }
        make = found->second;
    }
    // The sequence number is drawn after the maker has been found, so an unknown class uses none
    // up; a maker that throws does.
    const ExpressionArguments arguments{element, runner, id, address, comment,
                                        withSubType ? object.GetSubTypeText() : std::string(),
                                        logger, objectFilter, ExpressionSequence().fetch_add(1)};
    return make(arguments);
}

std::unique_ptr<FilterInterface> CreateExpressionFilters(const XmlConfig::XMLNodeExt& element,
                                                         const std::shared_ptr<Gw::TaskIo>& runner,
                                                         const std::string& name, Value::LatestValues* store,
                                                         const XmlConfig::XmlObject& object, const LoggerPtr& logger,
                                                         FilterInterface* objectFilter) {
    // The head takes its id, address and comment from the object; name and store reach only the
    // links appended behind it.
    std::unique_ptr<FilterInterface> head(ExpressionCreator(element, runner, object, logger, objectFilter));
    CreateFilterChain(*head, element, runner, name, store);
    return head;
}

}  // namespace Gateway::Filter::Helper
