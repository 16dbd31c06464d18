/*
 * Creates a server from the test's options, starts it in the constructor and iterates it on a
 * thread until the destructor stops it. runMutex_ is held during each iteration and each
 * WithServer call, so a test can touch the server between iterations. mutex_ guards only the log
 * lines that Capture collects and Log copies out. Teardown has a fixed order: the thread is joined
 * before the server is shut down and deleted, and the configuration goes last.
 */
#include "TestServer.h"
#include "TestNodes.h"

#include "uastack/Server.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace lumox::test::uastack {

namespace {
UA_NodeId Ns2(UA_UInt32 id) {
    UA_NodeId n{};
    n.namespaceIndex = 2;
    n.identifierType = UA_NODEIDTYPE_NUMERIC;
    n.identifier.numeric = id;
    return n;
}

// The three {flags, value} structures the OPC UA protocol hands to the stack (the analog one
// is TestNodes.h's).
UA_DataTypeMember kCounterMembers[] = {{"flags", &UA_TYPES[6], 0, false, false}, {"value", &UA_TYPES[6], 0, false, false}};
UA_DataTypeMember kDigitalMembers[] = {{"flags", &UA_TYPES[6], 0, false, false}, {"value", &UA_TYPES[2], 0, false, false}};
// The number after the size is the type's own index in this array: 0, 1, 2. AnalogValue takes 16
// bytes: 4 of flags, 4 of padding and 8 of double.
const UA_DataType kCustomTypes[] = {
    {"AnalogValue", Ns2(90000), Ns2(1), 16, 0, UA_DATATYPEKIND_STRUCTURE, 22, true, false, 2, kAnalogMembers},
    {"CounterValue", Ns2(90001), Ns2(2), 8, 1, UA_DATATYPEKIND_STRUCTURE, 22, true, false, 2, kCounterMembers},
    {"DigitalValue", Ns2(90002), Ns2(3), 8, 2, UA_DATATYPEKIND_STRUCTURE, 22, true, false, 2, kDigitalMembers},
};
// The count has to change together with kCustomTypes. The configuration keeps a pointer to this
// record, hence its static storage.
const UA_DataTypeArray kCustomTypeArray = {nullptr, 3, kCustomTypes};
}  // namespace

TestServer::TestServer(const Options& o) {
    config_ = new UA_ServerConfig();
    std::memset(config_, 0, sizeof(*config_));
    config_->logger = UA_Logger{&TestServer::Capture, this, nullptr};
    UA_ServerConfig_setMinimalCustomBuffer(config_, 0, nullptr, 0, 0);
    config_->allowEmptyVariables = UA_RULEHANDLING_ACCEPT;
    config_->maxSessions = o.maxSessions;
    config_->maxSessionTimeout = o.maxSessionTimeout;
    config_->keepAliveCountLimits = UA_UInt32Range{100, 10000};
    config_->customDataTypes = &kCustomTypeArray;
    if (!o.pkiDirectory.empty()) config_->pkiDirectory = UA_String_fromChars(o.pkiDirectory.c_str());
    if (!o.users.empty()) config_->userCredentials = UA_String_fromChars(o.users.c_str());
    // Runs after all the settings above, so a test can override any of them.
    if (o.configure) o.configure(config_);
    server_ = UA_Server_newWithConfig(config_);
    namespace_ = UA_Server_addNamespace(server_, "urn:lumox:test");
    // No lock is needed here, as the thread does not exist yet.
    if (o.beforeStartup) o.beforeStartup(server_);
    startup_ = UA_Server_run_startup(server_);
    port_ = Gateway::OpcUaStack::ServerOf(server_).ListenPort();
    if (startup_ == UA_STATUSCODE_GOOD) {
        // The server waits for its sockets and timers outside the lock, so that a test's
        // WithServer never waits behind a sleeping iteration (a mutex is not fair: a loop that
        // took it again at once could keep the test out for long).
        thread_ = std::thread([this] {
            const int ready = UA_Server_readinessDescriptor(server_);
            while (!stop_) {
                UA_UInt16 next = 0;
                {
                    std::lock_guard<std::mutex> lock(runMutex_);
                    next = UA_Server_run_iterate(server_, false);
                }
                // With 0 the next iteration is due at once; with a negative descriptor there is
                // nothing to poll.
                if (next == 0 || ready < 0) {
                    std::this_thread::yield();
                    continue;
                }
                // Sleeps until a socket is ready or the next timer is due, but at most 50 ms, so
                // that stop_ is noticed soon: 200 becomes 50, 20 stays 20.
                pollfd wait{ready, POLLIN, 0};
                ::poll(&wait, 1, std::min<int>(next, 50));
            }
        });
    }
}

TestServer::~TestServer() {
    stop_ = true;
    // After a failed startup there is no thread to join.
    if (thread_.joinable()) thread_.join();
    UA_Server_run_shutdown(server_);
    UA_Server_delete(server_);
    delete config_;
}

void TestServer::Capture(void* context, UA_LogLevel level, UA_LogCategory category, const char* fmt, va_list args) {
    auto* self = static_cast<TestServer*>(context);
    char buf[2048];
    // A message longer than 2047 characters is cut off.
    std::vsnprintf(buf, sizeof(buf), fmt, args);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->log_.push_back(std::to_string(level) + "/" + std::to_string(category) + " " + buf);
}

void TestServer::WithServer(const std::function<void(UA_Server*)>& f) {
    // The mutex is not recursive: `f` must not call WithServer again.
    std::lock_guard<std::mutex> lock(runMutex_);
    f(server_);
}

std::vector<std::string> TestServer::Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

bool TestServer::LogContains(const std::string& text) const {
    // Searches everything logged since construction, so a line from an earlier step of a test
    // matches too.
    for (const auto& l : Log())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace lumox::test::uastack
