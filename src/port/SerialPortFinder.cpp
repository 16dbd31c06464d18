/*
 * Finds the device path of a serial adapter by scanning a directory for its tty entry and putting
 * the device root in front of the name.
 */
#include "port/SerialPortFinder.h"

#include "port/PortError.h"

#include <boost/format.hpp>

#include <dirent.h>

#include <cstring>

namespace Gateway::Port {

DavoveSerialPortFinder::DavoveSerialPortFinder(const std::string& directory, std::string deviceRoot)
    : SerialPortFinder(directory), deviceRoot_(std::move(deviceRoot)) {}

std::string DavoveSerialPortFinder::FindPort() {
    std::string result = deviceRoot_;
    if (DIR* dir = opendir(GetName().c_str())) {
        while (const dirent* entry = readdir(dir)) {
            // Entries ".", "power" and "ttyUSB0" with the root "/dev/" give "/dev/ttyUSB0".
            if (std::strncmp(entry->d_name, "tty", 3) == 0) {
                result += entry->d_name;
                closedir(dir);
                return result;
            }
        }
        closedir(dir);
    }
    // Reached both when the directory cannot be opened and when it holds no tty entry.
    throw libcpp::Communication::PortError((boost::format("find serial port( %1% )") % GetName()).str(),
                                           "device doesn't exist");
}

}  // namespace Gateway::Port
