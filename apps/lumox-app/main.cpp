// lumox-app: the gateway's main program.
#include "core/LumoxAppMain.h"

int main(int argc, char* argv[]) {
    Lumox::App::RunLumoxApp(argc, argv, Lumox::App::DefaultParts());
}
