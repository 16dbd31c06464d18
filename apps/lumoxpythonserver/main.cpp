/*
 * Parses the arguments after the program name, then prints the usage or runs the server for its
 * exit status.
 */
#include "pythonserver/Server.h"

#include <iostream>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = Gateway::PythonCalc::ParseServerArguments(args);
    if (options.help) {
        std::cout << Gateway::PythonCalc::ServerUsage(argv[0]) << std::flush;
        return 0;
    }
    return Gateway::PythonCalc::RunServer(options);
}
