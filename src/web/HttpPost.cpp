// The form POSTs of the web pages: uploads of a setup or firmware archive into the upload
// directory, controls of the web server's outputs with the session's control token, and SMS
// handed to the spool. Each needs the configured user's session: without a user the web is
// read-only, controls and SMS are refused and uploads never start.
#include "database/DatabaseErrors.h"
#include "runtime/Settings.h"
#include "web/HttpForm.h"
#include "web/HttpHandlers.h"
#include "web/HttpResponses.h"
#include "web/HttpSide.h"
#include "web/HttpUpload.h"
#include "web/SmsDirect.h"
#include "web/WebServer.h"
#include "web/WebServerServices.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

namespace Gateway::Web {

namespace {

// Ties a form field's name to the kind, file name and size limit of its upload. The file name sent
// by the client plays no part.
struct UploadField {
    const char* key;
    UploadKind kind;
    const char* file;  // in the upload directory (a history archive: in the history root)
    uint64_t limit;    // the most bytes it may have
};

const UploadField kUploadFields[] = {
    {"setup.new.web.tar.xz", kUploadSetup, "setup.new.web.tar.xz.tmp", kMaxSetupUpload},
    {"firmware.new.web.7z", kUploadFirmware, "firmware.new.web.7z.tmp", kMaxFirmwareUpload},
    {"simhist.archive.bz2", kUploadSimHistory, "simhist_upload.bz2", kMaxSimHistoryUpload},
};

// Called for each piece of an upload field, with off as the piece's place in that field. The first
// piece opens the file and moves the record from kUploadAccepted to the field's kind; later pieces
// go through the same UploadFile. MHD_NO stops the POST processor.
MHD_Result StoreUpload(ConnectionInfo& record, const UploadField& upload, const char* data, uint64_t off, size_t size) {
    if (record.uploadKind == kUploadNone || record.server == nullptr) return MHD_NO;
    // A history archive comes only to its own path, and nothing else comes there.
    if ((upload.kind == kUploadSimHistory) != (record.uri == "/api/simhist/upload")) return MHD_NO;
    if (!record.upload) {
        if (record.uploadKind != kUploadAccepted) return MHD_NO;  // a second upload field
        const std::filesystem::path& dir =
            upload.kind == kUploadSimHistory ? record.server->GetPaths().simHistoryRoot : record.server->GetUploadDir();
        record.upload = std::make_unique<UploadFile>(record.server->Http().uploads, upload.kind, dir / upload.file);
        if (!record.upload->Open()) {
            LOG4CXX_WARN(record.server->GetLogger(), "Upload of " << upload.key << " refused: "
                                                                  << (std::strerror(errno)));
            record.upload.reset();
            return MHD_NO;
        }
        // Set only once the file is open. It outlives a reset of record.upload, so after an
        // exceeded limit or a failed write no later piece can start an upload again.
        record.uploadKind = upload.kind;
    }
    // While one upload is open, a field of another kind must not write into its file.
    if (record.upload->Kind() != upload.kind) return MHD_NO;
    // The end of the piece is tested before its bytes are written. With a limit of 100, off 90 and
    // size 10 pass, while off 90 and size 11 drop the upload.
    if (off + size > upload.limit) {
        LOG4CXX_WARN(record.server->GetLogger(), "Upload of " << upload.key << " exceeds " << upload.limit << " bytes");
        record.upload.reset();
        return MHD_NO;
    }
    // An empty piece still opens the file above, but has nothing to write.
    if (size != 0 && !record.upload->Write(data, size)) {
        record.upload.reset();
        return MHD_NO;
    }
    return MHD_YES;
}

// "+" allowed first, then digits only; anything else could leave the spool directory.
bool IsPhoneNumber(const std::string& number) {
    // "+491" is checked from index 1. An empty text and a lone "+" fail the size test below, as
    // neither holds a digit.
    const std::size_t start = !number.empty() && number[0] == '+' ? 1 : 0;
    if (number.size() <= start) return false;
    return number.find_first_not_of("0123456789", start) == std::string::npos;
}

// Gives execute_post the status to send. An exception from the settings lookup or the SMS object
// is logged and ends as 500, the same answer as when the object's SendSms returns false.
unsigned SendSms(const HttpRequest& request) {
    WebServer& server = request.server;
    const ConnectionInfo& record = request.info;
    if (!server.GetSwitches().sms || !server.GetSwitches().AuthenticationEnabled()) return MHD_HTTP_FORBIDDEN;
    if (!IsPhoneNumber(record.number)) {
        LOG4CXX_WARN(server.GetLogger(), "SMS refused: the number is not a phone number");
        return MHD_HTTP_FORBIDDEN;
    }
    auto& settings = System::Settings::Instance();
    try {
        Protocol::SmsDirect sms(record.number, settings.GetString("sms.temp.path"), settings.GetString("sms.local.path"),
                                server.GetLogger());
        if (sms.SendSms(record.message)) return MHD_HTTP_OK;
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(server.GetLogger(), "SMS to " << record.number << " failed: " << e.what());
    }
    return MHD_HTTP_INTERNAL_SERVER_ERROR;
}

// "value" as an unsigned 32-bit decimal number: a leading "+" allowed, a leading "-" negates
// modulo 2^32; std::invalid_argument for anything else.
uint32_t UnsignedValue(const std::string& text) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // stoull alone would skip leading blanks and stop quietly at the first other character, so the
    // whole text is checked first: "12x", " 12" and "+-5" all throw here.
    if (text.size() <= start || text.find_first_not_of("0123456789", start) != std::string::npos)
        throw std::invalid_argument("not an unsigned number: " + text);
    const unsigned long long magnitude = std::stoull(text.substr(start));
    // stoull throws by itself for what its own type cannot hold. This test catches numbers that
    // fit there but not in 32 bits, such as 4294967296.
    if (magnitude > std::numeric_limits<uint32_t>::max()) throw std::out_of_range("value out of range: " + text);
    const uint32_t value = static_cast<uint32_t>(magnitude);
    // Unsigned subtraction wraps by definition: "-1" becomes 4294967295, and "-0" stays 0.
    return negative ? 0u - value : value;
}

double DoubleValue(const std::string& text) {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    // stod stops at the first character it cannot use. For "1.5x" used is 3 but the size is 4, so
    // the text is refused; a text without a number has already thrown in stod.
    if (used != text.size()) throw std::invalid_argument("not a number: " + text);
    return value;
}

// The words are compared exactly. An action that is neither of the two gives the operate bits, and
// execute_post has already made sure that it is not empty.
uint32_t ControlBits(const std::string& action) {
    if (action == "select") return kWebSelectBits;
    if (action == "cancel") return kWebCancelBits;
    return kWebOperateBits;
}

// The status, or none when the control failed (logged; the connection closes unanswered).
std::optional<unsigned> WebControl(const HttpRequest& request) {
    WebServer& server = request.server;
    const ConnectionInfo& record = request.info;
    const SessionInfo* session = server.Sessions().FindById(request.sessionId);
    // The empty session token is ruled out before the comparison, so a session without a token can
    // never match. The checks stand before any conversion, so a refused request touches no output.
    if (session == nullptr || session->token.empty() || session->token != record.token ||
        server.GetSwitches().ForbidOutputs()) {
        LOG4CXX_WARN(server.GetLogger(), "Web control of " << record.id << " refused");
        return MHD_HTTP_BAD_REQUEST;
    }
    if (record.type != "DO" && record.type != "AO") return MHD_HTTP_BAD_REQUEST;
    const uint32_t bits = ControlBits(record.action);
    const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
    // The conversions, the object lookup and Control may throw. A std::exception is logged here
    // and becomes an empty result, unlike the refusals above, which have a status to send.
    try {
        const auto& objects = server.GetServices().objects;
        if (!objects) throw Database::ObjectNotFound();
        if (record.type == "DO") {
            const uint32_t value = UnsignedValue(record.value);
            FindWebObject(objects->GetDigitalOutputs(), record.id).Control(value, bits, now, "control", "recv", 0);
        } else {
            const double value = DoubleValue(record.value);
            FindWebObject(objects->GetAnalogOutputs(), record.id).Control(value, bits, now, "control", "recv", 0);
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(server.GetLogger(), "Output Control Error: " << e.what());
        return std::nullopt;
    }
    LOG4CXX_INFO(server.GetLogger(), "Web control of " << record.id << " (" << record.type << " " << record.value
                                                       << ", bits 0x" << std::hex << bits << std::dec << ") by user "
                                                       << (server.GetSwitches().user ? server.GetSwitches().user->name
                                                                                     : std::string()));
    return MHD_HTTP_OK;
}

}  // namespace

// The POST processor calls this for the pieces of the form's fields, with the request's record as
// cls. StoreFormField has the first say, then the key is compared exactly with the upload fields.
// A long value arrives in several calls, told apart by off, so nothing here may take one call for
// a whole field.
MHD_Result post_iterator(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                         const char* data, uint64_t off, size_t size) {
    auto& record = *static_cast<ConnectionInfo*>(cls);
    if (key == nullptr) return MHD_NO;
    if (StoreFormField(record, key, data, off, size)) return MHD_YES;
    for (const UploadField& upload : kUploadFields)
        if (std::strcmp(key, upload.key) == 0) return StoreUpload(record, upload, data, off, size);
    if (record.server != nullptr)
        LOG4CXX_WARN(record.server->GetLogger(), "POST of " << record.uri << " refused: unexpected field " << key);
    return MHD_NO;
}

// Acts on what post_iterator collected and chooses by the fields that are filled: message and
// number make an SMS, a complete control set makes a control, and only then does /filepost count.
// A request that fits none of them gets 400.
MHD_Result execute_post(const HttpRequest& request) {
    ConnectionInfo& record = request.info;
    WebServer& server = request.server;
    // Decided before the request lock is taken, so this function does not hold the lock during the
    // import. The import also provides the answer itself.
    if (record.uri == "/api/simhist/upload") return ImportSimHistArchive(request);
    std::lock_guard<std::mutex> lock(server.RequestLock());
    unsigned status = MHD_HTTP_BAD_REQUEST;
    if (!record.message.empty() && !record.number.empty()) {
        status = SendSms(request);
    } else if (!record.addressUp.empty() && !record.value.empty() && !record.action.empty() && !record.token.empty() &&
               !record.type.empty() && !record.id.empty()) {
        const std::optional<unsigned> answered = WebControl(request);
        // MHD_NO makes the daemon close the connection without a response.
        if (!answered) return MHD_NO;
        status = *answered;
    } else if (server.GetSwitches().FileTransferAllowed() && record.uri == "/filepost") {
        status = MHD_HTTP_OK;
        if (record.upload) {
            // Copied before Commit, so both log lines can name the target whatever Commit does to
            // the object.
            const std::string target = record.upload->Target().string();
            if (record.upload->Commit()) {
                LOG4CXX_INFO(server.GetLogger(), "Upload stored as " << target);
            } else {
                LOG4CXX_ERROR(server.GetLogger(), "Upload could not be stored as " << target);
                status = MHD_HTTP_INTERNAL_SERVER_ERROR;
            }
        }
    }
    // Reached by SMS, controls and refused requests as well, so an upload sent along with one of
    // those is dropped uncommitted.
    record.upload.reset();
    return SendPage(request, status, kPostPage);
}

}  // namespace Gateway::Web
