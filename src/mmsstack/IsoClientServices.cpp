// The confirmed services of the ISO client: each builds its request and decodes its answer.
#include "mmsstack/IsoClient.h"
#include "mmsstack/MmsServices.h"

namespace Gateway::MmsStack {

// Wraps decode and done into the completion given to Send. A failure result skips the decoder, so
// done then gets a default-built T and must look at the result first. When a successful answer
// does not decode, false is returned before done has run. The template body lives in this source
// file, so only calls made here can instantiate it.
template <class T>
int IsoClient::Request(uint32_t service, BerWriter& w, bool (*decode)(ByteView, T&),
                       std::function<void(int, const T&)> done) {
    // The completion runs after this method has returned, so it owns decode and done by value and
    // refers to neither w nor any local.
    return Send(service, w, [decode, done = std::move(done)](int result, ByteView body) {
        T value{};
        if (result == ClientResult::kSuccess && !decode(body, value)) return false;
        done(result, value);
        return true;
    });
}

// For services whose positive answer carries no data: a success with any bytes in the body counts
// as undecodable and done is not run. The check is tied to success, so a failure reaches done
// directly.
int IsoClient::RequestNull(uint32_t service, BerWriter& w, StatusCallback done) {
    return Send(service, w, [done = std::move(done)](int result, ByteView body) {
        if (result == ClientResult::kSuccess && !body.empty()) return false;
        done(result);
        return true;
    });
}

// Sets the pattern for the methods below: the request builder, the service number and the decoder
// must all belong to the same service, since the number goes to Send apart from the encoded bytes.
int IsoClient::Identify(std::function<void(int, const Identity&)> done) {
    BerWriter w(16);
    PutIdentifyRequest(w);
    return Request<Identity>(Service::kIdentify, w, DecodeIdentifyResponse, std::move(done));
}

// Sends one request and delivers one answer; it does not loop for a longer list. To go on, the
// caller calls again with continueAfter set.
int IsoClient::GetNameList(ObjectClass objectClass, NameScope scope, const std::string& domain,
                           const std::string& continueAfter, std::function<void(int, const NameList&)> done) {
    BerWriter w(128);
    PutGetNameListRequest(w, objectClass, scope, domain, continueAfter);
    return Request<NameList>(Service::kGetNameList, w, DecodeGetNameListResponse, std::move(done));
}

int IsoClient::Read(const std::vector<ObjectName>& variables,
                    std::function<void(int, const std::vector<AccessResult>&)> done) {
    // Refused before anything is sent, and done is not called. The same holds for the early
    // returns in Write.
    if (variables.empty()) return ClientResult::kEmptyRead;
    BerWriter w(64 * variables.size() + 32);
    PutReadRequest(w, variables);
    // Only the count is kept, because variables belongs to the caller and may be gone when the
    // answer comes.
    const size_t count = variables.size();
    return Send(Service::kRead, w, [count, done = std::move(done)](int result, ByteView body) {
        std::vector<AccessResult> results;
        // Results are matched to variables by position, so the counts must agree: two results for
        // three variables return false instead of reaching done. On a failure results stays empty,
        // so done must not index it.
        if (result == ClientResult::kSuccess && (!DecodeReadResponse(body, results) || results.size() != count))
            return false;
        done(result, results);
        return true;
    });
}

int IsoClient::Write(const std::vector<ObjectName>& variables, const std::vector<DataEncoder>& data,
                     std::function<void(int, const std::vector<int>&)> done) {
    // data[i] is the value for variables[i], hence the equal sizes.
    if (variables.empty() || variables.size() != data.size()) return ClientResult::kBadParameters;
    // Checked ahead of the loop so that the caller's encoders do not run without an association.
    if (phase_ != Phase::Associated) return ClientResult::kServerNotConnected;
    std::vector<Bytes> encoded;
    for (const auto& encode : data) {
        // Each value gets its own writer, so its bytes can be placed separately by
        // PutWriteRequest. An unset encoder, or one that writes nothing, refuses the whole write;
        // no part of it has been sent by then.
        BerWriter one;
        if (!encode || encode(one) == 0) return ClientResult::kEncodingFailure;
        encoded.push_back(one.ToBytes());
    }
    BerWriter w(256);
    PutWriteRequest(w, variables, encoded);
    const size_t count = variables.size();
    return Send(Service::kWrite, w, [count, done = std::move(done)](int result, ByteView body) {
        std::vector<int> results;
        // As in Read, one result per variable is required, so results[i] is the outcome for
        // variables[i].
        if (result == ClientResult::kSuccess && (!DecodeWriteResponse(body, results) || results.size() != count))
            return false;
        done(result, results);
        return true;
    });
}

int IsoClient::GetVariableAccessAttributes(const ObjectName& variable,
                                           std::function<void(int, const VariableAttributes&)> done) {
    BerWriter w(128);
    PutGetVariableAccessAttributesRequest(w, variable);
    return Request<VariableAttributes>(Service::kGetVariableAccessAttributes, w,
                                       DecodeGetVariableAccessAttributesResponse, std::move(done));
}

int IsoClient::DefineNamedVariableList(const ObjectName& list, const std::vector<ObjectName>& members,
                                       StatusCallback done) {
    BerWriter w(64 * members.size() + 64);
    PutDefineNamedVariableListRequest(w, list, members);
    return RequestNull(Service::kDefineNamedVariableList, w, std::move(done));
}

// Has two numbers to deliver, so it goes to Send directly instead of through Request. Both are 0
// on a failure, which only the result tells apart from a list that matched nothing.
int IsoClient::DeleteNamedVariableList(const ObjectName& list,
                                       std::function<void(int, uint32_t, uint32_t)> done) {
    BerWriter w(128);
    PutDeleteNamedVariableListRequest(w, list);
    return Send(Service::kDeleteNamedVariableList, w, [done = std::move(done)](int result, ByteView body) {
        uint32_t matched = 0, deleted = 0;
        if (result == ClientResult::kSuccess && !DecodeDeleteNamedVariableListResponse(body, matched, deleted))
            return false;
        done(result, matched, deleted);
        return true;
    });
}

int IsoClient::GetNamedVariableListAttributes(const ObjectName& list,
                                              std::function<void(int, const ListAttributes&)> done) {
    BerWriter w(128);
    PutGetNamedVariableListAttributesRequest(w, list);
    return Request<ListAttributes>(Service::kGetNamedVariableListAttributes, w,
                                   DecodeGetNamedVariableListAttributesResponse, std::move(done));
}

// Like GetNameList, this fetches one portion per call and leaves continuing to the caller.
int IsoClient::GetFileDirectory(const std::string& path, const std::string& continueAfter,
                                std::function<void(int, const FileDirectory&)> done) {
    BerWriter w(128);
    PutFileDirectoryRequest(w, path, continueAfter);
    return Request<FileDirectory>(Service::kFileDirectory, w, DecodeFileDirectoryResponse, std::move(done));
}

int IsoClient::FileOpen(const std::string& name, uint32_t initialPosition,
                        std::function<void(int, const FileOpened&)> done) {
    BerWriter w(128);
    PutFileOpenRequest(w, name, initialPosition);
    return Request<FileOpened>(Service::kFileOpen, w, DecodeFileOpenResponse, std::move(done));
}

// Reads one chunk per call. frsmId is the identifier the server gave in its answer to the file
// open; nothing here tracks open files, so the caller keeps it and passes it to FileClose when
// finished.
int IsoClient::FileRead(int32_t frsmId, std::function<void(int, const FileChunk&)> done) {
    BerWriter w(16);
    PutFileReadRequest(w, frsmId);
    return Request<FileChunk>(Service::kFileRead, w, DecodeFileReadResponse, std::move(done));
}

int IsoClient::FileClose(int32_t frsmId, StatusCallback done) {
    BerWriter w(16);
    PutFileCloseRequest(w, frsmId);
    return RequestNull(Service::kFileClose, w, std::move(done));
}

int IsoClient::FileDelete(const std::string& name, StatusCallback done) {
    BerWriter w(128);
    PutFileDeleteRequest(w, name);
    return RequestNull(Service::kFileDelete, w, std::move(done));
}

}  // namespace Gateway::MmsStack
