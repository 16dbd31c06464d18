/*
 * Connects the expression classes to the factories through callbacks, so the database code can
 * create formula expressions without knowing their types. A class name selects a maker, which
 * unpacks the ExpressionArguments into a constructor call. The lambdas capture nothing, so they
 * stay valid after the function returns.
 */
#include "formula/ExpressionRegistration.h"

#include "database/AccessFactories.h"
#include "filter/FilterFactory.h"
#include "formula/ExpressionMany.h"
#include "formula/ExpressionOne.h"
#include "formula/ExpressionTwo.h"

namespace Gateway::Formula {

void RegisterExpressionClasses() {
    using Filter::Helper::ExpressionArguments;
    using Filter::FilterInterface;
    namespace E = Filter::Expression;
    Filter::Helper::RegisterExpressionMaker("ExpressionOne", [](const ExpressionArguments& a) -> FilterInterface* {
        return new E::One(a.element, a.runner, a.objectId, a.address, a.comment, a.logger, a.objectFilter, a.index);
    });
    Filter::Helper::RegisterExpressionMaker("ExpressionTwo", [](const ExpressionArguments& a) -> FilterInterface* {
        return new E::Two(a.element, a.runner, a.objectId, a.address, a.comment, a.logger, a.objectFilter, a.index);
    });
    // Despite its name this class is built as ManyIf, not Two, and therefore needs the sub-type,
    // which One and Two do not take.
    Filter::Helper::RegisterExpressionMaker("ExpressionTwoIf", [](const ExpressionArguments& a) -> FilterInterface* {
        return new E::ManyIf(a.element, a.runner, a.objectId, a.address, a.comment, a.logger, a.objectFilter,
                             a.subType, a.index);
    });
    Filter::Helper::RegisterExpressionMaker("ExpressionMany", [](const ExpressionArguments& a) -> FilterInterface* {
        return new E::Many(a.element, a.runner, a.objectId, a.address, a.comment, a.logger, a.objectFilter,
                           a.subType, a.index);
    });
    // The test keeps a chain factory that is already installed in force. The expression factory
    // below has no such test and is set again on every call.
    if (!Database::GetFilterChainFactory()) {
        // the chains of the formula objects themselves, when nobody installed a maker yet
        Database::SetFilterChainFactory([](const XmlConfig::XMLNodeExt& element, const std::string& id,
                                           Value::LatestValues& outputs, const std::shared_ptr<Gw::TaskIo>& tasks) {
            return Filter::Helper::CreateFilters(element, tasks, id, &outputs);
        });
    }
    // Receives the object's element besides the expression's own, and the object's filter through
    // the context. The outputs go on by address, so the filters work with the caller's
    // LatestValues and not with a copy.
    Database::SetExpressionFactory([](const XmlConfig::XMLNodeExt& element, const std::string& id,
                                      const XmlConfig::XMLNodeExt& objectElement,
                                      const Database::ExpressionContext& context, Value::LatestValues& outputs) {
        return Filter::Helper::CreateExpressionFilters(element, context.tasks, id, &outputs,
                                                       XmlConfig::XmlObject(objectElement), context.logger,
                                                       context.objectFilter);
    });
}

}  // namespace Gateway::Formula
