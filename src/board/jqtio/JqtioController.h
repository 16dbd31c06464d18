#pragma once
// The local I/O protocol: the board's own digital inputs and outputs as DI and DO objects of
// the gateway. It talks to no port; its reader and writer run as tasks on the channel's strand,
// and the channel's Process only reports whether both are healthy.
//
//   <Device id="io"><Protocol id="io_p" comment="local io"><Type>JQTIO</Type>
//     <Status ref="io_status"/></Protocol>
//     <Objects>
//       <Object type="DI" id="door"><Address>1</Address>...</Object>
//       <Object type="DI" id="breaker"><Address>3</Address><SubType>Double</SubType>...</Object>
//       <Object type="DO" id="lamp"><Address>2</Address>...</Object>
//     </Objects></Device>
//
// Input address n reads the board's logical input n + 300 (a double point also n + 301),
// output address n drives logical output n + 400.
#include "board/jqtio/JqtioObjects.h"
#include "board/jqtio/JqtioWorkers.h"
#include "database/Access.h"
#include "protocol/CProtocol.h"

#include <boost/signals2/connection.hpp>

#include <memory>
#include <vector>

namespace Gateway::Protocol::jqtio {

// The objects of one local I/O protocol, owned here; the workers hold them by pointer.
class JqtioAccess : public Database::Access {
public:
    using Database::Access::Access;
    ~JqtioAccess() override;

    std::vector<Database::DbObject*> GetObjects() const override;

    std::vector<std::unique_ptr<JqtDi>> inputs;
    std::vector<std::unique_ptr<JqtDo>> outputs;

protected:
    std::vector<Database::InputObjectBase*> GetInputObjects() const override;
};

class Controller : public Channel2Protocol {
public:
    Controller(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);
    ~Controller() override;

    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;
    // Builds the access and the objects from the protocol's node (GetXmlNode()), the reader's
    // interval and both workers' tasks.
    void Register() override;
    // Starts both workers and gives each that has objects its watchdog entry.
    void CoreConfigured() override;
    // Asks to be called again in 5 s; 1 while both workers are healthy, else -1.
    ProcessReturnValue Process() override;

    Reader& GetReader() { return reader_; }
    Writer& GetWriter() { return writer_; }
    JqtioAccess* GetJqtioAccess() const { return access_.get(); }

private:
    void AddInput(const XmlConfig::XMLNodeExt& element, const libcpp::Hardware::spHalType& hal, bool master);
    void AddOutput(const XmlConfig::XMLNodeExt& element, const libcpp::Hardware::spHalType& hal, bool master, bool memory);
    Database::ObjectLinks LinksFor(const XmlConfig::XMLNodeExt& element, bool master, bool memory);

    std::unique_ptr<JqtioAccess> access_;
    Reader reader_;
    Writer writer_;
    std::vector<boost::signals2::scoped_connection> commandSignals_;
};

// Registers the protocol class for type 39 with the protocol factory.
void RegisterJqtio();

}  // namespace Gateway::Protocol::jqtio
