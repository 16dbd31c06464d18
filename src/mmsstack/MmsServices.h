#pragma once
// The confirmed services of the client: each request's service element, and the decoder of its
// response body (the content of the response's service element). Every decoder stays within the
// body it is given and fails on anything the service's ASN.1 does not allow there.
#include "mmsstack/Ber.h"
#include "mmsstack/MmsClient.h"
#include "mmsstack/MmsTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Gateway::MmsStack {

void PutIdentifyRequest(BerWriter& w);
void PutGetNameListRequest(BerWriter& w, ObjectClass objectClass, NameScope scope, const std::string& domain,
                           const std::string& continueAfter);
void PutReadRequest(BerWriter& w, const std::vector<ObjectName>& variables);
// data: one Data token per variable.
void PutWriteRequest(BerWriter& w, const std::vector<ObjectName>& variables, const std::vector<Bytes>& data);
void PutGetVariableAccessAttributesRequest(BerWriter& w, const ObjectName& variable);
void PutDefineNamedVariableListRequest(BerWriter& w, const ObjectName& list, const std::vector<ObjectName>& members);
void PutGetNamedVariableListAttributesRequest(BerWriter& w, const ObjectName& list);
void PutDeleteNamedVariableListRequest(BerWriter& w, const ObjectName& list);
void PutFileDirectoryRequest(BerWriter& w, const std::string& path, const std::string& continueAfter);
void PutFileOpenRequest(BerWriter& w, const std::string& name, uint32_t initialPosition);
void PutFileReadRequest(BerWriter& w, int32_t frsmId);
void PutFileCloseRequest(BerWriter& w, int32_t frsmId);
void PutFileDeleteRequest(BerWriter& w, const std::string& name);

bool DecodeIdentifyResponse(ByteView body, Identity& out);
bool DecodeGetNameListResponse(ByteView body, NameList& out);
// Views into body: one Data token or access error per variable.
bool DecodeReadResponse(ByteView body, std::vector<AccessResult>& out);
bool DecodeWriteResponse(ByteView body, std::vector<int>& out);
bool DecodeGetVariableAccessAttributesResponse(ByteView body, VariableAttributes& out);
bool DecodeGetNamedVariableListAttributesResponse(ByteView body, ListAttributes& out);
bool DecodeDeleteNamedVariableListResponse(ByteView body, uint32_t& matched, uint32_t& deleted);
bool DecodeFileDirectoryResponse(ByteView body, FileDirectory& out);
bool DecodeFileOpenResponse(ByteView body, FileOpened& out);
bool DecodeFileReadResponse(ByteView body, FileChunk& out);

// The AccessResults of a list (failure [0] or a Data token), each framed within the list.
bool DecodeAccessResults(ByteView list, std::vector<AccessResult>& out);

}  // namespace Gateway::MmsStack
