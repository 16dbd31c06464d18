// mmsprovd: serves the provider protocol of libmmsprov, one child process and one MMS
// association per client connection.
#include "iec61850/DaemonServer.h"
#include "mmsstack/MmsClient.h"
#include "mmsstack/SimModel.h"

#include <cstdio>
#include <exception>

using namespace Gateway::Provider;
namespace Mms = Gateway::MmsStack;

int main(int argc, char** argv) {
    std::printf("mmsprovd - IEC 61850 provider daemon\n");
    DaemonOptions options;
    std::string error;
    // Only Run goes on; a request for the usage ends with -1, just as an error does.
    switch (ParseDaemonOptions(argc, argv, options, error)) {
        case ParseOutcome::Run: break;
        case ParseOutcome::Usage: PrintUsage(stdout); return -1;
        case ParseOutcome::Error:
            std::printf("ERROR %s\n", error.c_str());
            PrintUsage(stdout);
            return -1;
    }

    // The IED over ISO-on-TCP, or the simulated IED of a model file.
    ClientFactory factory = [](const Mms::ClientOptions& clientOptions) { return Mms::CreateIsoClient(clientOptions); };
    if (!options.simModel.empty()) {
        try {
            // The loaded model is not kept. Loading it here makes a bad model file end the daemon
            // at once instead of failing later for each client.
            Mms::SimModel::Load(options.simModel);
        } catch (const std::exception& e) {
            std::printf("ERROR simulated IED model %s: %s\n", options.simModel.c_str(), e.what());
            return -1;
        }
        const Mms::SimulatedIedOptions sim{options.simModel, options.simState};
        // The lambda holds its own copy of the two paths, so it does not depend on the local sim.
        factory = [sim](const Mms::ClientOptions&) -> std::unique_ptr<Mms::MmsClientInterface> {
            try {
                return Mms::CreateSimulatedClient(sim);
            } catch (const std::exception&) {
                // A model that fails to load later yields a null client instead of an exception
                // thrown into the daemon's code.
                return nullptr;
            }
        };
    }
    // Buffered text must be out before any child is forked, or the child would inherit it and
    // could print it again.
    std::fflush(stdout);
    return RunDaemon(options, factory);
}
