#pragma once
// Builds filters and filter chains from their setup elements.
#include "filter/FilterBase.h"
#include "xmlconfig/XMLNodeExt.h"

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

}  // namespace Gateway::Filter::Helper
