// The Python calculation server's answers as the main program takes them: a Python point's
// expression associates its function and calculates with its arguments over the client's
// connection to the server's Unix-domain socket, and what comes back on that socket is the
// input. A stand-in server on a thread of its own reads each request whole and answers with the
// next chunk of the input: a length byte and that many bytes (an associate answer has 4 bytes,
// a calculate answer 24; a shorter chunk ends the connection after it, a longer one leaves its
// rest for the next request). The first input byte chooses the point's type (bits 0-1: AI, DI,
// CN), whether one argument is a constant (bit 2) and whether the calculations keep the
// gateway's time (bit 3). Each input is one connection: the association, the first calculation
// (the arguments take their values), then up to six calculations; a connection that is lost is opened again, as the server process would be.
#include "FuzzSupport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/time_parsers.hpp>

#include "database/Events.h"
#include "filter/FilterBase.h"
#include "formula/PythonClient.h"
#include "formula/PythonExpression.h"
#include "formula/PythonFunctions.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "support/BufferDouble.h"

namespace {

namespace Py = Gateway::PythonCalc;

// The server's end: one connection per input, answered from the chunks of the input.
class StandInServer {
public:
    explicit StandInServer(const std::string& path) : path_(path) {
        ::unlink(path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0) {
            std::abort();
        }
        thread_ = std::thread([this] { Serve(); });
    }
    void SetInput(const uint8_t* data, std::size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        data_ = data;
        size_ = size;
        at_ = 0;
    }
    const std::string& Path() const { return path_; }

private:
    void Serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Answer(fd);
            ::close(fd);
        }
    }
    // Reads requests whole and answers each with the next chunk, until a chunk is short, the
    // input ends or the client goes.
    void Answer(int fd) {
        for (;;) {
            uint8_t service = 0;
            if (Py::SocketReadExact(fd, &service, 1) != 1) return;
            const std::size_t requestSize =
                service == Py::Associate ? Py::kAssociateRequestSize : service == Py::Calculate ? Py::kCalculateRequestSize : 0;
            if (requestSize == 0) return;
            uint8_t request[Py::kCalculateRequestSize];
            if (Py::SocketReadExact(fd, request, static_cast<long>(requestSize)) != static_cast<long>(requestSize)) return;
            const std::size_t expected =
                service == Py::Associate ? Py::kAssociateResponseSize : Py::kCalculateResponseSize;
            // A buffer of its own: the thread allocates nothing while the fuzzer counts.
            uint8_t chunk[256];
            std::size_t n = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (at_ >= size_) return;
                const std::size_t asked = data_[at_++];
                n = std::min<std::size_t>(asked, size_ - at_);
                std::memcpy(chunk, data_ + at_, n);
                at_ += n;
            }
            if (n != 0 && Py::SocketWriteExact(fd, chunk, static_cast<long>(n)) != static_cast<long>(n)) return;
            if (n < expected) return;
        }
    }

    std::string path_;
    int listener_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t at_ = 0;
};

// The functions over the client, as the server process offers them: a lost connection is
// opened again at the next call.
class SocketFunctions : public Py::PythonFunctions {
public:
    explicit SocketFunctions(std::string path) : path_(std::move(path)) { client_.SetTimeout(std::chrono::milliseconds(500)); }
    int Associate(const std::string& name, uint16_t* handle) override {
        if (!Connected()) return Py::PY_SERVER_START;
        char text[Py::PYTHON_OPERATION_NAME_SIZE] = {};
        std::strncpy(text, name.c_str(), sizeof text - 1);
        return client_.Associate(text, handle);
    }
    int Calculate(uint16_t handle, const Py::PythonEvent* events, uint8_t count, Py::PythonEvent* result) override {
        if (!Connected()) return Py::PY_SERVER_START;
        Py::PythonCalculateRequest request;
        request.operationId = handle;
        request.eventCount = count;
        for (uint8_t i = 0; i < count && i < Py::PYTHON_MAX_EVENTS; ++i) request.events[i] = events[i];
        return client_.Calculate(&request, result);
    }
    void Disconnect() { client_.Disconnect(); }

private:
    bool Connected() { return client_.IsConnected() || client_.Connect(path_) == 0; }
    std::string path_;
    Py::PythonClient client_;
};

struct Process {
    Process()
        : dir("python-answers"), server((dir.Fresh() / "socket").string()),
          functions(std::make_shared<SocketFunctions>(server.Path())), runner(std::make_shared<Gw::TaskIo>(1)) {
        const std::string variable = lumox::fuzz::ProcessPath("python-var");
        std::filesystem::create_directories(variable);
        Gateway::System::Settings::Instance().Set("var.lumox.path", boost::any(variable));
        values.InitialValue("AI_x_value", Gateway::Value::MakeAnalogEvent(-2.5, 0, boost::posix_time::not_a_date_time));
        values.InitialValue("DI_y_value",
                            Gateway::Value::MakeDigitalInputEvent(2, Gateway::Value::Bitmask::Invalid,
                                                                  boost::posix_time::time_from_string("2024-01-01 10:00:00")));
        values.InitialValue("CN_z_value", Gateway::Value::MakeCounterEvent(7, 0, boost::posix_time::not_a_date_time));
    }
    lumox::fuzz::ScratchDir dir;
    StandInServer server;
    std::shared_ptr<SocketFunctions> functions;
    std::shared_ptr<Gw::TaskIo> runner;
    lumox::test::LatestValuesDouble values;
};

class Recorder : public Gateway::Filter::FilterBase {
public:
    Recorder() : FilterBase("recorder", "Recorder") {}
    void Call(const boost::shared_ptr<Gateway::Value::EventInterface>& event) override {
        std::ostringstream text;
        text << *event;
        seen += text.str().size();
    }
    std::size_t seen = 0;
};

Process& TheProcess() {
    // Kept for the process and never destroyed: its thread serves as long as the process runs.
    static Process* process = [] {
        lumox::fuzz::QuietLogging();
        return new Process();
    }();
    return *process;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    Process& process = TheProcess();
    const uint8_t choice = data[0];
    process.server.SetInput(data + 1, size - 1);
    static const char* const kTypes[] = {"AI", "DI", "CN", "AI"};
    const std::string arguments = choice & 4 ? "<a value='AI_x_value'/><b const='1.5'/>"
                                             : "<a value='AI_x_value'/><b value='DI_y_value'/><c value='CN_z_value'/>";
    const XmlConfig::XMLNodeExt document(("<PyFunction id='AI_p1' type='" + std::string(kTypes[choice & 3]) +
                                          "'><Expression><Operation>calc</Operation>" + arguments +
                                          "</Expression></PyFunction>")
                                             .c_str());
    {
        Gateway::Filter::Expression::PyAny expression(document.GetChild("Expression"), process.runner, "AI_p1", "",
                                                      "fuzz", log4cxx::Logger::getLogger("fuzz.python"), nullptr,
                                                      "missing", 4u, process.functions);
        auto* recorder = new Recorder();
        expression.AddNext(std::unique_ptr<Gateway::Filter::FilterInterface>(recorder));
        expression.Configure(Gateway::ObjectLocator::Instance());
        // The arguments take their current values here, as at the unit's start: without it
        // every calculation ends before it asks the server.
        expression.FirstCalculation(Gateway::ObjectLocator::Instance());
        boost::posix_time::ptime at = boost::posix_time::time_from_string("2024-01-01 10:00:00");
        for (int i = 0; i < 6; ++i) {
            const auto result = expression.Calculate(at, choice & 8);
            if (result) recorder->Call(result);
            at += boost::posix_time::seconds(1);
        }
    }
    process.functions->Disconnect();
    // The server's end of the connection has nothing more to answer with.
    process.server.SetInput(nullptr, 0);
    return 0;
}
