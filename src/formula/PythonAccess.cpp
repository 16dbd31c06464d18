/*
 * Builds the Python points from their XML elements and keeps them, their expressions and the
 * connection to the calculation server together. CreateObject registers the parts of a point,
 * hangs its expressions on the head of the point's chain and hands both to objects_. The
 * expressions share functions_, through which they reach Python, and the workers in calls_.
 * CollectObjectIds must run once all points exist and before FirstCalculation, because it sorts
 * the points by the references it finds and disables expressions whose reference cannot be found.
 * The destructor takes everything down in the opposite direction, expressions first.
 */
#include "formula/PythonAccess.h"

#include "database/ObjectSetup.h"
#include "database/ObjectSetupXml.h"
#include "database/ObjectTree.h"
#include "filter/FilterFactory.h"
#include "formula/CalculationOrder.h"
#include "formula/ExpressionRegistration.h"
#include "runtime/ObjectLocator.h"
#include "runtime/TaskIo.h"
#include "runtime/Settings.h"
#include "runtime/TextPattern.h"
#include "xmlconfig/XmlObject.h"

#include <atomic>
#include <stdexcept>

namespace Gateway::Python {

namespace {

// Attributes that are absent come back as null, and building a std::string from null is undefined,
// so they become empty text here.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Group 1 is the id of the point and group 2 the suffix: "DI_p12_value" gives "DI_p12" and
// "_value". HighestReference looks up group 1.
const libcpp::TextPattern& PythonValuePattern() {
    static const libcpp::TextPattern pattern(R"(([A-Z][A-Z]_p\d+)(_value))");
    return pattern;
}

// The running number of the Python expressions made in the program.
std::atomic<uint32_t>& ExpressionSerial() {
    // One counter for the whole process, starting at 0 and not reset when an access goes away.
    // Being atomic, it gives two accesses that create expressions at the same time different
    // numbers.
    static std::atomic<uint32_t> serial{0};
    return serial;
}

LoggerPtr AccessLogger() { return log4cxx::Logger::getLogger("Gw.PythonAccess"); }

// The workers of the Python calls: two for the calls on the server of the functions that never
// timed out, and one for each call a function on a server of its own may have under way (each
// holds its worker for up to the exchange time limit), so that those never take the last ones.
const unsigned kCallWorkers = 2 + static_cast<unsigned>(PythonCalc::PythonServerOptions{}.ownServerCalls);

}  // namespace

// Fields whose key is not set keep the default of PythonServerOptions, except the executable and
// the run directory, which get their defaults here. A value of the wrong type throws, which the
// constructor of PythonAccess catches.
PythonCalc::PythonServerOptions ServerOptionsFromSettings(const std::filesystem::path& modulePath) {
    const System::Settings& settings = System::Settings::Instance();
    PythonCalc::PythonServerOptions options;
    options.modulePath = modulePath;
    // a shared server for every call that can be under way
    options.sharedServers = kCallWorkers;
    options.serverExecutable = settings.Has("python.server.path") ? settings.GetPath("python.server.path")
                                                                  : std::filesystem::path("/usr/local/bin/lumoxpythonserver");
    if (settings.Has("python.run.path")) {
        // The more specific key wins. Without it the directory is "run" below "var.lumox.path",
        // and without that key too it is /var/local/lumox/run.
        options.runDirectory = settings.GetPath("python.run.path");
    } else {
        const std::filesystem::path var =
            settings.Has("var.lumox.path") ? settings.GetPath("var.lumox.path") : std::filesystem::path("/var/local/lumox");
        options.runDirectory = var / "run";
    }
    if (settings.Has("python.server.start-timeout-ms")) {
        options.startTimeout = std::chrono::milliseconds(settings.GetUInt("python.server.start-timeout-ms"));
    }
    if (settings.Has("python.server.timeout-ms")) {
        options.exchangeTimeout = std::chrono::milliseconds(settings.GetUInt("python.server.timeout-ms"));
    }
    return options;
}

PythonAccess::PythonAccess(ObjectLocator* locator, Value::LatestValues& mainValues, Value::LatestValues& outputValues,
                           std::filesystem::path modulePath)
    : Access(locator, mainValues, outputValues), calls_(std::make_shared<Gw::TaskIo>(kCallWorkers)) {
    Formula::RegisterExpressionClasses();  // the filter chains of the points
    const LoggerPtr logger = AccessLogger();
    try {
        server_ = std::make_shared<PythonCalc::PythonServerProcess>(ServerOptionsFromSettings(modulePath), logger);
        // Set before Start, so that the expressions get the server object even when the start
        // fails and can try again through it. If reading the settings threw, server_ and
        // functions_ both stay empty and the expressions are created with an empty pointer.
        functions_ = server_;
        const int status = server_->Start();
        LOG4CXX_INFO(logger, "Using socket path: " << server_->SocketPath().string());
        // A failed start is reported by status, not by an exception, so the object stays in place
        // and only the log differs.
        if (status == PythonCalc::PY_OK) {
            LOG4CXX_INFO(logger, "Python server started successfully.");
            LOG4CXX_INFO(logger, "Python API initialized successfully.");
        } else {
            LOG4CXX_ERROR(logger, "Python server did not start. Status: " << status
                                                                         << "; a new start is tried with the next calculation");
        }
    } catch (const std::exception& e) {
        // a setting of the wrong type: the program goes on without Python calculations
        LOG4CXX_ERROR(logger, "Python server not started: " << e.what());
    }
}

// server_ stays empty here, so GetServer returns an empty pointer and the destructor does not stop
// the functions passed in; their owner has to do that.
PythonAccess::PythonAccess(ObjectLocator* locator, Value::LatestValues& mainValues, Value::LatestValues& outputValues,
                           std::shared_ptr<PythonCalc::PythonFunctions> functions)
    : Access(locator, mainValues, outputValues), functions_(std::move(functions)),
      calls_(std::make_shared<Gw::TaskIo>(kCallWorkers)) {
    Formula::RegisterExpressionClasses();
}

PythonAccess::~PythonAccess() {
    // the expressions first: their tasks stop before the objects and chains they feed go away
    for (const auto& entry : expressions_) {
        // The locator was given plain pointers in CreateObject, so the names have to go before
        // clear() destroys the expressions. The cast yields the same base class pointer that was
        // registered.
        ObjectLocator::RemoveIfNames(entry.first, static_cast<const Filter::FilterInterface*>(entry.second.get()));
    }
    expressions_.clear();
    objects_.Clear();
    // Comes after the expressions are gone, so none of them can ask a stopped server for a
    // calculation.
    if (server_) server_->Stop();
    calls_.reset();
}

void PythonAccess::RegisterObjects(const XmlConfig::XMLNodeExt& node, const LoggerPtr& setupLogger,
                                   const boost::local_time::time_zone_ptr& timeZone,
                                   const std::shared_ptr<Gw::TaskIo>& tasks, std::vector<Database::DbObject*>& all) {
    // The setup logger fills both logger parameters; CreateObjects ignores the second.
    CreateObjects(node, setupLogger, setupLogger, timeZone, tasks, all);
}

void PythonAccess::CreateObjects(const XmlConfig::XMLNodeExt& functions, const LoggerPtr& objectLogger,
                                 const LoggerPtr&, const boost::local_time::time_zone_ptr& timeZone,
                                 const std::shared_ptr<Gw::TaskIo>& tasks, std::vector<Database::DbObject*>& all) {
    int index = 0;
    // GetChild moves index past the child it returns, so the same call yields the next one, and an
    // empty node ends the loop.
    for (XmlConfig::XMLNodeExt function = functions.GetChild("PyFunction", &index); !function.isEmpty();
         function = functions.GetChild("PyFunction", &index)) {
        CreateObject(function, objectLogger, timeZone, tasks, all);
    }
}

// The order of steps matters: the id is checked before anything is registered, the chain must
// exist before the expressions that deliver into its head, and objects_ receives the point last,
// with its complete list of expressions.
void PythonAccess::CreateObject(const XmlConfig::XMLNodeExt& element, const LoggerPtr& objectLogger,
                                const boost::local_time::time_zone_ptr& timeZone,
                                const std::shared_ptr<Gw::TaskIo>& tasks, std::vector<Database::DbObject*>& all) {
    const std::string id = Database::Trimmed(element.GetRequiredAttribute("id"));
    if (!objects_.IsNew(id, GetLogger(), "Python point")) {
        return;
    }
    const Objects::Parts parts = Objects::RegisterParts(*this, element, objectLogger, tasks);
    Filter::FilterInterface* head = parts.chain;

    const XmlConfig::XmlObject object(element);
    const std::string comment = Database::PrintableText(Text(element.GetAttribute("comment")));
    const std::string subType = object.GetSubTypeText();
    std::vector<Filter::FilterInterface*> expressions;
    const int children = element.nChildNode();
    for (int position = 0; position < children; ++position) {
        XmlConfig::XMLNodeExt child = element.getChildNode(position);
        if (Text(child.getName()) != "Expression") {
            continue;
        }
        // Replaces whatever class the setup gives, so each "Expression" child of a Python point is
        // set up as PyAny.
        child.SetAttribute("class", "PyAny");
        // The number is the position among all child nodes, not among the expressions. With the
        // children "Filter", "Expression", "Expression" the ids end in "_expr_2" and "_expr_3", so
        // adding another element in front changes them.
        const std::string expressionId = id + "_expr_" + std::to_string(position + 1);
        auto expression = std::make_unique<Filter::Expression::PyAny>(
            child, calls_, id, "", comment, GetLogger(), head, subType, ExpressionSerial().fetch_add(1), functions_);
        // Taken before the unique_ptr is moved into expressions_, which owns the expression from
        // then on. The locator, the filter chain and the list for objects_ work with this plain
        // pointer.
        Filter::Expression::PyAny* raw = expression.get();
        ObjectLocator::Add(new TemplateId<Filter::FilterInterface>(expressionId, raw), expressionId);
        expressions_[expressionId] = std::move(expression);
        Filter::Helper::CreateFilterChain(*raw, child, tasks, expressionId, &GetOutputsLatestValues());
        expressions.push_back(raw);
    }

    objects_.Add(*this, element, objectLogger, parts, timeZone, std::move(expressions), all);
}

// Returns the largest old id among the Python points that the object's enabled expressions read,
// or 0 when they read none. Arguments that lead to old ids 12 and 40 give 40, which places the
// object after both. It also has a side effect: an expression with an unknown reference is
// disabled.
unsigned PythonAccess::HighestReference(Database::DbObject& object) {
    unsigned highest = 0;
    for (Filter::FilterInterface* filter : Objects::ExpressionsOf(object)) {
        auto* expression = dynamic_cast<Filter::Expression::Base*>(filter);
        if (expression == nullptr || expression->IsDisabled()) {
            continue;
        }
        const XmlConfig::XMLNodeExt& element = expression->GetElement();
        int index = 0;
        for (XmlConfig::XMLNodeExt argument = element.GetChild("a", &index); !argument.isEmpty();
             argument = element.GetChild("a", &index)) {
            const std::string value = Text(argument.GetAttribute("value"));
            // An empty value ends the arguments of this expression; later "a" elements are not
            // looked at.
            if (value.empty()) {
                break;
            }
            std::vector<std::string> match;
            // Constants and other arguments that do not name a Python point have no influence on
            // the order.
            if (!PythonValuePattern().Matches(value, match)) {
                continue;
            }
            try {
                highest = std::max(highest, Objects::Locate(match[1])->GetOldId());
            } catch (const IdNotFound& e) {
                // names a Python point that does not exist: this expression cannot run
                expression->Disable("reads a missing Python point " + value + ", " + e.what());
                // The remaining arguments no longer matter, but references found earlier in this
                // expression still count in highest.
                break;
            }
        }
    }
    return highest;
}

// Call it only after all points are created: a reference to a point not yet registered looks like
// a missing one and disables the expression that reads it.
void PythonAccess::CollectObjectIds() {
    Formula::OrderByReferences(objects_.Order(), [this](Database::DbObject& object) { return HighestReference(object); });
}

void PythonAccess::FirstCalculation() {
    LOG4CXX_INFO(GetLogger(), "FirstCalculation");
    objects_.FirstCalculation(*GetObjectLocator());
}

bool PythonAccess::IsInitialized() const { return objects_.IsInitialized(); }

std::vector<Database::DbObject*> PythonAccess::GetObjects() const { return objects_.Objects(); }

void PythonAccess::VisitFilterHeads(
    const std::function<void(const std::string&, Filter::FilterInterface*)>& visit) const {
    // The objects' chains first: an expression of the same id does not replace one.
    std::map<std::string, Filter::FilterInterface*> heads;
    // The qualified name runs the walk of the base class; without it this override would call
    // itself. The heads are only collected here, and emplace keeps the first entry of an id.
    Access::VisitFilterHeads([&](const std::string& id, Filter::FilterInterface* head) { heads.emplace(id, head); });
    for (const auto& entry : expressions_) {
        heads.emplace(entry.first, entry.second.get());
    }
    // The visitor runs after the merge, so it sees each id once and in the sorted order of the
    // map.
    for (const auto& [id, head] : heads) {
        visit(id, head);
    }
}

boost::property_tree::ptree PythonAccess::ObjectsToPtree() const { return objects_.ToPtree(); }

}  // namespace Gateway::Python
