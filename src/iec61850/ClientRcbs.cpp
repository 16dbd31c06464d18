// Report control blocks in the IED: enabling one (reservation, the settings the client may
// write, the entry to resume from, RptEna, then what the IED holds), disabling it, and the data
// set the client makes for a block whose ReportControl entry asks for it.
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include "iec61850/ClientListing.h"
#include "iec61850/Iec61850Client.h"

namespace Gateway::Protocol::Iec61850 {

namespace {

// The first bit stays clear and the rest are set. The setup's override and the optFields setting
// both write this same text.
constexpr char kOptFields[] = "[0111111111]";
constexpr char kEmptyText[] = "\"\"";  // the value text of an empty visible string

// A value text buffer of the provider's size holding text.
struct TextBuffer {
    explicit TextBuffer(const std::string& text = {}) {
        // Longer text is cut so that the terminator still fits in the buffer.
        const std::size_t n = std::min(text.size(), sizeof data - 1);
        std::memcpy(data, text.data(), n);
        data[n] = '\0';
    }
    std::string Text() {
        // The provider writes into this buffer, so the last byte is made a terminator before the
        // text is read as a C string.
        data[sizeof data - 1] = '\0';
        return data;
    }
    char data[PROVIDER_TEXT_SIZE] = {};
};

// The values of an mms_read answer ("v1,v2,..."), one per name: a value that begins with a
// double quote runs to the next double quote, commas included.
std::vector<std::string> SplitValues(const std::vector<const char*>& names, const std::string& answer) {
    std::vector<std::string> values;
    std::size_t at = 0;
    // The name lists end with a null pointer for the provider's sake; stopping there keeps one
    // value per real name.
    for (std::size_t i = 0; i < names.size() && names[i] != nullptr; ++i) {
        std::size_t end = answer.size();
        if (at < answer.size() && answer[at] == '"') {
            // For the answer "a,b",+5 (quotes included) the closing quote is at 4, so end is 5,
            // the first value keeps its comma and quotes, and the next one starts at 6 with +5.
            // Without a closing quote the rest of the answer is one value.
            const std::size_t quote = answer.find('"', at + 1);
            if (quote != std::string::npos) end = quote + 1;
        } else if (at < answer.size()) {
            end = std::min(answer.find(',', at), answer.size());
        }
        // An answer with too few values is filled up with empty texts, so callers may index the
        // result by the position of a name.
        values.push_back(at < answer.size() ? answer.substr(at, end - at) : "");
        // Steps over the comma. After the last value this lies one past the end, which is why at
        // is compared with the size before each use.
        at = end + 1;
    }
    return values;
}

// An mms_read answer as name=value pairs joined by ", ".
std::string NamedValues(const std::vector<const char*>& names, const std::string& answer) {
    std::ostringstream out;
    const std::vector<std::string> values = SplitValues(names, answer);
    for (std::size_t i = 0; i < values.size(); ++i) out << (i > 0 ? ", " : "") << names[i] << "=" << values[i];
    return out.str();
}

// An unsigned value text ("+<digits>") in ms; 0 for any other text or one beyond a day.
uint32_t Milliseconds(const std::string& text) {
    // The sign and at most eight digits: the largest number, 99999999, cannot overflow 32 bits in
    // the loop below.
    if (text.size() < 2 || text[0] != '+' || text.size() > 9) return 0;
    uint32_t value = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    // "+5000" gives 5000 and "+86400000" is still taken, while "+86400001" gives 0, which callers
    // treat like no period.
    return value <= 86400000u ? value : 0;
}

}  // namespace

// Callers pass the status of a provider call and stop at once when this returns true, because the
// client is then on its way to Release. False leaves the handling of the status, good or bad, to
// the caller.
bool Iec61850Client::LeaveOnLostConnection(int status, const log4cxx::LoggerPtr& logger, const std::string& what) {
    if (!ConnectionLost(status)) return false;
    // Told once: every request after it fails the same way until the association is made anew.
    if (!providerLost_) {
        providerLost_ = true;
        // A reply that did not come in time (or the daemon closed the connection): the library
        // has ended the connection's stream, so that no late reply is taken for another request's.
        const std::string silence = status == ERROR_READ_CONF && ioLimitMs_ > 0
                                        ? " (no reply within " + std::to_string(ioLimitMs_) +
                                              " ms, or the connection ended)"
                                        : std::string();
        LOG4CXX_ERROR(logger, what << ": the provider connection failed with status " << StatusText(status) << silence
                                   << ", release");
    }
    // Set during a release as well: DisableRcbs looks at it before each block and stops sending
    // requests once it is true.
    connectionLost_ = true;
    // A release in progress goes on as it is.
    if (!releasing_) {
        SetState(Release);
        clientTimer_.StartMs(kRetryMs);
    }
    return true;
}

// Reads one attribute with the call for the block's kind. The text buffer must have the provider's
// text size; after a failure the callers log what it holds as the error text.
int Iec61850Client::GetRcbValue(const IEC61850_SERVER_RCB& rcb, const char* attribute, char* text) {
    return rcb.unbuffered != 0
               ? api_->GetUrcbValues(connectionIndex_, rcb.ld.c_str(), rcb.ln.c_str(), rcb.name.c_str(), attribute, text)
               : api_->GetBrcbValues(connectionIndex_, rcb.ld.c_str(), rcb.ln.c_str(), rcb.name.c_str(), attribute, text);
}

// The text is not const because it serves both ways: it carries the value in, and after a failure
// callers log its content as the error. A buffer once used for a failed write therefore no longer
// holds the value.
int Iec61850Client::SetRcbValue(const IEC61850_SERVER_RCB& rcb, const char* attribute, char* text) {
    return rcb.unbuffered != 0
               ? api_->SetUrcbValues(connectionIndex_, rcb.ld.c_str(), rcb.ln.c_str(), rcb.name.c_str(), attribute, text)
               : api_->SetBrcbValues(connectionIndex_, rcb.ld.c_str(), rcb.ln.c_str(), rcb.name.c_str(), attribute, text);
}

// The attributes RcbEnable writes, in their order; failed is set when the block must not be
// enabled (the data set could not be made, or the connection was lost).
std::vector<Iec61850Client::WriteItem> Iec61850Client::EnableWrites(IEC61850_SERVER_RCB& rcb, bool& failed) {
    const log4cxx::LoggerPtr& logger = rcbEnableLogger_;
    const std::string reference = RcbText(rcb);
    const bool configured = rcb.configured != 0;
    // An attribute the setup does not mention counts as not dynamic.
    const auto dynamic = [this](const char* attribute) {
        const auto it = setup_.rcbAttributeDynamic.find(attribute);
        return it != setup_.rcbAttributeDynamic.end() && it->second;
    };
    // An override word of the comment, else the settings of the setup.
    const auto wanted = [&](const char* attribute, bool settings) {
        // For trgOps the words are "ovr-trgOps-true" and "ovr-trgOps-false". The first wins when
        // both are present, and without either the settings decide.
        const std::string word = std::string("ovr-") + attribute;
        if (HasCommentWord((word + "-true").c_str())) return true;
        return !HasCommentWord((word + "-false").c_str()) && settings;
    };
    std::vector<WriteItem> items;
    failed = false;

    if (rcb.unbuffered != 0) {
        // The reservation goes first so that the block is held for this client before its settings
        // are changed.
        items.push_back({"Resv", "T"});
    } else {
        TextBuffer text;
        // Only the success of this read matters, not the value: a block that answers has the
        // attribute and can be reserved with it. Otherwise the enabling goes on without a
        // reservation, unless the connection was lost.
        const int status = GetRcbValue(rcb, "ResvTms", text.data);
        if (status == 0) {
            items.push_back({"ResvTms", "2"});
        } else {
            if (LeaveOnLostConnection(status, logger, "get ResvTms " + reference)) {
                failed = true;
                return items;
            }
            LOG4CXX_WARN(logger, "get ResvTms, status=" << status << "(" << text.Text() << ")," << rcb.ld << "/" << rcb.ln
                                                        << "." << rcb.name << " => Edition 1 IED");
        }
    }
    // This override also applies to blocks without a ReportControl entry, unlike the settings
    // below, which need configured.
    if (setup_.overrideOptFlds) items.push_back({"OptFlds", kOptFields});
    // The data set has to exist before DatSet can name it. CreateDataSet also empties the block's
    // DatSet in the IED, so this must stay ahead of the DatSet item.
    if (configured && rcb.createDataSet != 0) {
        const int status = CreateDataSet(rcb, 0);
        if (status != 0) {
            // A lost connection goes to Release with the blocks still in use; a data set the IED
            // refuses ends the use of report control blocks.
            if (!ConnectionLost(status)) rcbsInUse_ = false;
            failed = true;
            return items;
        }
    }
    if (configured && wanted("datSet", dynamic("datSet"))) items.push_back({"DatSet", rcb.datSet});
    if (configured && wanted("optFields", rcb.writeSettings && dynamic("optFields")))
        items.push_back({"OptFlds", kOptFields});
    // Without the override word the text is built from the block's flags in the order data change,
    // quality change, data update, integrity, general interrogation. Data change and integrity
    // alone give "[010010]". The leading 0 is the reserved bit, and RcbEnable relies on the same
    // positions when it reads TrgOps back.
    if (configured && wanted("trgOps", rcb.writeSettings && dynamic("trgOps"))) {
        std::string trgOps = "[011111]";
        if (!HasCommentWord("ovr-trgOps-true")) {
            trgOps = "[0";
            for (const bool on : {rcb.dataChange != 0, rcb.qualityChange != 0, rcb.dataUpdate != 0,
                                  rcb.integrityPeriod != 0, rcb.generalInterrogation != 0})
                trgOps += on ? '1' : '0';
            trgOps += "]";
        }
        items.push_back({"TrgOps", trgOps});
    }
    // A period of 0 is not written, even when the override word asks for it. A period of 5000
    // becomes "+5000".
    if (configured && rcb.integrityPeriod != 0 && wanted("intgPd", rcb.writeSettings && dynamic("intgPd")))
        items.push_back({"IntgPd", "+" + std::to_string(rcb.integrityPeriod)});
    // A buffered block either resumes after the last entry this client received or, when no entry
    // id is kept, has its buffer emptied so that old entries are not sent. Both have to reach the
    // IED before RptEna.
    if (rcb.unbuffered == 0) {
        if (rcb.entryId[0] != '\0') {
            rcb.entryId[sizeof rcb.entryId - 1] = '\0';
            items.push_back({"EntryID", rcb.entryId});
            LOG4CXX_INFO(logger, "Restoring EntryId " << rcb.entryId << " of BRCB " << reference);
            // The id is used once. Unless a report stores a new one in the meantime, the next
            // enabling purges the buffer instead.
            rcb.entryId[0] = '\0';
        } else {
            items.push_back({"PurgeBuf", "T"});
            LOG4CXX_INFO(logger, "PurgeBuf for BRCB " << reference);
        }
    }
    // RptEna follows the settings because an IED refuses changes to an enabled block, and GI
    // follows RptEna because a general interrogation needs an enabled block.
    items.push_back({"RptEna", "T"});
    if (rcb.writeSettings) items.push_back({"GI", "T"});
    return items;
}

// Returns 0 when the IED confirms the block as enabled and its ConfRev is known, else -1. The
// block must read RptEna=F first; then the attributes from EnableWrites go out in one write, and a
// second read of RptEna decides the outcome. A lost connection also gives -1, with the change to
// Release already begun by LeaveOnLostConnection.
int Iec61850Client::RcbEnable(IEC61850_SERVER_RCB& rcb) {
    const log4cxx::LoggerPtr& logger = rcbEnableLogger_;
    const std::string reference = RcbText(rcb);
    // The first report after enabling carries sequence number 0, and ProcessReport compares it
    // with this value.
    rcb.expectedSeqNum = 0;

    TextBuffer enabled;
    int status = GetRcbValue(rcb, "RptEna", enabled.data);
    if (status != 0) {
        if (LeaveOnLostConnection(status, logger, "get RptEna " + reference)) return -1;
        LOG4CXX_ERROR(logger, "get RptEna, status=" << status << "(" << enabled.Text() << ")," << rcb.ld << "/" << rcb.ln
                                                    << "$" << rcb.name << " DatSet=" << rcb.datSet
                                                    << " urcb=" << rcb.unbuffered);
        return -1;
    }

    // Serves the log alone: a failed read is a warning and the enabling continues, unless the
    // connection was lost.
    if (setup_.mmsReadRpt) {
        std::vector<const char*> names = {"RptID", "RptEna", "DatSet", "OptFlds", "TrgOps", "IntgPd", "BufTm", "ConfRev"};
        if (rcb.unbuffered == 0) names.push_back("EntryID");
        names.push_back(nullptr);
        char answer[PROVIDER_NAME_SIZE] = {};
        status = api_->MmsRead(connectionIndex_, reference.c_str(), names.data(), answer);
        answer[sizeof answer - 1] = '\0';
        if (status != 0) {
            if (LeaveOnLostConnection(status, logger, "Pre-enable mms_read " + reference)) return -1;
            LOG4CXX_WARN(logger, "Pre-enable mms_read failed: status=" << status << "(" << answer << ") for " << reference);
        } else {
            LOG4CXX_INFO(logger, "Pre-enable RCB values for " << reference << ": " << NamedValues(names, answer));
        }
    }

    const std::string value = enabled.Text();
    if (value == "T") {
        // Another client holds the block: said once, not at every retry.
        if (!rcb.usedByOtherLogged)
            LOG4CXX_ERROR(logger, "report enabled => rcb used by other client, " << rcb.ld << "/" << rcb.ln << "$"
                                                                                 << rcb.name << " DatSet=" << rcb.datSet);
        else
            LOG4CXX_TRACE(logger, "still used by other client: " << reference);
        rcb.usedByOtherLogged = true;
        return -1;
    }
    // Cleared so that the next time another client takes the block it is logged as an error again.
    rcb.usedByOtherLogged = false;
    if (value != "F") {
        LOG4CXX_ERROR(logger, "value formating, " << rcb.ld << "/" << rcb.ln << "$" << rcb.name << " " << value);
        return -1;
    }

    LOG4CXX_INFO(logger, "rcb enable, " << rcb.ld << "/" << rcb.ln << "$" << rcb.name << " DatSet=" << rcb.datSet);
    bool failed = false;
    // Besides building the list this may create the data set in the IED, and it uses up the kept
    // entry id, so it is called only once the block is known to be free.
    const std::vector<WriteItem> items = EnableWrites(rcb, failed);
    if (failed) return -1;

    std::vector<const char*> names;
    std::vector<std::string> values;
    std::vector<char*> valuePointers, resultPointers;
    // Made at full size at once, since pointers into these buffers are handed to the provider.
    std::vector<TextBuffer> results(items.size());
    for (const WriteItem& item : items) {
        LOG4CXX_INFO(logger, "mms write " << reference << "$" << item.name << "=" << item.value);
        names.push_back(item.name.c_str());
        // The first value receives the error text of a failed call.
        values.push_back(item.value);
        values.back().resize(std::max<std::size_t>(item.value.size() + 1, PROVIDER_NAME_SIZE), '\0');
    }
    names.push_back(nullptr);
    // Pointers are taken only after the last push_back, because a growing vector moves its strings
    // and would leave earlier pointers dangling.
    for (std::string& v : values) valuePointers.push_back(&v[0]);
    for (TextBuffer& r : results) resultPointers.push_back(r.data);
    status = api_->MmsWrite(connectionIndex_, reference.c_str(), names.data(), valuePointers.data(),
                            resultPointers.data());
    // A failed write does not end the enabling here, and neither does an error of a single
    // attribute below. The read of RptEna that follows tells whether the block is enabled.
    if (status != 0) {
        if (LeaveOnLostConnection(status, logger, "mms write " + reference)) return -1;
        LOG4CXX_ERROR(logger, "mms write " << status << "(" << (values.empty() ? "" : values[0].c_str()) << ")");
    }
    // Results stand in the order of the items; an empty text means the attribute was accepted.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string result = results[i].Text();
        if (!result.empty())
            LOG4CXX_WARN(logger, "RcbEnable: mms write attrbiute " << items[i].name << " failed with error: " << result);
    }

    TextBuffer after;
    status = GetRcbValue(rcb, "RptEna", after.data);
    if (status != 0) {
        if (LeaveOnLostConnection(status, logger, "get RptEna " + reference)) return -1;
        LOG4CXX_ERROR(logger, "get RptEna=T, status=" << status << "(" << after.Text() << ")," << reference);
        return -1;
    }
    const std::string now = after.Text();
    if (now == "F") {
        LOG4CXX_ERROR(logger, "failed to enable report " << reference << " RptEna = F");
        return -1;
    }
    if (now != "T") {
        LOG4CXX_ERROR(logger, "report enable formating value=" << now);
        return -1;
    }

    LOG4CXX_INFO(logger, "report enable ok " << reference);
    rcb.lastReport = std::chrono::steady_clock::now();
    // The integrity period of a configured block as written, until the IED says what it holds.
    rcb.integrityMs = rcb.configured != 0 ? rcb.integrityPeriod : 0;
    // Stays 0 when the read below fails; the block counts as enabled all the same.
    rcb.bufferMs = 0;
    // The order matters below: TrgOps and IntgPd are taken by their positions 3 and 4, and BufTm
    // stands last so that values.back() finds it whether or not EntryID was added.
    std::vector<const char*> readNames = {"RptID", "DatSet", "OptFlds", "TrgOps", "IntgPd", "ConfRev"};
    if (rcb.unbuffered == 0) readNames.push_back("EntryID");
    readNames.push_back("BufTm");
    for (const char* name : readNames) LOG4CXX_INFO(logger, "mms read " << reference << "$" << name);
    readNames.push_back(nullptr);
    char answer[PROVIDER_NAME_SIZE] = {};
    status = api_->MmsRead(connectionIndex_, reference.c_str(), readNames.data(), answer);
    answer[sizeof answer - 1] = '\0';
    if (status != 0) {
        if (LeaveOnLostConnection(status, logger, "mms read " + reference)) return -1;
        LOG4CXX_ERROR(logger, "mms read " << status << "(" << answer << ")");
    } else {
        LOG4CXX_INFO(logger, "RCB attribute values: " << answer);
        // Integrity reports come only with the integrity trigger (TrgOps "[0" dchg qchg dupd
        // period gi "]") and a period.
        const std::vector<std::string> values = SplitValues(readNames, answer);
        const std::string& trgOps = values[3];
        // In "[010010]" the character at 5 is the integrity bit, so with "+5000" the period is
        // 5000 ms. With "[010000]" it is 0, whatever IntgPd holds.
        rcb.integrityMs = trgOps.size() > 5 && trgOps[0] == '[' && trgOps[5] == '1' ? Milliseconds(values[4]) : 0;
        rcb.bufferMs = Milliseconds(values.back());
    }

    // Read once and then kept over later enablings, so ProcessReport can notice when the IED's
    // reports carry another revision.
    if (rcb.confRevKnown == 0) {
        TextBuffer confRev;
        status = GetRcbValue(rcb, "ConfRev", confRev.data);
        if (status != 0) {
            if (LeaveOnLostConnection(status, logger, "get ConfRev " + reference)) return -1;
            LOG4CXX_ERROR(logger, "get ConfRev, status=" << status << "(" << confRev.Text() << ")");
            return -1;
        }
        // strtoul accepts the leading plus sign of the value text: "+1" gives 1.
        rcb.confRev = static_cast<uint32_t>(std::strtoul(confRev.Text().c_str(), nullptr, 10));
        rcb.confRevKnown = 1;
        LOG4CXX_INFO(logger, "ConfRev=" << rcb.confRev);
    }
    return 0;
}

// Writes RptEna=F, reads it back for the log, and then deletes the data set if the client made one
// for this block. A refusal by the IED is logged and does not keep the data set from being
// deleted; a lost connection ends the work at once.
void Iec61850Client::RcbDisable(IEC61850_SERVER_RCB& rcb) {
    const log4cxx::LoggerPtr& logger = rcbDisableLogger_;
    TextBuffer off("F");
    int status = SetRcbValue(rcb, "RptEna", off.data);
    if (status != 0) {
        if (LeaveOnLostConnection(status, logger, "set RptEna=F " + RcbText(rcb))) return;
        LOG4CXX_ERROR(logger, "set RptEna=F, status=" << status << "(" << off.Text() << ")," << rcb.ld << "/" << rcb.ln
                                                      << "." << rcb.name);
    } else {
        TextBuffer value;
        status = GetRcbValue(rcb, "RptEna", value.data);
        const std::string text = value.Text();
        if (status != 0) {
            if (LeaveOnLostConnection(status, logger, "get RptEna " + RcbText(rcb))) return;
            LOG4CXX_ERROR(logger, "get RptEna failed, status=" << status << "(" << text << ")," << rcb.ld << "/"
                                                               << rcb.ln << "." << rcb.name);
        } else if (text == "F") {
            LOG4CXX_INFO(logger, "RptEna=F ok " << rcb.ld << "/" << rcb.ln << "." << rcb.name);
        } else {
            LOG4CXX_ERROR(logger, "RptEna != F, RptEna = " << text << "," << rcb.ld << "/" << rcb.ln << "." << rcb.name);
        }
    }
    // Comes after the disabling because the data set of an enabled block cannot be taken away. The
    // 1 asks CreateDataSet to delete without making a new one.
    if (rcb.configured != 0 && rcb.createDataSet != 0) CreateDataSet(rcb, 1);
}

void Iec61850Client::DisableRcbs() {
    // Over a provider connection that failed nothing reaches the IED: its association ends with
    // the connection, and the blocks with it.
    connectionLost_ = providerLost_;
    // RcbDisable can set connectionLost_ on the way. The remaining blocks are then just marked as
    // not enabled, without further requests.
    for (IEC61850_SERVER_RCB& rcb : serverRcbs_) {
        if (rcb.enabled == 0) continue;
        // Without a connection the others cannot be reached either.
        if (!connectionLost_) RcbDisable(rcb);
        rcb.enabled = 0;
    }
}

// Replaces the block's data set by one whose members are the client's input objects, in their
// order; with deleteOnly it stops after the deletion. Returns 0 on success, the provider's status
// on failure, or 1 when memory runs out. EnableWrites and RcbDisable call it while the block is
// not meant to be reporting, since DatSet is emptied on the way.
int Iec61850Client::CreateDataSet(IEC61850_SERVER_RCB& rcb, unsigned int deleteOnly) {
    const log4cxx::LoggerPtr& logger = createDataSetLogger_;
    const int index = connectionIndex_;
    // An "@" name belongs to the association and is used as it stands. Other names become a path:
    // LD1, LLN0 and ds1 give "LD1/LLN0$ds1".
    const std::string reference =
        !rcb.dsName.empty() && rcb.dsName[0] == '@' ? rcb.dsName : rcb.dsLd + "/" + rcb.dsLn + "$" + rcb.dsName;

    // Whether the IED has it; the rest of its member listing is taken too, so that the
    // provider's listing starts afresh at the next request.
    Listed l = List([&](int* more, char* entry) {
        return api_->GetDataSetDirectory(index, rcb.dsLd.c_str(), rcb.dsLn.c_str(), rcb.dsName.c_str(), more, entry);
    });
    // Kept from the first answer, because l is overwritten by the listings that follow.
    const bool exists = l.status == 0;
    if (LeaveOnLostConnection(l.status, logger, "CreateDataSet " + reference)) return l.status;
    LOG4CXX_INFO(logger, (exists ? "DATA-SET " : "no DATA-SET ") << reference << (exists ? " exists" : ""));
    // The guard ends a listing in which the provider keeps announcing more entries.
    for (int guard = 0; l.status == 0 && l.moreFollows != 0 && guard < 100000; ++guard) {
        l = List([&](int* more, char* entry) {
            return api_->GetDataSetDirectory(index, rcb.dsLd.c_str(), rcb.dsLn.c_str(), rcb.dsName.c_str(), more, entry);
        });
        if (LeaveOnLostConnection(l.status, logger, "CreateDataSet " + reference)) return l.status;
    }
    // Makes the loop run at least once, as the listing before normally leaves 0 here. The entries
    // are not kept, and an error other than a lost connection just ends the listing.
    l.moreFollows = 1;
    for (int guard = 0; l.moreFollows != 0 && guard < 100000; ++guard) {
        l = List([&](int* more, char* entry) { return api_->GetServerDirectory(index, 0, more, entry); });
        if (LeaveOnLostConnection(l.status, logger, "CreateDataSet " + reference)) return l.status;
        if (l.status != 0) break;
    }

    // An IED does not delete a data set that a control block still refers to, so the reference is
    // emptied first. A refusal is only logged; the deletion then shows whether it mattered.
    TextBuffer empty(kEmptyText);
    int status = SetRcbValue(rcb, "DatSet", empty.data);
    if (status != 0) {
        if (LeaveOnLostConnection(status, logger, "CreateDataSet " + reference)) return status;
        LOG4CXX_INFO(logger, "CreateDataSet: failed to set DatSet to non existent DATA-SET");
    }

    // An existing data set is removed even when a new one is wanted, so that its members match the
    // present input objects. With deleteOnly the deletion is tried even if the listing did not
    // find the set.
    if (deleteOnly != 0 || exists) {
        status = api_->DeleteDataSet(index, reference.c_str());
        if (status != 0) {
            // The result is not needed, since the status goes back to the caller either way; the
            // call is made for the change to Release.
            LeaveOnLostConnection(status, logger, "CreateDataSet " + reference);
            LOG4CXX_ERROR(logger, "failed to delete DATA-SET(" << reference << ") status=" << status);
            return status;
        }
        LOG4CXX_INFO(logger, "delete DATA-SET(" << reference << ") ok");
    }
    if (deleteOnly != 0) return 0;

    std::vector<std::string> names;
    std::vector<const char*> members;
    try {
        // One place more than there are objects, for the null pointer that ends the list.
        members.reserve(inputObjects_.size() + 1);
    } catch (const std::bad_alloc&) {
        LOG4CXX_ERROR(logger, "alloc of " << inputObjects_.size() + 1 << " object ptr's");
        return 1;
    }
    try {
        names.reserve(inputObjects_.size());
        // References are cut to what fits a provider name with its terminator.
        for (const ObjectEntry& input : inputObjects_) names.push_back(input.reference.substr(0, PROVIDER_NAME_SIZE - 1));
    } catch (const std::bad_alloc&) {
        LOG4CXX_ERROR(logger, "alloc of " << inputObjects_.size() << " object names");
        return 1;
    }
    // The pointers refer to the strings in names, which must be complete by now and stay unchanged
    // until the provider call returns.
    for (const std::string& name : names) members.push_back(name.c_str());
    members.push_back(nullptr);
    status = api_->CreateDataSet(index, reference.c_str(), members.data());
    if (status != 0) {
        LeaveOnLostConnection(status, logger, "CreateDataSet " + reference);
        LOG4CXX_ERROR(logger, "DatSet=" << reference << ",status=" << StatusText(status));
        return status;
    }
    LOG4CXX_INFO(logger, "create DATA-SET(" << reference << ") ok");
    return 0;
}

}  // namespace Gateway::Protocol::Iec61850
