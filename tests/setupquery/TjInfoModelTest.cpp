/*
 * Builds a search model from setup XML and follows it through its three steps: Grep finds ids,
 * Expand turns ids into related terms, and Render joins terms into one regular expression. The
 * entry order is set by the model and differs from the document order, and the first test relies
 * on it when it indexes entries. The last test runs rendered expressions in node, because escaping
 * that looks right in C++ still has to work in JavaScript.
 */
#include "xmlconfig/TjInfoModel.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

namespace {

// The elements refer to each other on purpose: the formula reaches AI_5 through its MxValue, and
// AO_9, DO_3 and DI_10 through its expression. DI_10 is also defined twice.
const char* kSetup = R"XML(<Setup><Device>
  <Objects>
    <Object id="DI_10" comment="Pump (main)"><Address>7</Address><Buffer id="B_pump"/></Object>
    <Object id="AI_5" comment="Größe"><MxValue id="AI_5_value"/></Object>
    <Formula id="AI_F1" comment="sum">
      <MxValue ref="AI_5_value"/>
      <Expression class="ExpressionTwo"><a value="AI_5_value" buffer="DI_10"/><b value="X"/>
        <Filter class="Ref" ref="AO_9"/>
        <Filter class="AddToBuffer"><Target ref="DO_3"/></Filter>
      </Expression>
      <Filter class="Scale"><Filter class="AddToBuffer"><Target ref="AI_7"/></Filter></Filter>
    </Formula>
  </Objects>
  <Channel><Device><Objects>
    <Object id="DO_3" comment="Breaker close"><Buffer ref="B_pump"/></Object>
    <Object id="DI_10" comment="duplicate id"/>
  </Objects></Device></Channel>
</Device></Setup>)XML";

TEST(TjInfoModel, BuildGrepExpand) {
    TjInfoModel model(kSetup);
    // Six objects and formulas carry an id, but DI_10 occurs twice and counts once, which leaves
    // five.
    ASSERT_EQ(5u, model.Entries().size());
    EXPECT_EQ("DO_3", model.Entries()[0].id);  // channel objects first
    // Comments are matched without regard to letter case, whereas the fallback to the id below is
    // exact.
    EXPECT_EQ((std::vector<std::string>{"DO_3"}), model.Grep("BREAKER"));
    EXPECT_EQ((std::vector<std::string>{"AI_F1"}), model.Grep("AI_F1"));  // no comment matches: exact id
    EXPECT_TRUE(model.Grep("ai_f1").empty());
    EXPECT_EQ(5u, model.Grep("").size());
    const auto& f = model.Entries()[4];
    // The target nested in the Scale filter belongs to the formula. The one inside Expression is
    // kept with that expression, so DO_3 is absent here.
    EXPECT_EQ((std::vector<std::string>{"AI_7"}), f.bufferRefs);
    ASSERT_EQ(1u, f.expressions.size());
    EXPECT_EQ("AO_9", f.expressions[0].refFilterRef);
    EXPECT_EQ((std::vector<std::string>{"DO_3"}), f.expressions[0].addToBufferRefs);

    auto terms = model.Expand({"AI_F1"});
    // The formula's id and comment come first, then its direct references AI_5_value and AI_7.
    // AI_5 follows with its comment because it owns AI_5_value, and the expression's references
    // close the list as bare ids. AI_5_value is referenced twice but listed once.
    EXPECT_EQ((std::vector<std::string>{"AI_F1", "sum", "AI_5_value", "AI_7", "AI_5", "Größe", "AO_9", "DO_3", "DI_10"}),
              terms);
    // An id such as DI_99 is kept although the setup does not define it, while a plain word is
    // dropped.
    EXPECT_EQ((std::vector<std::string>{"DI_99"}), model.Expand({"DI_99"}));
    EXPECT_TRUE(model.Expand({"nothing"}).empty());
    EXPECT_TRUE(TjInfoModel("<?xml version='1.0'?><Setup><Device/></Setup>").Entries().empty());
}

TEST(TjInfoModel, RenderEscapesAsciiAndKeepsOtherBytes) {
    EXPECT_EQ("AI_1|Pump \\(main\\)|DI\\-3", TjInfoModel::Render({"AI_1", "Pump (main)", "DI-3"}));
    // The slash stays bare, which is fine for an expression passed to RegExp as a string.
    EXPECT_EQ("a/b", TjInfoModel::Render({"a/b"}));
    // The bytes of a UTF-8 character must stay together; a backslash between them would break the
    // character.
    EXPECT_EQ("Größe", TjInfoModel::Render({"Größe"}));
    EXPECT_EQ("", TjInfoModel::Render({}));
    // An empty term is not skipped and leaves an empty alternative in front of the bar.
    EXPECT_EQ("|x", TjInfoModel::Render({"", "x"}));
}

// The rendered expressions compile in the web page's engine and match the right texts.
TEST(TjInfoModel, RenderedExpressionsWorkInJavaScript) {
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
    lumox::test::TempDir tmp;
    struct Case {
        std::vector<std::string> terms;
        // The noMatch texts catch missing escapes: unescaped, a.b*c would match "axbbc".
        std::vector<std::string> match, noMatch;
    } cases[] = {
        {{"AI_1", "Pump (main)", "DI-3"}, {"x AI_1 y", "Pump (main)", "DI-3"}, {"Pump main", "DI3", "AI-1"}},
        {{"äö"}, {"äö"}, {"abc", "ä", ""}},
        {{"a.b*c"}, {"a.b*c"}, {"axbbc"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string regex = TjInfoModel::Render(c.terms);
        // Texts travel as hex to keep the shell quoting simple.
        std::string script = "const re = new RegExp(Buffer.from(process.argv[2],'hex').toString('utf8'));\n"
                 "const yes = JSON.parse(process.argv[3]).map(h=>Buffer.from(h,'hex').toString('utf8'));\n"
                 "const no = JSON.parse(process.argv[4]).map(h=>Buffer.from(h,'hex').toString('utf8'));\n"
                 "process.exit(yes.every(t=>re.test(t)) && !no.some(t=>re.test(t)) ? 0 : 3);\n";
        auto hex = [](const std::string& s) {
            static const char d[] = "0123456789abcdef";
            std::string h;
            // The unsigned type matters: a negative char from a UTF-8 byte would give an index
            // outside the digit table.
            for (unsigned char ch : s) {
                h += d[ch >> 4];
                h += d[ch & 15];
            }
            return h;
        };
        // Builds a JSON array of hex strings: "ä" and "" become ["c3a4",""].
        auto list = [&](const std::vector<std::string>& v) {
            std::string j = "[";
            for (size_t i = 0; i < v.size(); ++i) j += (i ? ",\"" : "\"") + hex(v[i]) + "\"";
            return j + "]";
        };
        auto file = tmp.Write("check" + std::to_string(n++) + ".js", script);
        // Single quotes keep the JSON's double quotes from the shell. Node puts itself and the
        // script in argv[0] and argv[1], so the expression arrives as argv[2].
        std::string cmd = "node " + file.string() + " " + hex(regex) + " '" + list(c.match) + "' '" + list(c.noMatch) + "'";
        // The script exits with 3 on a wrong match, whereas node ends with 1 when RegExp rejects
        // the expression, so the code tells the two apart.
        EXPECT_EQ(0, WEXITSTATUS(std::system(cmd.c_str()))) << regex;
    }
}

}  // namespace
