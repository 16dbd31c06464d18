/*
 * Drives the XML query and edit helpers with small inline documents and compares the exact strings
 * they return, separators included. The first suite covers the child walk, channel searches that
 * hand back a node through an out parameter, and edits made in place. The second covers lookups
 * that gather buffer ids into comma-terminated lists. Edits are observed through node handles into
 * the same tree, so a handle fetched before an edit shows its result afterwards.
 */
#include "xmlconfig/SetupQuery.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace XmlConfig;

namespace {

// No parse result is requested here, so a typo in a test document shows up only as a failed
// expectation further down.
XMLNodeExt Parse(const char* text) { return XMLNode::parseString(text); }

TEST(SetupQuery, ForEachChildCountsFirstAndConcatenates) {
    XMLNodeExt n = Parse("<R><A x='1'/><A x='2'/><B/></R>");
    int calls = 0;
    // The callback's results are joined without a separator: "1" and "2" give "12". B is passed
    // over because its name differs.
    EXPECT_EQ("12", forEachChild(n, "A", [&](XMLNodeExt& a) {
                  ++calls;
                  n.AddChild("A");  // added during the walk: not visited
                  return std::string(a.getAttribute("x"));
              }));
    // Each of the two calls appended another A, so the tree now holds four. A walk that read the
    // child count again at each step would never end.
    EXPECT_EQ(2, calls);
    // Without a matching child the callback is not invoked, so an empty one does no harm; the
    // single B below does invoke it, and an empty std::function throws.
    EXPECT_EQ("", forEachChild(n, "C", nullptr));
    EXPECT_THROW(forEachChild(n, "B", nullptr), std::bad_function_call);
}

TEST(SetupQuery, PriSecChannel) {
    XMLNodeExt d = Parse(
        "<Device><Channel id='3'><Port priSecId=''/></Channel><Channel id='4'><Port/></Channel>"
        "<Channel id='5'><Port priSecId='x'/></Channel></Device>");
    XMLNodeExt out;
    // The presence of priSecId decides, not its value: channel 3 counts with an empty attribute,
    // channel 4 has none and is left out. The ids 3 and 5 are joined to "35".
    EXPECT_EQ("35", getChannelWithPriSecIdPort(d, out));
    // With several matches the out parameter ends up at the last one.
    EXPECT_STREQ("5", out.getAttribute("id"));
    XMLNodeExt none = Parse("<Device><Channel id='1'><Port/></Channel></Device>");
    XMLNodeExt untouched;
    // Without a match the out parameter keeps its former value, so a caller can test it with
    // isEmpty.
    EXPECT_EQ("", getChannelWithPriSecIdPort(none, untouched));
    EXPECT_TRUE(untouched.isEmpty());
}

TEST(SetupQuery, OpcUaChannelIsMatchedNormalised) {
    XMLNodeExt d = Parse(
        "<Device><Channel id='1'><Device><Protocol><Type>  OPC   UA </Type></Protocol></Device></Channel>"
        "<Channel id='2'><Device><Protocol><Type>OPC-UA</Type></Protocol></Device></Channel></Device>");
    XMLNodeExt out;
    // The lookup prints to stdout, so capturing has to start before the call.
    testing::internal::CaptureStdout();
    EXPECT_EQ("1", getChannelOpcUa(d, out));
    // The type is printed after normalising, with outer blanks removed and inner runs reduced to
    // one. Channel 2 is printed too, although its hyphen keeps it from matching.
    EXPECT_EQ("OPC UA\nOPC-UA\n", testing::internal::GetCapturedStdout());
}

// A redundant pair mirrors the buffers of every input kind; outputs and text points stay.
TEST(SetupQuery, EveryInputBufferIsMirrored) {
    // The blanks around AI show that the type is trimmed before it is compared.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"DI", true}, {" AI ", true}, {"CN", true}, {"DO", false}, {"AO", false}, {"TX_ST", false}};
    for (const auto& [type, mirrored] : cases) {
        const std::string text =
            "<Channel><Device><Objects><Object type='" + type + "'><Buffer/></Object></Objects></Device></Channel>";
        XMLNodeExt ch = Parse(text.c_str());
        addSyncAttrToInputBuffers(ch);
        const char* sync =
            ch.GetChild("Device").GetChild("Objects").getChildNode("Object").getChildNode("Buffer").getAttribute("sync");
        // getAttribute gives null for an absent attribute, so this checks whether sync was added,
        // not its value.
        EXPECT_EQ(sync != nullptr, mirrored) << type;
    }
}

TEST(SetupQuery, SyncAndInUseEdits) {
    XMLNodeExt ch = Parse(
        "<Channel><Device><Objects>"
        "<Object type=' DI '><Buffer sync='0'/><OPCUA><Attributes><InUse>true</InUse></Attributes></OPCUA></Object>"
        "<Object type='AI' comment='pump'><Buffer/><OPCUA><Attributes><InUse>true</InUse></Attributes></OPCUA></Object>"
        "</Objects><Objects><Object type='DI'><Buffer/></Object></Objects></Device></Channel>");
    addSyncAttrToBuffers(ch);
    XMLNodeExt objects = ch.GetChild("Device").GetChild("Objects");
    // An existing sync='0' is overwritten, and ' DI ' is matched despite its blanks.
    EXPECT_STREQ("1", objects.getChildNode("Object", 0).getChildNode("Buffer").getAttribute("sync"));
    // Unlike addSyncAttrToInputBuffers, this helper leaves AI objects alone.
    EXPECT_EQ(nullptr, objects.getChildNode("Object", 1).getChildNode("Buffer").getAttribute("sync"));
    // The second Objects block of the device is not visited, although it holds a DI object.
    EXPECT_EQ(nullptr,
              ch.GetChild("Device").getChildNode("Objects", 1).getChildNode("Object").getChildNode("Buffer").getAttribute("sync"));
    objInUseOff(ch, "pump");
    // Walks down to the InUse text anew on each call, so it reports the state after the latest
    // edit.
    auto inUse = [&](int i) {
        return std::string(
            objects.getChildNode("Object", i).getChildNode("OPCUA").getChildNode("Attributes").getChildNode("InUse").getText());
    };
    EXPECT_EQ("true", inUse(0));
    EXPECT_EQ("false", inUse(1));
    // An empty comment reaches object 0, which has no comment attribute; object 1 is already off
    // from the call above.
    objInUseOff(ch, "");
    EXPECT_EQ("false", inUse(0));
}

TEST(SetupQuery, VxqIoChannel) {
    // The one accepted document. Each rejected variant below differs from it in a single place, so
    // the rejection can be traced to that place.
    const char* good =
        "<Channel comment='VXQIO'><Port class='SerialPort'/><Device><Protocol><Type isMaster='1'>IEC101UB</Type>"
        "<Address><LinkAddress>77</LinkAddress><AsduAddress>77</AsduAddress></Address></Protocol></Device></Channel>";
    EXPECT_TRUE(IsVxqIoChannel(Parse(good)));
    std::string octal = good;
    // find stops at the first hit, so only LinkAddress becomes 077 while AsduAddress stays 77. The
    // leading zero is enough to reject the channel.
    octal.replace(octal.find(">77<"), 4, ">077<");
    EXPECT_FALSE(IsVxqIoChannel(Parse(octal.c_str())));
    std::string yes = good;
    // 12 is the length of isMaster='1'. The value 'yes' does not count as master, whereas '1'
    // does.
    yes.replace(yes.find("isMaster='1'"), 12, "isMaster='yes'");
    EXPECT_FALSE(IsVxqIoChannel(Parse(yes.c_str())));
}

TEST(BufferLookups, FormulasAndExpressions) {
    XMLNodeExt objects = Parse("<Objects><Formula id='F1'><Buffer id='B1'/><Buffer id='B2'/></Formula></Objects>");
    EXPECT_EQ("B1,B2,", forEachFoBufId(objects));
    // An a without a buffer next to a b is left out, giving "Y,". Two a operands both contribute
    // even when they have no buffer, which gives ",,".
    struct Case {
        const char* expression;
        const char* result;
    } cases[] = {
        {"<Expression><a buffer='X'/><b buffer='Y'/></Expression>", "X,Y,"},
        {"<Expression><a/><b buffer='Y'/></Expression>", "Y,"},
        {"<Expression><a buffer='X1'/><a buffer='X2'/></Expression>", "X1,X2,"},
        {"<Expression><a/><a/></Expression>", ",,"},
        {"<Expression/>", ""},
    };
    for (const auto& c : cases) {
        XMLNodeExt e = Parse(c.expression);
        EXPECT_EQ(c.result, getExBufId(e)) << c.expression;
    }
}

TEST(BufferLookups, FilterTargets) {
    // Targets are quoted, each followed by a comma, with a filter's own targets before those of
    // filters nested in it. The search goes down through other classes such as Scale. A target
    // without ref still yields '', while a class in other letter case or a missing class yields
    // nothing.
    struct Case {
        const char* filter;
        const char* result;
    } cases[] = {
        {"<Filter class='AddToBuffer'><Target ref='B1'/><Target ref='B2'/>"
         "<Filter class='AddToBuffer'><Target ref='B3'/></Filter></Filter>",
         "'B1','B2','B3',"},
        {"<Filter class='Scale'><Filter class='AddToBuffer'><Target ref='B1'/><Target ref='B2'/>"
         "<Filter class='AddToBuffer'><Target ref='B3'/></Filter></Filter></Filter>",
         "'B1','B2','B3',"},
        {"<Filter class='AddToBuffer'><Target/></Filter>", "'',"},
        {"<Filter class='addtobuffer'><Target ref='B1'/></Filter>", ""},
        {"<Filter><Target ref='B1'/></Filter>", ""},
    };
    for (const auto& c : cases) {
        XMLNodeExt f = Parse(c.filter);
        EXPECT_EQ(c.result, getFiBufId(f)) << c.filter;
    }
    XMLNodeExt objects = Parse(
        "<Objects><Object id='DI_1'><Filter class='AddToBuffer'><Target ref='A'/></Filter></Object>"
        "<Object id='DI_2'><Filter class='AddToBuffer'><Target ref='B'/></Filter></Object>"
        "<Object><Filter class='AddToBuffer'><Target ref='C'/></Filter></Object></Objects>");
    EXPECT_EQ("'A',", forEachObjIdFiBufId(objects, "DI_1"));
    // An empty id selects the object that has no id attribute, not all objects.
    EXPECT_EQ("'C',", forEachObjIdFiBufId(objects, ""));
    EXPECT_EQ("'A','B','C',", forEachObjFiBufId(objects));
}

TEST(BufferLookups, SlaveDeviceRecords) {
    XMLNodeExt d = Parse(
        "<Device><Channel comment='ch1'><Device><Protocol><Type>IEC101UB</Type></Protocol><Objects>"
        "<Object id='DI_1' comment='p1'><Buffer id='B7'/></Object>"
        "<Object id='DI_2' comment='p2'><Buffer id='B7'/></Object>"
        "<Object id='DI_3' comment='p3'><Buffer id='B8'/></Object></Objects></Device>"
        "<Device><Protocol><Type isMaster='true'>IEC101UB</Type></Protocol><Objects>"
        "<Object id='DI_9' comment='m'><Buffer id='B7'/></Object></Objects></Device></Channel></Device>");
    // The channel comment and protocol type come once, then comment, id and buffer for each
    // matching object, with no separator between records: "B7p2". DI_9 uses B7 as well but sits in
    // the master device and is left out.
    EXPECT_EQ("ch1,IEC101UB,p1,DI_1,B7p2,DI_2,B7,", forEachChanlDevSrvObjForEachObjBufIdObjInfo(d, "B7"));
    // Without a matching object the channel and type are still returned, ending in two commas.
    EXPECT_EQ("ch1,IEC101UB,,", forEachChanlDevSrvObjForEachObjBufIdObjInfo(d, "B9"));
    // DI_9 exists and has a buffer, but it carries no Filter, and the result is empty.
    EXPECT_EQ("", forEachChanCliDevObjGetBufIdFromObjIdObjFi(d, "DI_9"));
}

}  // namespace
