#pragma once
// Registers the DNP3 master (protocol type 40) with the protocol factory and makes the
// process-wide DNP3 manager, whose one thread runs every DNP3 channel of the program. The
// program calls RegisterDnp3Master once at start and ShutdownDnp3Manager once the gateway core
// is gone.
namespace Gateway::Dnp3Stack {
class DNP3Manager;
}

namespace Gateway::Protocol::Dnp3 {

void RegisterDnp3Master();
// The process-wide manager; null before RegisterDnp3Master.
Dnp3Stack::DNP3Manager* GetDnp3Manager();
// Shuts every DNP3 channel and the manager's thread down and destroys the manager; DNP3
// masters made later have no manager (a port error).
void ShutdownDnp3Manager();

}  // namespace Gateway::Protocol::Dnp3
