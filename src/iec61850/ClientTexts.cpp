/*
 * Cuts object references into their parts, reads bit texts of quality and double points, and puts
 * provider statuses into words. CutPath does the cutting for SplitPath and CutReference, which
 * first limit the input and then copy the parts into fixed buffers; SplitReference instead gives a
 * list with one part per "$". StatusText yields symbolic names, while FailureWords yields
 * sentences and also weighs the IED's answer text. Apart from constant tables nothing is kept
 * between calls. C strings may be null and then count as empty.
 */
#include "iec61850/ClientTexts.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "iec61850/ProviderClient.h"
#include "runtime/SplitString.h"

namespace Gateway::Protocol::Iec61850 {

namespace {

// Copies the text into a buffer of kReferenceSize bytes, cut to fit.
void Put(char* out, const std::string& text) {
    // One byte is kept for the terminator, so a text of 512 bytes or more is cut to 511 without
    // notice.
    const std::size_t n = std::min(text.size(), kReferenceSize - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The reference as it fits a reference buffer.
std::string Bounded(const char* reference) {
    // Null becomes an empty text, which CutPath then reports as NoLn. The bounded length means
    // that no more than 511 bytes are read, terminator or not.
    if (reference == nullptr) return {};
    return std::string(reference, strnlen(reference, kReferenceSize - 1));
}

}  // namespace

// For "LD1/LLN0$BR$rcb01" the slash is at 3 and the dollar at 8, so fc is "BR" from 9, restAt
// moves from 11 past the "$" to 12, and rest is "rcb01". The parts are written only when both
// separators were found.
CutResult CutPath(const std::string& text, ReferenceParts& cut) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) return CutResult::NoLn;
    // The search starts behind the slash, so a "$" inside the logical device's name is not
    // mistaken for the separator.
    const std::size_t dollar = text.find('$', slash + 1);
    if (dollar == std::string::npos) return CutResult::NoFc;
    cut.ld = text.substr(0, slash);
    cut.ln = text.substr(slash + 1, dollar - slash - 1);
    // May come out shorter than two characters: "LD1/LLN0$" gives an empty constraint and an empty
    // rest and still counts as Ok.
    cut.fc = text.substr(dollar + 1, 2);
    std::size_t restAt = dollar + 1 + cut.fc.size();
    if (restAt < text.size() && text[restAt] == '$') ++restAt;
    cut.rest = text.substr(std::min(restAt, text.size()));
    return CutResult::Ok;
}

namespace {

const std::map<int, const char*>& LibraryErrorNames() {
    static const std::map<int, const char*> names = {
        {ERROR_SOCKET_IO, "ERROR_SOCKET_IO"},
        {ERROR_PROVIDER_SOCKET, "ERROR_PROVIDER_SOCKET"},
        {ERROR_PROVIDER_CONNECT, "ERROR_PROVIDER_CONNECT"},
        {ERROR_WRITE_REQ_SERVICE, "ERROR_WRITE_REQ_SERVICE"},
        {ERROR_WRITE_REQ_ATTR, "ERROR_WRITE_REQ_ATTR"},
        {ERROR_READ_CONF, "ERROR_READ_CONF"},
        {ERROR_ID, "ERROR_ID"},
        {ERROR_USER_SOCKET, "ERROR_USER_SOCKET"},
        {ERROR_MUTEX_INIT, "ERROR_MUTEX_INIT"},
        {ERROR_MUTEX_LOCK, "ERROR_MUTEX_LOCK"},
        {ERROR_MUTEX_UNLOCK, "ERROR_MUTEX_UNLOCK"},
        {ERROR_INIT, "ERROR_INIT"},
        {ERROR_NO_CONNECTIONS, "ERROR_NO_CONNECTIONS"},
        {ERROR_CLOSE_RELEASE, "ERROR_CLOSE_RELEASE"},
        {ERROR_CLOSE, "ERROR_CLOSE"},
        {ERROR_ATTR, "ERROR_ATTR"},
        {ERROR_OPERATE, "ERROR_OPERATE"},
        {ERROR_ANSWER_TOO_LONG, "ERROR_ANSWER_TOO_LONG"},
    };
    return names;
}

// Indexed by the status itself, so the order is the meaning: 0 is the first name and 17 the last.
// StatusText checks that range with literal numbers, which have to follow when the table grows.
const char* const kMmsClientResults[] = {
    "MMS_CLIENT_OK",
    "MMS_CLIENT_SERVER_NOT_DEFINED",
    "MMS_CLIENT_SERVER_NOT_CONNECTED",
    "MMS_CLIENT_CONNECTION_TERMINATED",
    "MMS_CLIENT_FLOW_CONTROLLED",
    "MMS_CLIENT_MAX_SERVICES_EXCEEDED",
    "MMS_CLIENT_EMPTY_READ",
    "MMS_CLIENT_NO_RESOURCES",
    "MMS_CLIENT_ENCODING_FAILURE",
    "MMS_CLIENT_BAD_TRANSACTION",
    "MMS_CLIENT_NO_TRANSACTIONS",
    "MMS_CLIENT_TRANSPORT_CLOSED",
    "MMS_CLIENT_TIMED_OUT",
    "MMS_CLIENT_BAD_CONNECTION_STATE",
    "MMS_CLIENT_APPLICATION_ERROR",
    "MMS_CLIENT_BAD_PARAMETERS",
    "MMS_CLIENT_CONFIRMED_ERROR",
    "MMS_CLIENT_REJECTED",
};

// Indexed by the AddCause number, 0 to 18. The first entry also serves AddCauseName for numbers
// outside the table.
const char* const kAddCauses[] = {
    "Unknown",
    "not-supported",
    "Blocked-by-switching-hierarchy",
    "Select-failed",
    "Invalid-position",
    "Position-reached",
    "Parameter-change-in-execution",
    "Step-limit",
    "Blocked-by-Mode",
    "Blocked-by-process",
    "Blocked-by-interlocking",
    "Blocked-by-synchrocheck",
    "Command-already-in-execution",
    "Blocked-by-health",
    "1-of-n-control",
    "Abortion-by-cancel",
    "Time-limit-over",
    "Abortion-by-trip",
    "Object-not-selected",
};

}  // namespace

int SplitPath(const char* reference, char* ld, char* ln, char* fc, char* rest, const log4cxx::LoggerPtr& logger) {
    const std::string text = Bounded(reference);
    ReferenceParts cut;
    switch (CutPath(text, cut)) {
    case CutResult::NoLn: LOG4CXX_ERROR(logger, "SplitPath " << text << ", no LN"); return 1;
    case CutResult::NoFc: LOG4CXX_ERROR(logger, "SplitPath " << text << ", no FC and so on"); return 1;
    case CutResult::Ok: break;
    }
    // The caller's buffers are written only from here on, so after a return of 1 they hold what
    // they held before.
    Put(ld, cut.ld);
    Put(ln, cut.ln);
    // CutPath delivers at most two characters, so with the terminator this fits the three bytes of
    // fc.
    std::memcpy(fc, cut.fc.c_str(), cut.fc.size() + 1);
    Put(rest, cut.rest);
    return 0;
}

bool CutReference(const char* reference, IEC61850_REFERENCE* out) {
    // Zeroing comes before the cut so that a false return leaves empty fields and not those of an
    // earlier reference.
    std::memset(out, 0, sizeof *out);
    ReferenceParts cut;
    if (CutPath(Bounded(reference), cut) != CutResult::Ok) return false;
    Put(out->ld, cut.ld);
    Put(out->ln, cut.ln);
    std::memcpy(out->fc, cut.fc.c_str(), cut.fc.size() + 1);
    // Without a further "$" this is npos and the whole rest becomes the name. A rest of
    // "Pos$stVal;x" gives the name "Pos" and the attribute "stVal".
    const std::size_t dollar = cut.rest.find('$');
    Put(out->name, cut.rest.substr(0, dollar));
    if (dollar != std::string::npos) {
        const std::string attribute = cut.rest.substr(dollar + 1);
        Put(out->attribute, attribute.substr(0, attribute.find(';')));
    }
    return true;
}

void GetTimeQuality(const char* text, bool* invalid, const log4cxx::LoggerPtr& logger) {
    // A missing or short text leaves invalid false, so an absent time quality does not spoil a
    // value.
    const std::size_t length = text == nullptr ? 0 : std::strlen(text);
    if (length == 0) LOG4CXX_DEBUG(logger, "Timequality buffer empty");
    *invalid = length > 7 && (text[1] == '1' || text[2] == '1');
}

void QualityFromBits(const char* text, bool* invalid, bool* notTopical) {
    // Each position is tested against the length first, and a missing one counts as 0. "11"
    // therefore sets both flags, and an empty text clears both.
    const std::size_t length = text == nullptr ? 0 : std::strlen(text);
    *notTopical = length > 0 && text[0] == '1';
    *invalid = length > 1 && text[1] == '1';
}

void DoublePointFromBits(const char* text, char* value) {
    // The result is the number 0 to 3, not a digit character. A missing character counts as 0, so
    // "1" alone gives 2.
    const std::size_t length = text == nullptr ? 0 : std::strlen(text);
    *value = static_cast<char>((length > 0 && text[0] == '1' ? 2 : 0) + (length > 1 && text[1] == '1' ? 1 : 0));
}

// The position in the table is the code, as in the ctlModel numbering of IEC 61850. The caller's
// text is overwritten when no name matches, so a caller that wants to log the original has to keep
// a copy.
int ControlModelCode(std::string& text) {
    static const char* const kModels[] = {"status-only", "direct-with-normal-security", "sbo-with-normal-security",
                                          "direct-with-enhanced-security", "sbo-with-enhanced-security"};
    for (int code = 0; code < 5; ++code)
        if (text == kModels[code]) return code;
    text = "missing-from-qnv-xml-configuration";
    return -1;
}

std::string StatusText(int status) {
    const auto& names = LibraryErrorNames();
    // The library's own errors go first; numbers they do not cover then go to the result table,
    // the one special text and finally the plain number.
    const auto found = names.find(status);
    if (found != names.end()) return found->second;
    if (status >= 0 && status <= 17) return kMmsClientResults[status];
    if (status == -801) return "\"Error is visible in return value\"";
    return "Errorcode " + std::to_string(status);
}

std::string FailureWords(int status, const std::string& iedText) {
    const std::string code = "(status " + std::to_string(status) + ")";
    // An access error of the IED: "error, <code>(<name>)".
    const std::size_t open = iedText.find('(');
    // Searching from the end keeps a name with brackets of its own whole. "error,
    // 3(object-access-denied)" gives the name object-access-denied and the answer "the IED denies
    // access to it (object-access-denied)"; empty brackets do not count as an access error.
    const std::size_t close = iedText.rfind(')');
    const bool accessError = iedText.rfind("error, ", 0) == 0 && open != std::string::npos &&
                             close != std::string::npos && close > open + 1;
    // The IED's text is used for these two statuses only. With any other status, or a text of
    // another form, the number alone decides below.
    if ((status == -800 || status == -801) && accessError) {
        const std::string name = iedText.substr(open + 1, close - open - 1);
        const char* words = name == "object-non-existent" || name == "object-undefined" ? "the IED has no such object"
                            : name == "invalid-address"           ? "the IED has no such address"
                            : name == "hardware-fault"            ? "the IED reports a hardware fault"
                            : name == "object-access-denied"      ? "the IED denies access to it"
                            : name == "object-access-unsupported" ? "the IED does not allow this access to it"
                            : name == "type-inconsistent"         ? "the value does not have the object's type"
                            : name == "object-value-invalid"      ? "the IED refuses the value"
                            : name == "temporarily-unavailable"   ? "the object is unavailable for the moment"
                                                                  : "the IED refused it";
        return std::string(words) + " (" + name + ")";
    }
    switch (status) {
    case 0: return "done";
    case -800: return "the IED refused the read " + code;
    case -801:
    case -802: return "the IED refused the write " + code;
    case -3000: return "the path names no logical device " + code;
    case -4000: return "the path names no logical node " + code;
    case -5000: return "the path names no functional constraint " + code;
    case -6000: return "the path names no data object " + code;
    case -1000: return "the provider refused the request's arguments " + code;
    case -1001: return "the IED deleted nothing " + code;
    case -1111: return "the IED lists more names than the provider keeps " + code;
    case 2:
    case 3:
    case 11:
    case 13: return "no association with the IED " + code;
    case 8: return "the provider cannot encode the request: a value to write is no value text it reads " + code;
    case 12: return "the IED did not answer in time " + code;
    case 14:
    case 16:
    case 17: return "the IED refused the request " + code;
    case ERROR_SOCKET_IO:
    case ERROR_READ_CONF:
    case ERROR_WRITE_REQ_SERVICE:
    case ERROR_WRITE_REQ_ATTR:
    case ERROR_PROVIDER_SOCKET:
    case ERROR_PROVIDER_CONNECT: return "no answer from the provider daemon " + code;
    case ERROR_ID:
    case ERROR_USER_SOCKET: return "the client has no association at the moment " + code;
    case ERROR_ATTR: return "a part of the request is missing or too long " + code;
    default: break;
    }
    // Stands behind the switch so that a code with a case of its own keeps its more exact words
    // even if it lies between -8 and -2.
    if (status <= -2 && status >= -8) return "the provider daemon could not complete the request " + code;
    return "the request failed " + code;
}

const char* AddCauseName(const std::string& valueText) {
    // A text without a number gives 0 and so "Unknown"; a negative one wraps to a huge unsigned
    // value and ends at "Unknown" as well.
    const unsigned long value = std::strtoul(valueText.c_str(), nullptr, 10);
    return value <= 18 ? kAddCauses[value] : kAddCauses[0];
}

std::string RcbText(const std::string& ld, const std::string& ln, const std::string& name, bool buffered) {
    return ld + "/" + ln + (buffered ? "$BR$" : "$RP$") + name;
}

std::string QuoteText(const std::string& text) { return "\"" + text; }

bool SplitReference(const std::string& reference, std::vector<std::string>& parts) {
    // The halves are split off separately so that a refused reference leaves parts untouched. On
    // success the pieces are appended, so callers that use fixed indices have to pass an empty
    // vector.
    std::vector<std::string> halves;
    SplitString(reference, '/', halves);
    if (halves.size() != 2) return false;
    parts.push_back(halves[0]);
    SplitString(halves[1], '$', parts);
    return true;
}

}  // namespace Gateway::Protocol::Iec61850
