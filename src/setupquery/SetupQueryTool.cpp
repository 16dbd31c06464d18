/*
 * Answers one query about a setup file: checks the arguments, parses the file, takes its Device
 * node and prints the text that the query functions of the chosen edition return.
 */
#include "setupquery/SetupQueryTool.h"

#include "xmlconfig/SetupQuery.h"

namespace SetupQueryTool {

int Run(Edition edition, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2) {
        err << "error: file name arg and object comment id arg\n";
        return 1;
    }
    XMLResults results;
    XmlConfig::XMLNodeExt setup = XMLNode::parseFile(args[0].c_str(), "Setup", &results);
    // A failed parse is reported on out, unlike a wrong argument count, which goes to err; both
    // end with status 1.
    if (results.error != eXMLErrorNone) {
        out << "XML Setup parse fail: " << XMLNode::getError(results.error) << "\n";
        return 1;
    }
    XmlConfig::XMLNodeExt device = setup.GetChild("Device");
    const std::string& key = args[1];
    switch (edition) {
        case Edition::Kdr: {
            // An absent device gives an empty objects node instead of being searched for children.
            XmlConfig::XMLNodeExt objects = device.isEmpty() ? XmlConfig::XMLNodeExt() : device.GetChild("Objects");
            out << XmlConfig::forEachChanCliDevObjGetBufIdFromObjIdObjFi(device, key)
                << XmlConfig::forEachObjGetBufIdFromObjIdObjFi(objects, key)
                << XmlConfig::forEachFoGetBufIdFromFoIdFoFi(objects, key);
            break;
        }
        case Edition::Vxq: out << XmlConfig::forEachChanlDevSrvObjForEachObjBufIdObjInfo(device, key); break;
        case Edition::Vx3e: out << XmlConfig::forEachChanlDevSrvObjForEachObjAddrObjInfo(device, key); break;
    }
    out.flush();
    return 0;
}

}  // namespace SetupQueryTool
