#pragma once
// Builds filters and filter chains from their setup elements.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"
#include "xmlconfig/XmlObject.h"

#include <cstdint>

#include <functional>
#include <memory>
#include <string>

namespace Gw {
class TaskIo;
}
namespace Gateway::Value {
class LatestValues;
}

namespace Gateway::Filter::Helper {

// A new filter (owned by the caller) for the element's "class"; UnknownFilterException for a
// class text it does not know.
FilterInterface* FilterCreator(const XmlConfig::XMLNodeExt& element, const std::shared_ptr<Gw::TaskIo>& runner,
                               const std::string& name, Value::LatestValues* store);

// Builds the filters of the element's Filter children behind the filter.
void CreateFilterChain(FilterInterface& filter, const XmlConfig::XMLNodeExt& element,
                       const std::shared_ptr<Gw::TaskIo>& runner, const std::string& name,
                       Value::LatestValues* store);

// The filter made from the element, followed by its nested children.
std::unique_ptr<FilterInterface> CreateFilters(const XmlConfig::XMLNodeExt& element,
                                               const std::shared_ptr<Gw::TaskIo>& runner, const std::string& name,
                                               Value::LatestValues* store);

// The arguments of a filter class made outside this library (the formula expressions).
struct CreateArguments {
    const XmlConfig::XMLNodeExt& element;
    const std::shared_ptr<Gw::TaskIo>& runner;
    const std::string& name;
    Value::LatestValues* store;
};
using ClassCreator = std::function<FilterInterface*(const CreateArguments&)>;

// Adds a class text to the vocabulary of expression classes (a text already there is replaced).
void RegisterExpressionClass(const std::string& className, ClassCreator creator);
// The expression for the element's "class"; UnknownFilterException when none is registered.
FilterInterface* ExpressionClassCreator(const XmlConfig::XMLNodeExt& element,
                                        const std::shared_ptr<Gw::TaskIo>& runner, const std::string& name,
                                        Value::LatestValues* store);

// The formula expressions. Their classes live in the formula library, which registers a maker
// for each class text ("ExpressionOne", "ExpressionTwo", "ExpressionTwoIf", "ExpressionMany").
struct ExpressionArguments {
    const XmlConfig::XMLNodeExt& element;
    const std::shared_ptr<Gw::TaskIo>& runner;
    std::string objectId;     // the formula object's "id"
    std::string address;      // its address text ("" without one)
    std::string comment;      // its "comment", non-printable characters as '*'
    std::string subType;      // its SubType text, "missing" without one
    LoggerPtr logger;         // the access's logger
    FilterInterface* objectFilter;  // the formula object's own chain head, not owned
    uint32_t index;           // running number of the expressions made in the program, from 0
};
using ExpressionMaker = std::function<FilterInterface*(const ExpressionArguments&)>;

// Adds (or replaces) the maker of an expression class text.
void RegisterExpressionMaker(const std::string& className, ExpressionMaker maker);
// A new expression (owned by the caller) for the element's "class", made with the formula
// object's identity; UnknownFilterException for a class without a maker; the object's missing
// "id" or "comment" raise the XML reader's AttributeNotFound.
FilterInterface* ExpressionCreator(const XmlConfig::XMLNodeExt& element, const std::shared_ptr<Gw::TaskIo>& runner,
                                   const XmlConfig::XmlObject& object, const LoggerPtr& logger,
                                   FilterInterface* objectFilter);
// The expression of ExpressionCreator with the element's Filter children built behind it.
std::unique_ptr<FilterInterface> CreateExpressionFilters(const XmlConfig::XMLNodeExt& element,
                                                         const std::shared_ptr<Gw::TaskIo>& runner,
                                                         const std::string& name, Value::LatestValues* store,
                                                         const XmlConfig::XmlObject& object, const LoggerPtr& logger,
                                                         FilterInterface* objectFilter);

}  // namespace Gateway::Filter::Helper
