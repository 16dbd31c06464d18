#pragma once
// The makers of filter chains and event buffers that the accesses use. The filter and storage
// libraries install theirs at start; until then a registration that needs one fails clearly.
#include "runtime/Logging.h"

#include <functional>
#include <memory>
#include <string>

namespace XmlConfig {
class XMLNodeExt;
}
namespace Gw {
class TaskIo;
}
namespace Gateway::Filter {
class FilterInterface;
}
namespace Gateway::Value {
class LatestValues;
}

namespace Gateway::Database {

class DataEventBufferInterface;

// Builds the chain of a "Filter" element (its "class", then its "Filter" children behind it).
using FilterChainFactory = std::function<std::unique_ptr<Filter::FilterInterface>(
    const XmlConfig::XMLNodeExt& filterElement, const std::string& id, Value::LatestValues& outputs,
    const std::shared_ptr<Gw::TaskIo>& tasks)>;

// What the expression creator is given besides the element.
struct ExpressionContext {
    std::string objectId;
    std::string address;
    std::string comment;
    LoggerPtr logger;
    Filter::FilterInterface* objectFilter = nullptr;
    std::shared_ptr<Gw::TaskIo> tasks;
};

// Builds an expression from an element's "class" and appends the element's chain behind it.
using ExpressionFactory = std::function<std::unique_ptr<Filter::FilterInterface>(
    const XmlConfig::XMLNodeExt& element, const std::string& id, const XmlConfig::XMLNodeExt& objectElement,
    const ExpressionContext& context, Value::LatestValues& outputs)>;

// Builds the event buffer of a "Buffer" element for an object type ("DI", "AI", ...) with the
// two placement switches.
using BufferFactory = std::function<std::unique_ptr<DataEventBufferInterface>(
    const std::string& id, const XmlConfig::XMLNodeExt& bufferElement, const std::string& objectType,
    bool ioaBufferInRam, bool aiCnToMemory)>;

void SetFilterChainFactory(FilterChainFactory factory);
void SetExpressionFactory(ExpressionFactory factory);
void SetBufferFactory(BufferFactory factory);
FilterChainFactory GetFilterChainFactory();
ExpressionFactory GetExpressionFactory();
BufferFactory GetBufferFactory();

}  // namespace Gateway::Database
