// Filters and chains built from their setup elements.
#include "FilterTestSupport.h"

#include "filter/Absolute.h"
#include "filter/Change.h"
#include "filter/Deadband.h"
#include "filter/FilterFactory.h"
#include "filter/Proxy.h"
#include "filter/Scale.h"
#include "runtime/TaskIo.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace {

using namespace lumox::test;
using namespace Gateway::Filter;

// Parses the XML and hands it to the factory, so a factory exception reaches the calling test
// unchanged.
std::unique_ptr<FilterInterface> Build(const std::string& xml) {
    // Created on the first call and then shared by every later one, so the runner outlives each
    // chain returned here.
    static auto runner = std::make_shared<Gw::TaskIo>(1);
    return Helper::CreateFilters(Xml(xml), runner, "chain", nullptr);
}

TEST(FilterFactoryTest, EveryClassOfTheVocabularyIsBuilt) {
    const char* classes[] = {"Change", "Assert", "AddToBuffer", "Deadband", "Fallback", "Ref", "Inversion",
                             "Proxy", "Scale", "Normalize", "Normalization", "Scaling", "OutputController",
                             "ControlResponse", "Square", "Stable", "SquareRoot", "Sine", "Cosine", "Tangent",
                             "Cotangent", "Secant", "Cosecant", "CsvLogger", "UpdateValue", "Transform", "DoNothing"};
    for (const char* name : classes) {
        // The inner check sits inside the no-throw check, so a class that throws is reported by
        // name and the loop still goes on to the next.
        EXPECT_NO_THROW(EXPECT_NE(Build(std::string("<Filter class='") + name + "'/>"), nullptr)) << name;
    }
}

TEST(FilterFactoryTest, SynonymsAndDeadbandKinds) {
    // The temporary chain lives until the end of the statement, so the raw pointer may be cast
    // here but must not be kept.
    EXPECT_NE(dynamic_cast<const Scale*>(Build("<Filter class='Scaling'/>").get()), nullptr);
    EXPECT_NE(dynamic_cast<const Normalize*>(Build("<Filter class='Normalization'/>").get()), nullptr);
    EXPECT_NE(dynamic_cast<const Deadband*>(Build("<Filter class='Deadband'><Type>Legacy</Type></Filter>").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<const Absolute*>(Build("<Filter class='Deadband'><Type>Absolute</Type></Filter>").get()),
              nullptr);
    // Without a Type element the result is the same class as for Type Absolute.
    EXPECT_NE(dynamic_cast<const Absolute*>(Build("<Filter class='Deadband'/>").get()), nullptr);
}

TEST(FilterFactoryTest, UnknownClassesAreRefused) {
    // Class names are case-sensitive: 'scale' is refused although 'Scale' builds. A missing class
    // attribute ends in the same exception.
    for (const char* xml : {"<Filter class='scale'/>", "<Filter/>"}) {
        try {
            Build(xml);
            FAIL() << xml;
        } catch (const UnknownFilterException& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown filter: " + e.GetClassName());
        }
    }
    // The outer class is valid, so this shows that an unknown nested class fails the whole build.
    EXPECT_THROW(Build("<Filter class='Change'><Filter class='Nope'/></Filter>"), UnknownFilterException);
}

TEST(FilterFactoryTest, NestingBuildsTheChainAndAProxyKeepsEveryBranch) {
    auto change = Build("<Filter class='Change'><Filter class='Inversion'/><Filter class='Scale'/></Filter>");
    // ASSERT ends the test on a null cast, before the pointer is dereferenced below.
    ASSERT_NE(dynamic_cast<Change*>(change.get()), nullptr);
    // The filter directly behind Change is the second child, Scale, not the first, Inversion.
    EXPECT_NE(dynamic_cast<Scale*>(change->NextRef().get()), nullptr);
    auto proxy = Build(
        "<Filter class='Proxy'><Filter class='Inversion'/><Filter class='Change'/><Filter class='DoNothing'/></Filter>");
    EXPECT_EQ(dynamic_cast<Proxy*>(proxy.get())->BranchCount(), 3u);
}

TEST(FilterFactoryTest, ExpressionClassesPlugIn) {
    auto runner = std::shared_ptr<Gw::TaskIo>();
    // Must run before the registration below, after which the same name is accepted.
    EXPECT_THROW(Helper::ExpressionClassCreator(Xml("<Formula class='ExpressionOne'/>"), runner, "f", nullptr),
                 UnknownFilterException);
    Helper::RegisterExpressionClass("ExpressionOne", [](const Helper::CreateArguments& a) -> FilterInterface* {
        return new Change(a.name);
    });
    std::unique_ptr<FilterInterface> made(
        Helper::ExpressionClassCreator(Xml("<Formula class='ExpressionOne'/>"), runner, "f", nullptr));
    EXPECT_NE(dynamic_cast<Change*>(made.get()), nullptr);
}

}  // namespace
