// Retranslation records addressed to the core: reset commands and error-log read-out.
#include "core/CGateway.h"

#include "core/ResetInterface.h"
#include "protocol/CProtocol.h"

#include <log4cxx/logger.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// The peer of a protocol may do this only when its Protocol element switches it on.
bool Allowed(CProtocol* protocol, const char* element) {
    // An unknown peer arrives here as null and is refused before its setup node is read, so both
    // guarded commands stay closed to a source that matches no protocol.
    return protocol != nullptr && XmlConfig::IsTrue(protocol->GetProtocolXmlNode().GetChild(element).GetText());
}

// The raw address is printed only as text when no protocol matches. Otherwise the id is used,
// followed by the comment in brackets if there is one.
std::string SourceName(CProtocol* protocol, const void* source) {
    if (protocol == nullptr) {
        std::ostringstream text;
        text << "unknown source " << source;
        return text.str();
    }
    std::string name = protocol->GetId();
    if (!protocol->GetComment().empty()) name += " (" + protocol->GetComment() + ")";
    return name;
}

}  // namespace

// Only addresses are compared and the given pointer is never dereferenced, so a record whose
// source no longer exists can still be looked up. The result is null when nothing matches.
CProtocol* CGateway::KnownProtocol(const void* source) const {
    for (CProtocol* protocol : protocols_) {
        if (protocol != nullptr && static_cast<const void*>(protocol) == source) return protocol;
    }
    return nullptr;
}

// Each run handles at most one record addressed to the core and triggers itself again while more
// wait, so a long queue does not hold the task thread in one go.
void CGateway::RetranslationTask() {
    ProcessRetranslation();
    if (retranslation_.HasRecords(static_cast<GatewayIface*>(this))) {
        retranslationTask_->Trigger();
        return;
    }
    // With nothing left for the core, the task sleeps until just after the next record expires. If
    // no expiry is pending, no timer is set and the arrival callback wakes it.
    const boost::posix_time::ptime expiry = retranslation_.NextExpiry();
    if (!expiry.is_not_a_date_time()) retranslationTask_->StartAt(expiry + boost::posix_time::milliseconds(1));
}

void CGateway::ProcessRetranslation() {
    // Records nobody took within the maximum age are dropped: their peer has long given up.
    for (auto& [recipient, record] : retranslation_.TakeExpired()) {
        std::ostringstream text;
        record->Print(text);
        const std::string to = recipient == static_cast<const void*>(static_cast<GatewayIface*>(this))
                                   ? std::string("the gateway")
                                   : SourceName(KnownProtocol(recipient), recipient);
        LOG4CXX_WARN(retranslationLogger_, "Dropped " << text.str() << " for " << to << ": not taken within "
                                                      << retranslation_.GetMaxAge().total_seconds() << " s");
    }
    // The data layers address the core by its GatewayIface, as their protocols hand it out.
    std::unique_ptr<Retranslation2::Data> record = retranslation_.Take(static_cast<GatewayIface*>(this));
    // A wake-up that only served to drop expired records ends here.
    if (!record) return;
    try {
        std::ostringstream text;
        record->Print(text);
        LOG4CXX_DEBUG(retranslationLogger_, text.str());
        CProtocol* source = KnownProtocol(record->GetSource());
        switch (record->GetType()) {
        case 1: {
            // Reset commands from a peer are carried out only where the setup allows it.
            if (!Allowed(source, "RemoteReset")) {
                LOG4CXX_WARN(retranslationLogger_, "Refused " << text.str() << " from "
                                                             << SourceName(source, record->GetSource())
                                                             << ": RemoteReset is not enabled for it");
                break;
            }
            // A record whose class does not fit its type number makes this cast throw, which ends
            // in the handler below instead of stopping the task.
            auto& command = dynamic_cast<Retranslation2::ResetCommand&>(*record);
            const uint32_t mode = command.GetCommand();
            // A peer may restart the program (1) or clear its event buffers (2), nothing more.
            if (mode != 1 && mode != 2) {
                LOG4CXX_WARN(retranslationLogger_, "Refused " << text.str() << " from "
                                                             << SourceName(source, record->GetSource())
                                                             << ": only a restart (1) or clearing the buffers (2)");
                break;
            }
            ::sync();
            // The check above limits the cast to 1 and 2. File data is flushed first because a
            // restart may follow.
            Reset(static_cast<Lumox::Reset::EResetMode>(mode));
            LOG4CXX_INFO(logger_, text.str());
            break;
        }
        case 9:
            if (!Allowed(source, "RemoteLogRead")) {
                LOG4CXX_WARN(retranslationLogger_, "Refused " << text.str() << " from "
                                                             << SourceName(source, record->GetSource())
                                                             << ": RemoteLogRead is not enabled for it");
                break;
            }
            AnswerLogRead(*record);
            break;
        // Other types are discarded without an answer, as the record is already out of the queue.
        default: break;
        }
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(retranslationLogger_, "Retranslation record failed: " << e.what());
    }
}

// The log is served in pieces from one copy in memory. Index 0 loads the copy, and other indexes
// continue at the current read position; they are not offsets. With 250 bytes and a count of 100,
// three requests return 100, 100 and 50 bytes.
void CGateway::AnswerLogRead(Retranslation2::Data& data) {
    auto& request = dynamic_cast<Retranslation2::ReadSetup<9>&>(data);
    auto answer = std::make_unique<Retranslation2::SetupDataTemplate<10>>(request.GetIndex());
    answer->SetSource(static_cast<GatewayIface*>(this));

    if (request.GetIndex() == 0) {
        const std::filesystem::path path = logPath_ / "error.log";
        LOG4CXX_DEBUG(retranslationLogger_, "Reading " << path.string() << " to RAM");
        // Emptying the text does not reset the stream's state flags, so both calls are needed. If
        // the file cannot be opened, the copy stays empty and so does the answer.
        errorLogCopy_.str("");
        errorLogCopy_.clear();
        std::ifstream in(path);
        if (!in) {
            LOG4CXX_DEBUG(retranslationLogger_, "Failed to open file: " << path.string());
        } else {
            std::string line;
            char buffer[512];
            // The count keeps the first 511 characters of an overlong line, for which getline
            // itself reports failure. After a final newline nothing is extracted and the loop
            // ends.
            while (in.getline(buffer, sizeof buffer) || in.gcount() > 0) {
                errorLogCopy_ << buffer << "\r\n";
                if (in.fail() && !in.eof()) break;  // a line longer than 511 characters ends the read
                if (in.eof()) break;
            }
            LOG4CXX_DEBUG(retranslationLogger_, "log contents: " << errorLogCopy_.str());
        }
        errorLogCopy_.clear();
        errorLogCopy_.seekg(0);
    }

    bool reachedEnd = false;
    for (uint32_t i = 0; i < request.GetCount(); ++i) {
        // Kept as int so that a byte of 255 stays distinct from end of file.
        const int c = errorLogCopy_.get();
        if (c == std::char_traits<char>::eof()) {
            reachedEnd = true;
            break;
        }
        answer->Bytes().push_back(static_cast<uint8_t>(c));
    }
    // Catches a piece that ends exactly on the last byte, for example 100 requested with 100 left,
    // where the loop never met the end.
    if (!reachedEnd && errorLogCopy_.peek() == std::char_traits<char>::eof()) reachedEnd = true;
    if (answer->Bytes().size() % 2 != 0) {
        LOG4CXX_WARN(logger_, "Uneven number of bytes: " << answer->Bytes().size());
        // The answer always carries an even number of bytes: 7 are filled up to 8 with a space.
        answer->Bytes().push_back(32);
    }
    if (reachedEnd) {
        // Once read to the end, the copy is released. Further non-zero indexes get an empty answer
        // until index 0 loads the file again.
        errorLogCopy_.str("");
        errorLogCopy_.clear();
    }
    // The answer is queued under the requester's own address, and the unique_ptr gives up
    // ownership here.
    retranslation_.Put(data.GetSource(), answer.release());
}
