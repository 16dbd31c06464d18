// The tree under the handles: parsing, texts, sharing, moving, copying and writing.
#include "xmlconfig/XMLNodeExt.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>
#include <vector>

using XmlConfig::XMLNodeExt;

// Each row is parsed as one element A and its first text compared. In the "a  b" row the comment
// is cut out of " a " and " b ", whose inner spaces both stay, and just the outer ends are
// trimmed. CDATA is not a text, so that row gives null.
TEST(XmlTree, TextsAreTrimmedAndBlankTextsDropped) {
    struct Case {
        const char* xml;
        const char* text;  // null: no text stored
    } cases[] = {
        {"<A/>", nullptr},
        {"<A> </A>", nullptr},
        {"<A>\n\t 5 \r\n</A>", "5"},
        {"<A> a <!-- note --> b </A>", "a  b"},
        {"<A>x &amp; y</A>", "x & y"},
        {"<A><![CDATA[ raw ]]></A>", nullptr},
    };
    for (const auto& c : cases) {
        XMLNodeExt a(c.xml);
        // ASSERT ends the test at the first row that does not parse, since the text checks would
        // say nothing about an empty node.
        ASSERT_FALSE(a.isEmpty()) << c.xml;
        // A dropped text must come back as a null pointer, not as an empty string.
        if (c.text == nullptr) {
            EXPECT_EQ(nullptr, a.getText()) << c.xml;
        } else {
            EXPECT_STREQ(c.text, a.getText()) << c.xml;
        }
    }
}

// CDATA sections are counted and read through nClear and getClear, apart from the texts, and keep
// the spaces that a text would lose at its ends.
TEST(XmlTree, CDataSections) {
    XMLNodeExt user("<User><![CDATA[ admin\r\n]]></User>");
    EXPECT_EQ(1, user.nClear());
    // Line ends are normalised to line feeds, inside CDATA sections too.
    EXPECT_STREQ(" admin\n", user.getClear().value);
    // Asking for a section that is not there gives a result whose value is null.
    EXPECT_EQ(nullptr, XMLNodeExt("<User>plain</User>").getClear().value);
    EXPECT_EQ("<User><![CDATA[ admin\n]]></User>", user.createXMLString(0));
}

// A lone element is returned as itself, without a parent. Once a declaration or comment stands
// beside it, the result is a nameless document node that holds them all, and the element must be
// fetched as its child.
TEST(XmlTree, TopNodeIsElementOrDocument) {
    XMLNodeExt single("<Setup><Device/></Setup>");
    EXPECT_STREQ("Setup", single.getName());
    EXPECT_TRUE(single.getParentNode().isEmpty());

    XMLNodeExt doc("<?xml version=\"1.0\"?>\n<!-- saved --><Setup><Device/></Setup>");
    ASSERT_FALSE(doc.isEmpty());
    EXPECT_EQ(nullptr, doc.getName());
    // Child names are matched without regard to case, so "setup" finds Setup.
    EXPECT_STREQ("Device", doc.GetChild("setup").GetChild("device").getName());
    EXPECT_EQ("<?xml version=\"1.0\"?><!-- saved --><Setup><Device/></Setup>", doc.createXMLString(0));

    // A null pointer, mismatched tags and an empty string all end in the empty node, so isEmpty is
    // the check that callers of this constructor have.
    EXPECT_TRUE(XMLNodeExt(static_cast<const char*>(nullptr)).isEmpty());
    EXPECT_TRUE(XMLNodeExt("<A><B></A>").isEmpty());
    EXPECT_TRUE(XMLNodeExt("").isEmpty());
}

// The second argument names the element to return and the third takes the outcome. One XMLResults
// serves all the calls, so each call has to overwrite what the one before left in it.
TEST(XmlTree, ParseErrorsCarryTextAndLine) {
    XMLResults r;
    XMLNode n = XMLNode::parseString("<Setup>\n<Device>\n</Setup>\n", "Setup", &r);
    EXPECT_TRUE(n.isEmpty());
    EXPECT_EQ(eXMLErrorUnmatchedEndTag, r.error);
    EXPECT_EQ(3, r.nLine);
    EXPECT_NE(std::string::npos, r.message.find("at line 3")) << r.message;

    // Here the input ends with both elements still open, which has an error code of its own, apart
    // from a wrong end tag.
    n = XMLNode::parseString("<Setup>\n<Device>\n", "Setup", &r);
    EXPECT_TRUE(n.isEmpty());
    EXPECT_EQ(eXMLErrorMissingEndTag, r.error);
    EXPECT_NE(std::string::npos, r.message.find("Missing end tag at line")) << r.message;

    // The text is well formed, but holds no element of the wanted name. The message quotes the
    // name as the caller spelled it.
    n = XMLNode::parseString("<?xml version=\"1.0\"?><Hardware/>", "Setup", &r);
    EXPECT_TRUE(n.isEmpty());
    EXPECT_EQ(eXMLErrorFirstTagNotFound, r.error);
    EXPECT_EQ("First tag 'Setup' not found", r.message);

    // A success must clear the error code and message of the failed call before it. The wanted
    // name also matches in another case, and the result is the element itself, not the document
    // node, so id can be read directly.
    n = XMLNode::parseString("<?xml version=\"1.0\"?><setup id=\"s\"/>", "Setup", &r);
    EXPECT_EQ(eXMLErrorNone, r.error);
    EXPECT_EQ("", r.message);
    EXPECT_STREQ("s", n.getAttribute("id"));

    // Input of blanks alone is reported as empty, even when no element name is asked for.
    n = XMLNode::parseString("   ", nullptr, &r);
    EXPECT_EQ(eXMLErrorEmpty, r.error);

    lumox::test::TempDir dir;
    n = XMLNode::parseFile((dir / "missing.xml").c_str(), "Setup", &r);
    EXPECT_EQ(eXMLErrorFileNotFound, r.error);
    // The quote opened before x is not closed, so the value runs on to the end of the file. The
    // test leaves open which error that is, and asks just for a line no earlier than 2, where the
    // quote opens.
    auto bad = dir.Write("bad.xml", "<Setup>\n  <Device id=\"x>\n</Setup>");
    n = XMLNode::parseFile(bad.c_str(), "Setup", &r);
    EXPECT_TRUE(n.isEmpty());
    EXPECT_NE(eXMLErrorNone, r.error);
    EXPECT_GE(r.nLine, 2);
}

// Two lookups of one child give equal handles to the same node, so a change through c1 is seen
// through c2. The setters return the node and can be chained.
TEST(XmlTree, HandlesShareOneTree) {
    XMLNodeExt root("<R><C/></R>");
    XMLNodeExt c1 = root.GetChild("C");
    XMLNodeExt c2 = root.GetChild("c");
    EXPECT_EQ(c1, c2);
    c1.SetAttribute("n", 5).SetText(1.5);
    EXPECT_STREQ("5", c2.GetAttribute("n"));
    EXPECT_STREQ("1.5", c2.GetText());
    // Setting "N" finds the existing attribute n, replaces its value and keeps the old spelling of
    // the name, so no second attribute appears in the output.
    c2.SetAttribute("N", std::string("six"));
    EXPECT_EQ("<R><C n=\"six\">1.5</C></R>", root.createXMLString(0));
    // AddChild returns the new child, so the text goes into G and not into C.
    c1.AddChild("G").SetText("g");
    EXPECT_EQ("<R><C n=\"six\">1.5<G>g</G></C></R>", root.createXMLString(0));
}

// After the inner block grandChild is the one handle left. It has to hold its ancestors too, not
// just its own subtree, for the climb from G over C to R to work.
TEST(XmlTree, ChildHandleKeepsWholeTreeAlive) {
    XMLNodeExt grandChild;
    {
        XMLNodeExt root("<R id=\"r\"><C><G/></C></R>");
        grandChild = root.GetChild("C").GetChild("G");
    }
    XMLNode parent = grandChild.getParentNode().getParentNode();
    EXPECT_STREQ("r", parent.getAttribute("id"));
}

// Adding an existing node moves it: A loses X, and the handle x now has B as its parent. The copy
// is taken before the move and has no parent.
TEST(XmlTree, AddChildMovesAndDeepCopyIsIndependent) {
    XMLNodeExt a("<A><X id=\"1\"><Y/></X></A>");
    XMLNodeExt b("<B/>");
    XMLNodeExt x = a.GetChild("X");
    XMLNodeExt copy = x.deepCopy();
    b.AddChild(x);
    EXPECT_EQ("<A/>", a.createXMLString(0));
    EXPECT_EQ("<B><X id=\"1\"><Y/></X></B>", b.createXMLString(0));
    EXPECT_EQ(b, x.getParentNode());
    // Changing id in the copy to 2 must leave x at 1, which shows that the two share no
    // attributes.
    copy.SetAttribute("id", 2);
    EXPECT_STREQ("1", x.GetAttribute("id"));
    EXPECT_TRUE(copy.getParentNode().isEmpty());
    // An ancestor cannot become its own descendant.
    x.AddChild(b);
    // X already sits under B, so linking B under X would close a ring. The call must leave the
    // tree exactly as it was.
    EXPECT_EQ("<B><X id=\"1\"><Y/></X></B>", b.createXMLString(0));
    // The empty node adds nothing.
    EXPECT_TRUE(b.AddChild(XMLNode()).isEmpty());
    EXPECT_EQ(1, b.nChildNode());
}

TEST(XmlTree, DeleteRenameAndAttributeSearch) {
    XMLNodeExt root("<R><P type=\"OSI-TSEL\"/><p type=\"osi-ssel\">2</p><Q/></R>");
    // Both the element name and the attribute value are compared without regard to case. P and p
    // therefore both qualify by name, and the value picks the second one.
    EXPECT_STREQ("2", root.getChildNodeWithAttribute("P", "type", "OSI-SSEL").getText());
    // The index is read and written: the search starts at it and leaves it one past the match. The
    // match is child 0, so it becomes 1 and could be passed on to find the next.
    int i = 0;
    EXPECT_FALSE(root.getChildNodeWithAttribute("P", "TYPE", "osi-tsel", &i).isEmpty());
    EXPECT_EQ(1, i);
    XMLNodeExt q = root.GetChild("Q");
    q.updateName("Renamed");
    // This takes the node out of its parent, yet the handle q stays usable and keeps its new name.
    // Of three children two remain.
    q.deleteNodeContent();
    EXPECT_STREQ("Renamed", q.getName());
    EXPECT_TRUE(root.GetChild("Renamed").isEmpty());
    EXPECT_EQ(2, root.nChildNode());
}

TEST(XmlTree, ManyChildrenStayConsistentAfterChanges) {
    XMLNodeExt root("<R/>");
    // Odd and Even alternate, 50 of each, and the attribute i records the order of creation so
    // that later lookups can be told apart.
    for (int i = 0; i < 100; ++i) root.AddChild(i % 2 ? "Odd" : "Even").SetAttribute("i", i);
    EXPECT_EQ(50, root.nChildNode("odd"));
    // Index -1 asks for the last child of that name, which is the one made with i = 99.
    EXPECT_STREQ("99", root.GetChild("ODD", -1).GetAttribute("i"));
    // Position 0 puts the new child before all others, so the index of every Odd already there
    // grows by one.
    root.addChild("Odd", false, 0).addAttribute("i", "first");
    EXPECT_STREQ("first", root.GetChild("Odd", 0).GetAttribute("i"));
    // The renamed child stands right behind the inserted one and becomes Odd number 1. The counts
    // go from 51 and 50 to 52 and 49.
    root.GetChild("Even", 0).updateName("Odd");
    EXPECT_EQ(52, root.nChildNode("Odd"));
    EXPECT_EQ(49, root.nChildNode("Even"));
    // This removes the child just renamed, which leaves 51 Odd and 49 Even.
    root.GetChild("Odd", 1).deleteNodeContent();
    // The index walks over all children, not just those named Odd. The last Odd is at position 99
    // of 100, so the walk ends with 100 after 51 matches.
    int index = 0;
    int count = 0;
    while (!root.GetChild("Odd", &index).isEmpty()) ++count;
    EXPECT_EQ(51, count);
    EXPECT_EQ(100, index);
}

TEST(XmlTree, FormattedOutputAndFiles) {
    XMLNodeExt root("<R a=\"x&quot;y\"><C>t &lt; u</C><E/></R>");
    // Formatted output indents with tabs and ends in a line feed, but an element holding just a
    // text stays on one line. The quote and the less-than sign are escaped again on writing.
    EXPECT_EQ("<R a=\"x&quot;y\">\n\t<C>t &lt; u</C>\n\t<E/>\n</R>\n", root.createXMLString(1));
    std::ostringstream os;
    os << root;
    EXPECT_EQ("<R a=\"x&quot;y\"><C>t &lt; u</C><E/></R>", os.str());
    // Streaming the empty node writes nothing and sets the stream's badbit, so the caller can tell
    // it from a node without content.
    std::ostringstream bad;
    bad << XMLNode();
    EXPECT_TRUE(bad.bad());
    EXPECT_EQ("", bad.str());

    lumox::test::TempDir dir;
    auto path = dir / "out.xml";
    ASSERT_EQ(eXMLErrorNone, root.writeToFile(path.c_str()));
    std::string written = lumox::test::TempDir::Read(path);
    // Without further arguments the file starts with the UTF-8 byte order mark, followed by the
    // formatted text.
    EXPECT_EQ("\xEF\xBB\xBF" + root.createXMLString(1), written);
    // Reading back has to skip the byte order mark and drop the indentation as blank texts, or the
    // unformatted strings would differ.
    XMLNodeExt back = XMLNode::parseFile(path.c_str(), "R");
    EXPECT_EQ(root.createXMLString(0), back.createXMLString(0));
    // With an encoding named, the file starts with an XML declaration instead of the byte order
    // mark, and the final 0 turns formatting off.
    ASSERT_EQ(eXMLErrorNone, root.writeToFile(path.c_str(), "ISO-8859-1", 0));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + root.createXMLString(0),
              lumox::test::TempDir::Read(path));
    // Missing directories are not created. The failure comes back as an error code.
    EXPECT_NE(eXMLErrorNone, root.writeToFile((dir / "no/such/dir/x.xml").c_str()));
}

TEST(XmlTree, HandlesMayBeCopiedFromSeveralThreads) {
    XMLNodeExt root("<R><A><B/></A><C/></R>");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The capture by value gives each thread a handle of its own. A reference would race with
        // the reset of root below.
        threads.emplace_back([root] {
            for (int i = 0; i < 2000; ++i) {
                // Each round makes and drops several handles to the same nodes, so four threads do
                // this on one tree at once. None of them changes the tree itself.
                XMLNodeExt b = root.GetChild("A").GetChild("B");
                XMLNodeExt copy = b;
                ASSERT_STREQ("B", copy.getName());
            }
        });
    }
    XMLNodeExt c = root.GetChild("C");
    // The main thread lets go of the root while the others may still be running. From here its
    // hold on the tree is c alone.
    root = XMLNodeExt();
    for (auto& t : threads) t.join();
    EXPECT_STREQ("R", c.getParentNode().getName());  // still alive through the last handles
}

// A parsed tree keeps its nodes packed together; every kind of change must still work on it
// as on a tree built node by node, and a copy must read and change the same way.
TEST(XmlTree, ParsedCopiedAndBuiltTreesChangeAlike) {
    const char* text = "<R a=\"1\" b=\"2\"><P>x<!-- c --><Q/>y</P><S><![CDATA[d]]></S><T>t</T><U/></R>";
    XMLNodeExt parsed(text);
    XMLNodeExt copied = parsed.deepCopy();
    XMLNodeExt built = XMLNode::createXMLTopNode("R");
    // The calls follow document order, because text, child and text in P must come out interleaved
    // just as they were added.
    built.addAttribute("a", "1");
    built.addAttribute("b", "2");
    XMLNodeExt p = built.AddChild("P");
    p.addText("x");
    p.AddChild("Q");
    p.addText("y");
    built.AddChild("S").addClear("d");
    built.AddChild("T").addText("t");
    built.AddChild("U");
    // The comment is the one thing the built tree lacks.
    EXPECT_EQ("<R a=\"1\" b=\"2\"><P>x<Q/>y</P><S><![CDATA[d]]></S><T>t</T><U/></R>", built.createXMLString(0));
    // A comment inside a text stays before the whole text.
    EXPECT_EQ("<R a=\"1\" b=\"2\"><P><!-- c -->x<Q/>y</P><S><![CDATA[d]]></S><T>t</T><U/></R>", parsed.createXMLString(0));
    EXPECT_EQ(parsed.createXMLString(0), copied.createXMLString(0));

    // The loop variable is a copy of the handle, not of the tree, so the changes reach each tree
    // itself.
    for (XMLNodeExt root : {parsed, copied, built}) {
        // The arguments are the new value, the new name and the name to look for. A null new name
        // keeps the present one, and "A" finds a, giving a="one".
        root.updateAttribute("one", nullptr, "A");
        root.deleteAttribute("b");
        root.addAttribute("c", "3");
        root.GetChild("P").deleteText(0);
        // Position 0 counts among child elements: Z comes before Q, but after the comment in the
        // trees that have one.
        root.GetChild("P").addChild("Z", false, 0);
        root.GetChild("T").AddChild("V");  // an element joins a text: the order is kept
        root.GetChild("T").updateText("t2");
        root.GetChild("U").addText("u");
        root.GetChild("S").updateName("W");
        root.addChild("First", false, 0);
        EXPECT_STREQ("one", root.getAttribute("a"));
        EXPECT_EQ(5, root.nChildNode());
        const std::string out = root.createXMLString(0);
        // The comparison asks whether both handles mean the same node, so it holds just for the
        // tree built by hand.
        const std::string comment = root == built ? "" : "<!-- c -->";
        EXPECT_EQ("<R a=\"one\" c=\"3\"><First/><P>" + comment + "<Z/><Q/>y</P><W><![CDATA[d]]></W><T>t2<V/></T><U>u</U></R>",
                  out);
    }
}

// A subtree moved from one parsed tree into another keeps its strings after the first tree is
// gone, and again after it is taken out of the second one.
TEST(XmlTree, MovedSubtreesOutliveTheTreeTheyCameFrom) {
    XMLNodeExt target("<B><K/></B>");
    XMLNodeExt moved;
    {
        XMLNodeExt source("<A><X id=\"long identifier of the moved node\"><Y>text of Y</Y></X><Z/></A>");
        moved = source.GetChild("X");
        target.AddChild(moved);
        // With this handle dropped and source leaving scope, target is all that still holds X and
        // its strings.
        moved = XMLNodeExt();
    }
    EXPECT_EQ("<B><K/><X id=\"long identifier of the moved node\"><Y>text of Y</Y></X></B>", target.createXMLString(0));
    XMLNodeExt y = target.GetChild("X").GetChild("Y");
    // The parent of y is X, which is taken out of B here. Once target is reset too, y alone keeps
    // X and both strings readable.
    y.getParentNode().deleteNodeContent();
    target = XMLNodeExt();
    EXPECT_STREQ("text of Y", y.GetText());
    EXPECT_STREQ("long identifier of the moved node", y.getParentNode().getAttribute("id"));
    // A copy of a document node keeps its declaration and comments.
    XMLNodeExt doc("<?xml version=\"1.0\"?><!-- saved --><Setup a=\"1\"><D/></Setup>");
    EXPECT_EQ(doc.createXMLString(0), doc.deepCopy().createXMLString(0));
    // The copy is still the nameless document node, not its Setup element.
    EXPECT_EQ(nullptr, doc.deepCopy().getName());
}

// Short strings set by changes are kept once for the whole process: a node that sets, renames,
// changes or deletes one leaves every other node's alone, in its tree or in another, also after
// the tree that set it first is gone; long ones stay each node's own.
TEST(XmlTree, ShortStringsSetByChangesStayWithEveryNodeThatSetThem) {
    const std::string longValue(200, 'v');
    XMLNodeExt kept("<A><O id=\"1\"/><O id=\"2\"/></A>");
    {
        XMLNodeExt first("<B><O id=\"3\"/></B>");
        first.GetChild("O").SetAttribute("typeIndex", 7u).SetText("on").SetAttribute("note", longValue);
        for (int i = 0; i < 2; ++i) {
            XMLNodeExt o = kept.getChildNode("O", i);
            // Both O elements in kept set the same name, value and text as the one in first, so
            // three nodes in two trees now use equal strings.
            o.SetAttribute("typeIndex", 7u).SetText("on").SetAttribute("note", longValue);
        }
        // Changing and deleting in first must not show in kept, where typeIndex 7, the text on and
        // the note have to stay.
        first.GetChild("O").SetAttribute("typeIndex", 8u).SetText("off");
        first.GetChild("O").deleteAttribute("note");
        kept.getChildNode("O", 1).updateName("P");
        // This removes typeIndex from the first O. The second, now named P, must still have its
        // own.
        kept.getChildNode("O", 0).deleteAttribute("typeIndex");
        EXPECT_EQ("<B><O id=\"3\" typeIndex=\"8\">off</O></B>", first.createXMLString(0));
    }
    XMLNodeExt copy = kept.deepCopy();
    // The copy was made before Q is added, so this change belongs to kept alone.
    XMLNodeExt(kept.getChildNode("P")).AddChild("Q").SetText("on");
    const std::string expected = "<A><O id=\"1\" note=\"" + longValue + "\">on</O><P id=\"2\" typeIndex=\"7\" note=\"" +
                                 longValue + "\">on<Q>on</Q></P></A>";
    EXPECT_EQ(expected, kept.createXMLString(0));
    kept = XMLNodeExt();
    EXPECT_STREQ("7", copy.getChildNode("P").getAttribute("typeIndex"));
    EXPECT_STREQ("on", copy.getChildNode("P").getText());
}

// An element may hold tens of thousands of attributes or texts, parsed or added, and keeps
// every one of them through changes and copies.
TEST(XmlTree, ElementsWithVeryManyAttributesAndTexts) {
    // 70000 lies above 65535, the largest value of a 16-bit count or index, so one that narrow
    // would wrap. The lookup of a65535 below sits right on that edge.
    constexpr int kMany = 70000;
    std::string attributes = "<A";
    std::string texts = "<T>";
    for (int i = 0; i < kMany; ++i) {
        attributes += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
        // The element after each text keeps neighbouring texts apart. Without it they would be
        // parsed as one long text.
        texts += "t" + std::to_string(i) + "<b/>";
    }
    attributes += "><C/>end</A>";
    texts += "</T>";
    XMLNodeExt a(attributes.c_str());
    XMLNodeExt t(texts.c_str());
    // This tree gets both the attributes and the texts, so it can take part in both loops below.
    XMLNodeExt built = XMLNode::createXMLTopNode("B");
    for (int i = 0; i < kMany; ++i) {
        built.addAttribute(("a" + std::to_string(i)).c_str(), std::to_string(i).c_str());
        built.addText(("t" + std::to_string(i)).c_str());
    }
    for (XMLNodeExt n : {a, XMLNodeExt(a.deepCopy()), built}) {
        ASSERT_EQ(kMany, n.nAttribute());
        EXPECT_STREQ("a69999", n.getAttributeName(kMany - 1));
        EXPECT_STREQ("65535", n.getAttribute("a65535"));
        // Deleting the first entry moves all the others down by one: a1 is now at 0, and the added
        // z takes the freed last index 69999.
        n.deleteAttribute("a0");
        EXPECT_EQ(kMany - 1, n.nAttribute());
        EXPECT_STREQ("a1", n.getAttributeName(0));
        n.addAttribute("z", "last");
        EXPECT_STREQ("last", n.getAttributeValue(kMany - 1));
    }
    EXPECT_STREQ("C", a.GetChild("C").getName());
    EXPECT_STREQ("end", a.getText());
    // The same steps on texts. The handles lead to the trees themselves, so the output of t
    // checked afterwards shows these changes.
    for (XMLNodeExt n : {t, XMLNodeExt(t.deepCopy()), built}) {
        ASSERT_EQ(kMany, n.nText());
        EXPECT_STREQ("t69999", n.getText(kMany - 1));
        n.deleteText(0);
        EXPECT_EQ(kMany - 1, n.nText());
        EXPECT_STREQ("t1", n.getText(0));
        n.addText("more");
        EXPECT_STREQ("more", n.getText(kMany - 1));
    }
    EXPECT_EQ(kMany, t.nChildNode("b"));
    const std::string out = t.createXMLString(0);
    // Just the text t0 is gone. The b that followed it stays and now comes first.
    EXPECT_EQ(0u, out.find("<T><b/>t1<b/>t2<b/>"));
    EXPECT_NE(std::string::npos, out.find("t69999<b/>more</T>"));
    XMLNodeExt small("<S x=\"1\">s</S>");
    // Adding a name that is already present appends another attribute instead of replacing the
    // first. After as many deletions by name, x and the text must be untouched.
    for (int i = 0; i < kMany; ++i) small.addAttribute("y", "2");
    for (int i = 0; i < kMany; ++i) small.deleteAttribute("y");
    EXPECT_EQ("<S x=\"1\">s</S>", small.createXMLString(0));
}

// Attributes added to a parsed node follow the ones the parse stored; every later change of
// either, a copy and a move into another tree see them all in their order.
TEST(XmlTree, AttributesAddedToParsedNodesKeepTheirOrderThroughChanges) {
    struct Case {
        const char* name;
        std::function<void(XMLNodeExt&)> change;
        // The whole O element expected after the change, or null for the row whose long result is
        // put together in the loop.
        const char* expected;
    } cases[] = {
        {"added", [](XMLNodeExt&) {}, "<O id=\"1\" type=\"AI\" a=\"x\" b=\"y\" c=\"z\"><V/></O>"},
        {"update parsed", [](XMLNodeExt& o) { o.updateAttribute("2", nullptr, "id"); },
         "<O id=\"2\" type=\"AI\" a=\"x\" b=\"y\" c=\"z\"><V/></O>"},
        {"update added", [](XMLNodeExt& o) { o.updateAttribute("w", "B2", "b"); },
         "<O id=\"1\" type=\"AI\" a=\"x\" B2=\"w\" c=\"z\"><V/></O>"},
        {"delete parsed", [](XMLNodeExt& o) { o.deleteAttribute("type"); },
         "<O id=\"1\" a=\"x\" b=\"y\" c=\"z\"><V/></O>"},
        {"delete added", [](XMLNodeExt& o) { o.deleteAttribute("a"); },
         "<O id=\"1\" type=\"AI\" b=\"y\" c=\"z\"><V/></O>"},
        {"delete then add", [](XMLNodeExt& o) { o.deleteAttribute("c"); o.addAttribute("d", "v"); o.addAttribute("e", "u"); },
         "<O id=\"1\" type=\"AI\" a=\"x\" b=\"y\" d=\"v\" e=\"u\"><V/></O>"},
        {"text added", [](XMLNodeExt& o) { o.addText("t"); },
         "<O id=\"1\" type=\"AI\" a=\"x\" b=\"y\" c=\"z\"><V/>t</O>"},
        {"child added", [](XMLNodeExt& o) { o.AddChild("W"); },
         "<O id=\"1\" type=\"AI\" a=\"x\" b=\"y\" c=\"z\"><V/><W/></O>"},
        {"child changed", [](XMLNodeExt& o) { o.GetChild("V").addAttribute("k", "1"); },
         "<O id=\"1\" type=\"AI\" a=\"x\" b=\"y\" c=\"z\"><V k=\"1\"/></O>"},
        {"renamed", [](XMLNodeExt& o) { o.updateName("Q"); },
         "<Q id=\"1\" type=\"AI\" a=\"x\" b=\"y\" c=\"z\"><V/></Q>"},
        {"many added", [](XMLNodeExt& o) { for (int i = 0; i < 20; ++i) o.addAttribute("n", std::to_string(i).c_str()); },
         nullptr},
    };
    for (const auto& c : cases) {
        // O starts with two attributes from the parse and gets three more added, so each change
        // meets a node with both kinds.
        XMLNodeExt tree("<R><O id=\"1\" type=\"AI\"><V/></O><P/></R>");
        XMLNodeExt o = tree.GetChild("O");
        o.addAttribute("a", "x");
        o.addAttribute("b", "y");
        o.addAttribute("c", "z");
        c.change(o);
        // The start tag is left open here, so that the twenty n attributes and the rest of the
        // element can be appended.
        std::string expected = c.expected ? c.expected : "<O id=\"1\" type=\"AI\" a=\"x\" b=\"y\" c=\"z\"";
        if (c.expected == nullptr) {
            for (int i = 0; i < 20; ++i) expected += " n=\"" + std::to_string(i) + "\"";
            expected += "><V/></O>";
            // With a name given, the index counts attributes of that name, so 19 is the twentieth
            // n. Without a name it counts them all, and c is at 4 after id, type, a and b.
            EXPECT_STREQ("19", o.getAttribute("n", 19)) << c.name;
            EXPECT_STREQ("z", o.getAttributeValue(4)) << c.name;
        }
        EXPECT_EQ(expected, o.createXMLString(0)) << c.name;
        EXPECT_EQ(expected, XMLNodeExt(o.deepCopy()).createXMLString(0)) << c.name;
        // The search uses the present id, which is 2 after the "update parsed" row, and must lead
        // to the very same node. It has to run before the move, which takes O out of tree.
        EXPECT_TRUE(tree.FindByAttribute("id", o.getAttribute("id"), 1) == o) << c.name;
        XMLNodeExt target("<T/>");
        target.AddChild(o);
        // The tree that was parsed is let go while its O lives on in target, with parsed and added
        // attributes still in order.
        tree = XMLNodeExt();
        EXPECT_EQ("<T>" + expected + "</T>", target.createXMLString(0)) << c.name;
        // O is taken out again and target dropped, so the handle o is all that holds the node when
        // it is written for the last time.
        o.deleteNodeContent();
        target = XMLNodeExt();
        EXPECT_EQ(expected, o.createXMLString(0)) << c.name;
    }
}
