/*
 * Hosts a Python interpreter and answers requests to call functions of one module. RunServer
 * imports the module, releases the interpreter lock, prepares the socket and hands the accepted
 * client to a Connection, which reads a service byte and then a fixed-size record in a loop. A
 * function must be associated first: that yields the number by which later calculate requests name
 * it. The Connection takes the interpreter lock when it works on Python objects and must be gone
 * before the interpreter is finalized.
 */
#include "pythonserver/Server.h"

#include "pythonserver/PrivateDirectory.h"
#include "pythonserver/PythonProtocol.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Gateway::PythonCalc {

const char* const kDefaultModulePath = "/usr/local/etc/lumox/python/functions";
const char* const kDefaultSocketPath = "/var/local/lumox/run/lumox_python.sock";

namespace {

// Set by the signal handler and at the end of Serve; atomic because a handler may not take a lock.
std::atomic<bool> gStop{false};
std::mutex gLogMutex;
bool gLogging = false;

void OnStopSignal(int) { gStop.store(true); }

void Info(const std::string& text) {
    if (!gLogging) return;
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::cout << text << std::endl;
}

void Error(const std::string& text) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::cerr << text << std::endl;
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Prints and clears a pending Python error, so it cannot leak into later requests.
void ClearPythonError() {
    if (PyErr_Occurred()) PyErr_Print();
}

// Serves one client. The descriptor and the module are borrowed: RunServer closes the one and
// releases the other. operations_ owns one reference per loaded function, given back by the
// destructor.
class Connection {
public:
    Connection(int fd, PyObject* module) : fd_(fd), module_(module) {}
    ~Connection() {
        // RunServer has released the interpreter lock by now, and dropping a reference may run
        // Python code, so the lock is taken first.
        PyGILState_STATE g = PyGILState_Ensure();
        for (auto& [id, fn] : operations_) Py_XDECREF(fn);
        PyGILState_Release(g);
    }

    void Serve() {
        while (!gStop.load(std::memory_order_seq_cst)) {
            uint8_t service = 0;
            if (SocketReadExact(fd_, &service, 1) != 1) {
                Error("Failed to read service type from client.");
                break;
            }
            if (service == Associate) {
                if (!HandleAssociate()) break;
            } else if (service == Calculate) {
                HandleCalculate();
            } else {
                // The length of what follows an unknown service byte is not known, so the stream
                // cannot be brought back to a record boundary and the connection ends.
                Error("Unknown service type received: " + std::to_string(service));
                break;
            }
        }
        gStop.store(true);
    }

private:
    bool HandleAssociate() {
        Info("Associtate operation requested.");
        uint8_t record[kAssociateRequestSize];
        if (SocketReadExact(fd_, record, sizeof record) != static_cast<long>(sizeof record)) {
            Error("Failed to read associate parameters from client.");
            return false;
        }
        // Numbers start at 1, leaving 0 invalid. Only a loaded function enters the map, so the
        // numbers stay without gaps: after two successes a failed request is answered with 3, and
        // the next request gets 3 again.
        uint16_t candidate = static_cast<uint16_t>(operations_.size() + 1);
        std::string name = wire::DecodeName(record);
        Info("Processing associate request for ID: " + std::to_string(candidate) + ", operation: " + name);
        int16_t status = PY_OK;
        PyGILState_STATE g = PyGILState_Ensure();
        PyObject* fn = module_ ? PyObject_GetAttrString(module_, name.c_str()) : nullptr;
        if (!fn || !PyCallable_Check(fn)) {
            Py_XDECREF(fn);
            PyErr_Clear();
            Error("Failed to load Python function for: " + name);
            status = PY_NOT_INITIALIZED;
        } else {
            Info("Python function loaded successfully for: " + name);
            operations_[candidate] = fn;
        }
        PyGILState_Release(g);
        uint8_t response[kAssociateResponseSize];
        wire::EncodeAssociateResponse(status, candidate, response);
        SocketWriteExact(fd_, response, sizeof response);
        return true;
    }

    // The record is 503 bytes whatever the event count: with two events 3 + 2 * 20 = 43 bytes
    // carry data, and the rest is still read to stay at a record boundary. Validate touches no
    // Python object, so the lock is taken only for Run.
    void HandleCalculate() {
        uint8_t record[kCalculateRequestSize];
        uint8_t response[kCalculateResponseSize];
        if (SocketReadExact(fd_, record, sizeof record) != static_cast<long>(sizeof record)) {
            Error("Failed to read calculate data from client.");
            wire::EncodeCalculateResponse(PY_READ_CALCULATE, 0, nullptr, response);
            SocketWriteExact(fd_, response, sizeof response);
            return;
        }
        PythonCalculateRequest request = wire::DecodeCalculateRequest(record);
        PythonEvent result;
        int16_t status = Validate(request);
        if (status == PY_OK) {
            PyGILState_STATE g = PyGILState_Ensure();
            status = Run(request, result);
            PyGILState_Release(g);
        }
        wire::EncodeCalculateResponse(status, request.operationId, &result, response);
        SocketWriteExact(fd_, response, sizeof response);
    }

    // Must pass before Run: the decoder keeps the count byte as received, and Run indexes the
    // 25-element events array with it, so 26 is refused here. As the numbers have no gaps,
    // comparing with the map's size is enough.
    int16_t Validate(const PythonCalculateRequest& request) {
        std::string id = std::to_string(request.operationId);
        if (request.operationId == 0 || request.operationId > operations_.size()) {
            Error("Invalid associate ID in calculate request: " + id);
            return PY_INVALID_ID;
        }
        if (!module_) {
            Error("Python module is not initialized.");
            return PY_NOT_INITIALIZED;
        }
        if (request.eventCount > PYTHON_MAX_EVENTS) {
            Error("Too many events in calculate request: " + std::to_string(request.eventCount) + ". ID: " + id);
            return PY_TUPLE;
        }
        return PY_OK;
    }

    // Runs with the interpreter lock held.
    int16_t Run(const PythonCalculateRequest& request, PythonEvent& result) {
        std::string id = std::to_string(request.operationId);
        PyObject* args = PyTuple_New(request.eventCount);
        if (!args || !PyTuple_Check(args)) {
            Py_XDECREF(args);
            ClearPythonError();
            Error("Failed to create a tuple for arguments. ID: " + id);
            return PY_TUPLE;
        }
        // Empty slots of a new tuple are null and filled ones own their object, so dropping args
        // on a failure midway also releases the events made so far.
        for (unsigned i = 0; i < request.eventCount; ++i) {
            const PythonEvent& e = request.events[i];
            PyObject* cls = PyObject_GetAttrString(module_, "lumoxEvent");
            // The constructor takes value, timestamp, flags, unlike the wire order. The format d,
            // K, k reads exactly a double, an unsigned long long and an unsigned long, hence the
            // casts.
            PyObject* obj = cls ? PyObject_CallFunction(cls, "dKk", e.value, static_cast<unsigned long long>(e.timestamp),
                                                        static_cast<unsigned long>(e.flags))
                                : nullptr;
            Py_XDECREF(cls);
            if (!obj) {
                ClearPythonError();
                Error("Failed to create lumoxEvent object for argument " + std::to_string(i) + ". ID: " + id);
                Py_DECREF(args);
                return PY_EVENT_OBJECT;
            }
            PyTuple_SET_ITEM(args, i, obj);  // steals the reference
        }
        for (unsigned i = 0; i < request.eventCount; ++i) {
            if (!PyTuple_GetItem(args, i)) {
                ClearPythonError();
                Error("Failed to get item from tuple at index " + std::to_string(i) + ". ID: " + id);
                Py_DECREF(args);
                return PY_TUPLE_ITEM;
            }
        }
        if (PyErr_Occurred()) {
            PyErr_Print();
            Error("Error occurred while processing arguments. ID: " + id);
            Py_DECREF(args);
            return PY_ARGUMENTS;
        }
        auto it = operations_.find(request.operationId);
        if (it == operations_.end() || !it->second) {
            Error("No operation found for ID: " + id);
            Py_DECREF(args);
            return PY_NO_OPERATION;
        }
        PyObject* ret = PyObject_CallObject(it->second, args);
        Py_DECREF(args);
        // None counts as no value. It leaves no Python error pending, so in that case only the log
        // line tells of it.
        if (!ret || ret == Py_None) {
            Py_XDECREF(ret);
            ClearPythonError();
            Error("Function failed to return a value. ID: " + id);
            return PY_FUNCTION_FAILED;
        }
        bool ok = ReadResult(ret, result);
        Py_DECREF(ret);
        if (!ok) {
            ClearPythonError();
            // ReadResult fills the fields one after another and may have stored the value before
            // the timestamp failed; the reset leaves no half-read event.
            result = PythonEvent{};
            Error("Function returned an unusable result (needs value, timestamp and flags). ID: " + id);
            return PY_FUNCTION_FAILED;
        }
        return PY_OK;
    }

    // Accepts any object with the three attributes. A failed conversion returns a number that
    // could also be a real result (-1.0 for the double), so failure is told by the pending Python
    // error, and a later conversion runs only if the earlier ones succeeded.
    static bool ReadResult(PyObject* ret, PythonEvent& result) {
        PyObject* value = PyObject_GetAttrString(ret, "value");
        PyObject* timestamp = PyObject_GetAttrString(ret, "timestamp");
        PyObject* flags = PyObject_GetAttrString(ret, "flags");
        bool ok = value && timestamp && flags;
        if (ok) {
            result.value = PyFloat_AsDouble(value);
            ok = !PyErr_Occurred();
        }
        if (ok) {
            result.timestamp = PyLong_AsUnsignedLongLong(timestamp);
            ok = !PyErr_Occurred();
        }
        if (ok) {
            unsigned long f = PyLong_AsUnsignedLong(flags);
            // unsigned long may be 64 bits wide: 4294967295 still fits the 32-bit field,
            // 4294967296 is refused instead of being cut to 0.
            ok = !PyErr_Occurred() && f <= 0xFFFFFFFFul;
            result.flags = static_cast<uint32_t>(f);
        }
        Py_XDECREF(value);
        Py_XDECREF(timestamp);
        Py_XDECREF(flags);
        return ok;
    }

    int fd_;
    PyObject* module_;
    std::map<uint16_t, PyObject*> operations_;
};

// With SIGPIPE ignored, writing log output to a closed pipe fails with an error instead of ending
// the process.
void InstallSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

// Arguments count by position: logging is looked for only in third place, after both paths. A help
// request returns at once with the default paths.
ServerOptions ParseServerArguments(const std::vector<std::string>& args) {
    ServerOptions o;
    o.anyArgument = !args.empty();
    if (args.size() >= 1) {
        if (args[0] == "--help" || args[0] == "-h") {
            o.help = true;
            return o;
        }
        o.modulePath = args[0];
    }
    if (args.size() >= 2) o.socketPath = args[1];
    if (args.size() >= 3) o.logging = args[2] == "--enable-logging" || args[2] == "-l";
    return o;
}

std::string ServerUsage(const std::string& programName) {
    std::ostringstream s;
    s << "Usage: " << programName << " [<path_to_python_module>] [<path_to_unix_domain_socket>] [--enable-logging|-l]\n"
      << "default path to path_to_python_module: " << Quoted(kDefaultModulePath) << "\n"
      << "default path to path_to_unix_domain_socket: " << Quoted(kDefaultSocketPath) << "\n";
    return s.str();
}

int RunServer(const ServerOptions& options) {
    InstallSignals();
    gLogging = options.logging;
    if (options.anyArgument) {
        Info("Python module path: " + options.modulePath);
        Info("Socket path: " + options.socketPath);
    }

    // The path splits into a search directory and a module name:
    // /usr/local/etc/lumox/python/functions gives /usr/local/etc/lumox/python and functions, so it
    // is written without .py.
    std::filesystem::path modulePath(options.modulePath);
    std::string moduleName = modulePath.filename().string();
    std::string moduleDir = modulePath.parent_path().string();

    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // Otherwise Python would put its own SIGINT handler over the one from InstallSignals.
    config.install_signal_handlers = 0;
    Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);

    PyObject* sys = PyImport_ImportModule("sys");
    if (!sys) {
        PyErr_Print();
        std::cerr << "Error importing sys module" << std::endl;
    } else {
        PyObject* path = PyObject_GetAttrString(sys, "path");
        if (!path || !PyList_Check(path)) {
            PyErr_Print();
            std::cerr << "Error getting sys.path" << std::endl;
        } else {
            PyObject* dir = PyUnicode_DecodeFSDefault(moduleDir.c_str());
            if (dir) {
                // Placed at the front, so this directory is searched before the standard ones. The
                // list takes its own reference, so dir is released afterwards.
                PyList_Insert(path, 0, dir);
                Py_DECREF(dir);
            }
        }
        Py_XDECREF(path);
        Py_DECREF(sys);
    }
    PyObject* module = moduleName.empty() ? nullptr : PyImport_ImportModule(moduleName.c_str());
    if (!module) {
        if (PyErr_Occurred()) PyErr_Print();
        std::cerr << "Import module failed for " << Quoted(moduleName) << std::endl;
    }
    // Releases the interpreter lock, so that this thread does not hold it while it waits in accept
    // or read.
    PyThreadState* mainState = PyEval_SaveThread();

    // The way out from here on: the main thread state comes back first, since the module reference
    // must be dropped under the lock and before finalization. Exit statuses are 1 for the module,
    // 2 socket, 3 unlink, 4 directory or bind, 5 listen, and 0 after serving.
    auto finish = [&](int status) {
        PyEval_RestoreThread(mainState);
        Py_XDECREF(module);
        Py_FinalizeEx();
        return status;
    };

    if (!module) {
        Error("Failed to initialize Python module.");
        return finish(1);
    }

    std::filesystem::path socketPath(options.socketPath);
    std::string why = EnsurePrivateDirectory(socketPath.has_parent_path() ? socketPath.parent_path() : ".");
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        Error(std::string("socket failed: ") + std::strerror(errno));
        return finish(2);
    }
    if (!why.empty()) {
        Error("bind failed: socket directory cannot be trusted: " + why);
        ::close(listener);
        return finish(4);
    }
    // A socket file left from an earlier run would make bind fail with EADDRINUSE; ENOENT only
    // means there is none.
    if (::unlink(options.socketPath.c_str()) != 0 && errno != ENOENT) {
        Error(std::string("Failed to unlink socket file: ") + std::strerror(errno));
        ::close(listener);
        return finish(3);
    }
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, options.socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Error(std::string("bind failed: ") + std::strerror(errno));
        ::close(listener);
        return finish(4);
    }
    ::chmod(addr.sun_path, 0600);
    if (::listen(listener, 5) != 0) {
        Error(std::string("listen failed: ") + std::strerror(errno));
        ::close(listener);
        ::unlink(addr.sun_path);
        return finish(5);
    }
    Info("Server listening...");

    int client = -1;
    while (client < 0) {
        client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) Error(std::string("accept failed: ") + std::strerror(errno));
    }
    Info("Client connected: " + std::to_string(client));
    {
        // The enclosing block ends the Connection before finish runs: its destructor needs a live
        // interpreter to release the functions.
        Connection connection(client, module);
        connection.Serve();
    }
    ::close(client);
    ::close(listener);
    ::unlink(addr.sun_path);
    return finish(0);
}

}  // namespace Gateway::PythonCalc
