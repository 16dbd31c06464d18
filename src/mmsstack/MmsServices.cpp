/*
 * Builds the bodies of the confirmed service requests and decodes the matching response bodies.
 * Requests are written back to front: each function marks the buffer, puts the last field first
 * and finally wraps the lot in the service tag, ready for WrapConfirmedRequest. Responses arrive
 * as the body that DecodeMmsPdu isolated; they are split into elements, matched by context tag,
 * and accepted once the required ones were seen. Decoders return false on malformed input and may
 * by then have filled part of out, so callers should use out only after true.
 */
#include "mmsstack/MmsServices.h"

#include "mmsstack/MmsPdu.h"

namespace Gateway::MmsStack {

namespace {

constexpr uint8_t kGraphicString = 0x19;
constexpr uint8_t kSequence = 0x30;
// The class bits plus the constructed bit, for WrapTag, which takes the tag number separately
// because the file services from 72 up do not fit into the five number bits of a single tag byte.
constexpr uint8_t kConstructed = TagClass::kContext | 0x20;

std::string Text(ByteView v) { return std::string(reinterpret_cast<const char*>(v.data), v.size); }

// The elements of a content, all of them, or false when one does not fit.
bool Elements(ByteView content, std::vector<BerElement>& out) {
    // Elements are appended, so out should come in empty. On false it still holds those read
    // before the bad one.
    BerElementReader r(content);
    BerElement e;
    while (r.Next(e)) out.push_back(e);
    return r.AtEnd();
}

// A variable named in a list of variables: SEQUENCE { name [0] ObjectName }.
void PutVariable(BerWriter& w, const ObjectName& name) {
    // Both wraps start from the same mark, so the second encloses the first. The VMD name "A"
    // gives 30 05 A0 03 80 01 41.
    const size_t mark = w.Mark();
    PutObjectName(w, name);
    w.Wrap(0xA0, mark);
    w.Wrap(kSequence, mark);
}

// The names are walked in reverse so that the first one stands first on the wire; responses carry
// no names, so this order is what ties a result to its variable.
void PutVariableList(BerWriter& w, uint8_t tag, const std::vector<ObjectName>& names) {
    const size_t mark = w.Mark();
    for (auto it = names.rbegin(); it != names.rend(); ++it) PutVariable(w, *it);
    w.Wrap(tag, mark);
}

// FileName: a sequence of graphic strings under the given tag.
void PutFileName(BerWriter& w, uint8_t tag, const std::string& name) {
    const size_t mark = w.Mark();
    w.PutString(kGraphicString, name);
    w.Wrap(tag, mark);
}

// A name may come in several graphic strings, which are joined without a separator. Any other
// element makes the name invalid, and an empty list gives an empty name.
bool DecodeFileName(ByteView content, std::string& out) {
    std::vector<BerElement> parts;
    if (!Elements(content, parts)) return false;
    out.clear();
    for (const auto& p : parts) {
        if (!p.Is(TagClass::kUniversal, 25) || p.constructed) return false;
        out += Text(p.content);
    }
    return true;
}

// FileAttributes: sizeOfFile [0], lastModified [1] GeneralizedTime OPTIONAL.
bool DecodeFileAttributes(ByteView content, uint64_t& size, FileEntry::Time& time, std::string& lastModified) {
    std::vector<BerElement> parts;
    if (!Elements(content, parts)) return false;
    bool haveSize = false;
    // None stands unless a [1] element is present, so the caller can tell a missing time from one
    // that could not be read.
    time = FileEntry::Time::None;
    for (const auto& p : parts) {
        if (p.IsContext(0)) {
            uint32_t s = 0;
            if (!DecodeUnsigned32(p.content, s)) return false;
            size = s;
            haveSize = true;
        } else if (p.IsContext(1)) {
            // Only a non-empty text of printable ASCII is passed on. Anything else sets Undecoded
            // and leaves lastModified alone, without failing the file entry, because the time is
            // optional.
            bool printable = p.content.size > 0;
            for (uint8_t c : p.content) printable = printable && c >= 0x20 && c < 0x7F;
            time = printable ? FileEntry::Time::Decoded : FileEntry::Time::Undecoded;
            if (printable) lastModified = Text(p.content);
        }
    }
    return haveSize;
}

// The one element of a variable specification that names a variable, as an object name.
bool DecodeNamedVariable(const BerElement& entry, ObjectName& out) {
    if (!entry.Is(TagClass::kUniversal, 16)) return false;
    std::vector<BerElement> parts;
    // A variable given by address or description has no [0] name, so it fails here, and with it
    // the list that contains it.
    if (!Elements(entry.content, parts) || parts.empty() || !parts[0].IsContext(0)) return false;
    BerElement name;
    return ReadSingleElement(parts[0].content, name) && DecodeObjectName(name, out);
}

}  // namespace

// ---- requests ---------------------------------------------------------------------------------

void PutIdentifyRequest(BerWriter& w) {
    // Identify has no parameters, so the request is a primitive element of length 0. The length
    // byte is put first and the wire carries 82 00.
    w.PutByte(0x00);
    w.PutByte(0x80 | Service::kIdentify);
}

// The wire order is object class [0], scope [1], then the name to continue after [2]. An empty
// continueAfter omits the last field, which asks for the list from its beginning. Domain is used
// only with the domain scope.
void PutGetNameListRequest(BerWriter& w, ObjectClass objectClass, NameScope scope, const std::string& domain,
                           const std::string& continueAfter) {
    const size_t mark = w.Mark();
    if (!continueAfter.empty()) w.PutString(0x82, continueAfter);
    const size_t scopeMark = w.Mark();
    switch (scope) {
        case NameScope::Domain: w.PutString(0x81, domain); break;
        // The scopes without a domain are sent as empty elements, as the tag alone says which one
        // is meant.
        case NameScope::Association: w.PutOctets(0x82, ByteView()); break;
        default: w.PutOctets(0x80, ByteView()); break;
    }
    w.Wrap(0xA1, scopeMark);
    const size_t classMark = w.Mark();
    // The class is a choice inside a choice, so the integer gets its own [0] tag and then an outer
    // one.
    w.PutInteger(0x80, int(objectClass));
    w.Wrap(0xA0, classMark);
    w.WrapTag(kConstructed, Service::kGetNameList, mark);
}

// The same mark serves three wraps: the variable list, the access specification [1] around it, and
// the service tag around both.
void PutReadRequest(BerWriter& w, const std::vector<ObjectName>& variables) {
    const size_t mark = w.Mark();
    PutVariableList(w, 0xA0, variables);
    w.Wrap(0xA1, mark);  // variableAccessSpecification
    w.WrapTag(kConstructed, Service::kRead, mark);
}

// Each entry of data must already be a complete encoded value, as its bytes go in unchanged. The
// value at one position belongs to the variable at the same position, so both vectors need the
// same length and both are walked in reverse. Unlike in a read, the variable list has no [1]
// around it.
void PutWriteRequest(BerWriter& w, const std::vector<ObjectName>& variables, const std::vector<Bytes>& data) {
    const size_t mark = w.Mark();
    const size_t dataMark = w.Mark();
    for (auto it = data.rbegin(); it != data.rend(); ++it) w.PutBytes(*it);
    w.Wrap(0xA0, dataMark);
    PutVariableList(w, 0xA0, variables);
    w.WrapTag(kConstructed, Service::kWrite, mark);
}

void PutGetVariableAccessAttributesRequest(BerWriter& w, const ObjectName& variable) {
    const size_t mark = w.Mark();
    PutObjectName(w, variable);
    w.Wrap(0xA0, mark);
    w.WrapTag(kConstructed, Service::kGetVariableAccessAttributes, mark);
}

// The list name goes in last and so comes first on the wire, ahead of its members in tag [0].
void PutDefineNamedVariableListRequest(BerWriter& w, const ObjectName& list, const std::vector<ObjectName>& members) {
    const size_t mark = w.Mark();
    PutVariableList(w, 0xA0, members);
    PutObjectName(w, list);
    w.WrapTag(kConstructed, Service::kDefineNamedVariableList, mark);
}

// The object name is the whole request, so it stands directly under the service tag without a
// field tag.
void PutGetNamedVariableListAttributesRequest(BerWriter& w, const ObjectName& list) {
    const size_t mark = w.Mark();
    PutObjectName(w, list);
    w.WrapTag(kConstructed, Service::kGetNamedVariableListAttributes, mark);
}

// The scope of deletion is put last because it leads on the wire. Its value limits the request to
// the one list named after it.
void PutDeleteNamedVariableListRequest(BerWriter& w, const ObjectName& list) {
    const size_t mark = w.Mark();
    const size_t names = w.Mark();
    PutObjectName(w, list);
    w.Wrap(0xA1, names);
    w.PutInteger(0x80, 0);  // specific
    w.WrapTag(kConstructed, Service::kDeleteNamedVariableList, mark);
}

// Each field is left out when its string is empty. With both empty the request has no content at
// all, which asks for the directory without naming a file or a place to continue from.
void PutFileDirectoryRequest(BerWriter& w, const std::string& path, const std::string& continueAfter) {
    const size_t mark = w.Mark();
    if (!continueAfter.empty()) PutFileName(w, 0xA1, continueAfter);
    if (!path.empty()) PutFileName(w, 0xA0, path);
    w.WrapTag(kConstructed, Service::kFileDirectory, mark);
}

void PutFileOpenRequest(BerWriter& w, const std::string& name, uint32_t initialPosition) {
    const size_t mark = w.Mark();
    // The position is put before the name and so follows it on the wire. It is sent even when it
    // is 0.
    w.PutUnsigned(0x81, initialPosition);
    PutFileName(w, 0xA0, name);
    w.WrapTag(kConstructed, Service::kFileOpen, mark);
}

// The service element is the integer itself, so the tag is primitive and the content has no inner
// tag. An frsmId of 3 gives 9F 49 01 03.
void PutFileReadRequest(BerWriter& w, int32_t frsmId) {
    const size_t mark = w.Mark();
    w.PutIntegerContent(frsmId);
    w.WrapTag(TagClass::kContext, Service::kFileRead, mark);
}

// Has the same shape as the read request; frsmId is the value that DecodeFileOpenResponse returned
// for the file.
void PutFileCloseRequest(BerWriter& w, int32_t frsmId) {
    const size_t mark = w.Mark();
    w.PutIntegerContent(frsmId);
    w.WrapTag(TagClass::kContext, Service::kFileClose, mark);
}

// The service tag takes the place of the file name's own sequence tag, so the graphic string goes
// directly under it. PutFileName would add a level too many.
void PutFileDeleteRequest(BerWriter& w, const std::string& name) {
    const size_t mark = w.Mark();
    w.PutString(kGraphicString, name);
    w.WrapTag(kConstructed, Service::kFileDelete, mark);
}

// ---- responses --------------------------------------------------------------------------------

bool DecodeIdentifyResponse(ByteView body, Identity& out) {
    std::vector<BerElement> parts;
    if (!Elements(body, parts)) return false;
    int seen = 0;
    for (const auto& p : parts) {
        if (p.tagClass != TagClass::kContext) continue;
        if (p.number == 0) out.vendor = Text(p.content);
        else if (p.number == 1) out.model = Text(p.content);
        else if (p.number == 2) out.revision = Text(p.content);
        else continue;
        // Reached only for the tags [0], [1] and [2]; others leave through continue and do not
        // count towards the three.
        ++seen;
    }
    return seen == 3;
}

bool DecodeGetNameListResponse(ByteView body, NameList& out) {
    std::vector<BerElement> parts;
    if (!Elements(body, parts)) return false;
    bool haveList = false;
    // Set before the loop because the server may omit the field when it has the default value. A
    // client paging through names has to ask again in that case, too.
    out.moreFollows = true;  // DEFAULT TRUE
    for (const auto& p : parts) {
        if (p.IsContext(0) && p.constructed) {
            std::vector<BerElement> names;
            if (!Elements(p.content, names)) return false;
            for (const auto& n : names) {
                if (!n.Is(TagClass::kUniversal, 26) || n.constructed) return false;
                // Names are added behind those already in out.
                out.names.push_back(Text(n.content));
            }
            haveList = true;
        } else if (p.IsContext(1)) {
            if (!DecodeBoolean(p.content, out.moreFollows)) return false;
        }
    }
    return haveList;
}

bool DecodeAccessResults(ByteView list, std::vector<AccessResult>& out) {
    BerReader r(list);
    BerToken t;
    while (r.Next(t)) {
        AccessResult result;
        // An error code that cannot be read fails the whole list here, whereas
        // DecodeInformationReport turns it into 0 and goes on.
        if (t.tag == DataTag::kAccessError) {
            int64_t code = 0;
            if (!DecodeInteger(t.content, code) || code < 0 || code > INT32_MAX) return false;
            result.error = int(code);
        } else {
            // The whole token is kept with its tag and length, as the type of the value can only
            // be told from the tag.
            result.data = t.whole.ToBytes();
        }
        out.push_back(std::move(result));
    }
    return r.AtEnd();
}

bool DecodeReadResponse(ByteView body, std::vector<AccessResult>& out) {
    std::vector<BerElement> parts;
    if (!Elements(body, parts)) return false;
    // An access specification sent ahead of the results is passed over; the first constructed [1]
    // decides the outcome.
    for (const auto& p : parts)
        if (p.IsContext(1) && p.constructed) return DecodeAccessResults(p.content, out);
    return false;
}

bool DecodeWriteResponse(ByteView body, std::vector<int>& out) {
    std::vector<BerElement> parts;
    if (!Elements(body, parts)) return false;
    for (const auto& p : parts) {
        // Success is an empty [1] and failure a [0] with the error code. The list gets -1 for
        // success, so 0 is a real error code and must not be read as success.
        if (p.IsContext(1) && p.content.size == 0) {
            out.push_back(-1);
        } else if (p.IsContext(0)) {
            int64_t code = 0;
            if (!DecodeInteger(p.content, code) || code < 0 || code > INT32_MAX) return false;
            out.push_back(int(code));
        } else {
            // An unknown element is refused and not skipped, because skipping it would shift the
            // later results to the wrong variables.
            return false;
        }
    }
    return true;
}

bool DecodeGetVariableAccessAttributesResponse(ByteView body, VariableAttributes& out) {
    std::vector<BerElement> parts;
    if (!Elements(body, parts)) return false;
    bool haveType = false;
    for (const auto& p : parts) {
        if (p.IsContext(0)) {
            if (!DecodeBoolean(p.content, out.deletable)) return false;
        } else if (p.IsContext(2) && p.constructed) {
            BerToken type;
            // The content must be exactly one token. It is handed on whole and not interpreted
            // here, so the caller decodes the type description.
            if (!ReadSingleToken(p.content, type)) return false;
            out.typeSpecification = type.whole.ToBytes();
            haveType = true;
        }
    }
    return haveType;
}

bool DecodeGetNamedVariableListAttributesResponse(ByteView body, ListAttributes& out) {
    std::vector<BerElement> parts;
    if (!Elements(body, parts)) return false;
    bool haveList = false;
    for (const auto& p : parts) {
        if (p.IsContext(0)) {
            if (!DecodeBoolean(p.content, out.deletable)) return false;
        } else if (p.IsContext(1) && p.constructed) {
            std::vector<BerElement> entries;
            if (!Elements(p.content, entries)) return false;
            for (const auto& entry : entries) {
                ObjectName name;
                if (!DecodeNamedVariable(entry, name)) return false;
                out.members.push_back(name);
            }
            // An empty list counts as present, so a variable list without members is a valid
            // answer.
            haveList = true;
        }
    }
    return haveList;
}

bool DecodeDeleteNamedVariableListResponse(ByteView body, uint32_t& matched, uint32_t& deleted) {
    std::vector<BerElement> parts;
    if (!Elements(body, parts)) return false;
    bool haveMatched = false, haveDeleted = false;
    for (const auto& p : parts) {
        // A count that cannot be decoded leaves its flag false, so it is refused in the same way
        // as a missing one.
        if (p.IsContext(0)) haveMatched = DecodeUnsigned32(p.content, matched);
        else if (p.IsContext(1)) haveDeleted = DecodeUnsigned32(p.content, deleted);
    }
    return haveMatched && haveDeleted;
}

bool DecodeFileDirectoryResponse(ByteView body, FileDirectory& out) {
    std::vector<BerElement> parts;
    if (!Elements(body, parts)) return false;
    bool haveList = false;
    out.moreFollows = false;  // DEFAULT FALSE
    for (const auto& p : parts) {
        if (p.IsContext(0) && p.constructed) {
            // [0] SEQUENCE OF DirectoryEntry, the tag explicit; a list without its SEQUENCE is taken too.
            std::vector<BerElement> entries;
            if (!Elements(p.content, entries)) return false;
            // A lone SEQUENCE can be the wrapper or a list of one entry. What it holds decides: a
            // wrapper is empty or starts with a SEQUENCE, while a directory entry starts with its
            // [0] file name and so stays as it is.
            if (entries.size() == 1 && entries[0].Is(TagClass::kUniversal, 16)) {
                std::vector<BerElement> inner;
                if (!Elements(entries[0].content, inner)) return false;
                if (inner.empty() || inner[0].Is(TagClass::kUniversal, 16)) entries = inner;
            }
            for (const auto& entry : entries) {
                std::vector<BerElement> fields;
                if (!entry.Is(TagClass::kUniversal, 16) || !Elements(entry.content, fields)) return false;
                FileEntry e;
                bool haveName = false, haveAttributes = false;
                for (const auto& f : fields) {
                    if (f.IsContext(0) && f.constructed) haveName = DecodeFileName(f.content, e.name);
                    else if (f.IsContext(1) && f.constructed)
                        haveAttributes = DecodeFileAttributes(f.content, e.size, e.time, e.lastModified);
                }
                // One entry without a readable name or size fails the whole response, and no
                // shortened directory is reported as complete.
                if (!haveName || !haveAttributes) return false;
                out.entries.push_back(e);
            }
            haveList = true;
        } else if (p.IsContext(1)) {
            if (!DecodeBoolean(p.content, out.moreFollows)) return false;
        }
    }
    return haveList;
}

bool DecodeFileOpenResponse(ByteView body, FileOpened& out) {
    std::vector<BerElement> parts;
    if (!Elements(body, parts)) return false;
    bool haveId = false, haveAttributes = false;
    for (const auto& p : parts) {
        // The identifier is needed for the later read and close requests, so a response without it
        // is refused even if the attributes are good.
        if (p.IsContext(0)) haveId = DecodeInt32(p.content, out.frsmId);
        else if (p.IsContext(1) && p.constructed)
            haveAttributes = DecodeFileAttributes(p.content, out.size, out.time, out.lastModified);
    }
    return haveId && haveAttributes;
}

bool DecodeFileReadResponse(ByteView body, FileChunk& out) {
    std::vector<BerElement> parts;
    if (!Elements(body, parts)) return false;
    bool haveData = false;
    // With the field omitted, more data follows; a reader that took the omission as the end would
    // cut the file short.
    out.moreFollows = true;  // DEFAULT TRUE
    for (const auto& p : parts) {
        if (p.IsContext(0) && !p.constructed) {
            out.data = p.content.ToBytes();
            // An empty chunk counts as data, so a response for an empty file or at the end of one
            // is accepted.
            haveData = true;
        } else if (p.IsContext(1)) {
            if (!DecodeBoolean(p.content, out.moreFollows)) return false;
        }
    }
    return haveData;
}

}  // namespace Gateway::MmsStack
