#pragma once
// Plugs the formula expressions into the filter factory ("ExpressionOne", "ExpressionTwo",
// "ExpressionTwoIf", "ExpressionMany") and installs the expression factory that the database
// accesses use for formula objects, and the filter chain factory when none is installed yet.
// Safe to call more than once; the formula access calls it.
namespace Gateway::Formula {

void RegisterExpressionClasses();

}  // namespace Gateway::Formula
