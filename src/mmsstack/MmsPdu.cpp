/*
 * Encodes and decodes the outer frame of MMS PDUs, plus the object names that the service codecs
 * reuse. BerWriter fills its buffer from back to front, so fields are put last to first, and Wrap
 * sets a tag and length before the bytes written since a mark. In the other direction DecodeMmsPdu
 * reads the outermost tag, fills in the kind and the fields of that kind, and leaves a service
 * body as a view for its own decoder. Decoders report malformed input by returning false, most of
 * them with an error text as well.
 */
#include "mmsstack/MmsPdu.h"

namespace Gateway::MmsStack {

namespace {

// Parameter CBB str1, str2, vnam, valt, vlis.
const uint8_t kParameterCbb[] = {0x05, 0xF1, 0x00};
// Services: getNameList, identify, read, write, getVariableAccessAttributes, the three
// named-variable-list services, fileOpen, fileRead, fileClose, fileDelete, fileDirectory,
// informationReport and conclude (85 bits).
const uint8_t kServicesSupported[] = {0x03, 0x6E, 0x1C, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0xED, 0x10};

// ServiceError: errorClass [0] CHOICE of [0] to [12] INTEGER, additionalCode [1] ...
bool DecodeServiceError(ByteView content, MmsPdu& out, std::string& error) {
    // The class is left at -1 by the reset in DecodeMmsPdu, and the test after the loop relies on
    // that to notice a missing [0]. Other elements, such as the additional code, are skipped.
    BerElementReader r(content);
    BerElement e;
    while (r.Next(e)) {
        if (!e.IsContext(0)) continue;
        BerElement choice;
        // The tag number of the inner element is the class and its content is the code. Content A0
        // 03 87 01 02 gives class 7 and code 2.
        if (!ReadSingleElement(e.content, choice) || choice.tagClass != TagClass::kContext ||
            !DecodeInteger(choice.content, out.errorCode))
            return Fail(error, "MMS service error class malformed");
        out.errorClass = choice.number;
    }
    // Next also returns false on an element that does not fit, so AtEnd tells a clean end from a
    // cut-off one.
    if (!r.AtEnd()) return Fail(error, "MMS service error longer than its PDU");
    if (out.errorClass < 0) return Fail(error, "MMS service error without class");
    return true;
}

std::string Identifier(const BerElement& e) {
    return std::string(reinterpret_cast<const char*>(e.content.data), e.content.size);
}

}  // namespace

// Both marks stand at the same position because nothing is written between them. The detail wrap
// closes over version, parameter CBB and services only, and the later fields then land in front of
// it, so the wire order is [0], [1], [2], [3], [4].
void PutInitiateRequest(BerWriter& w, const InitiateProposal& p) {
    const size_t pdu = w.Mark();
    const size_t detail = w.Mark();
    w.PutOctets(0x82, ByteView(kServicesSupported, sizeof kServicesSupported));
    w.PutOctets(0x81, ByteView(kParameterCbb, sizeof kParameterCbb));
    w.PutInteger(0x80, 1);  // version
    w.Wrap(0xA4, detail);
    w.PutInteger(0x83, p.nestingLevel);
    w.PutInteger(0x82, p.maxOutstandingCalled);
    w.PutInteger(0x81, p.maxOutstandingCalling);
    w.PutInteger(0x80, p.maxPduSize);
    w.Wrap(0xA8, pdu);
}

bool DecodeInitiateResponse(ByteView body, InitiateGrant& out, std::string& error) {
    out = InitiateGrant{};
    BerElementReader r(body);
    BerElement e;
    // These flags tell a limit that is missing from one granted as 0, since both leave 0 in out.
    // The PDU size has no flag: it may be missing and then stays 0.
    bool calling = false, called = false;
    while (r.Next(e)) {
        if (e.tagClass != TagClass::kContext) continue;
        bool ok = true;
        switch (e.number) {
            case 0: ok = DecodeInt32(e.content, out.maxPduSize); break;
            // The decode result goes into both variables, so a malformed limit fails at once
            // through ok and a good one is remembered as present.
            case 1: ok = calling = DecodeInt32(e.content, out.maxOutstandingCalling); break;
            case 2: ok = called = DecodeInt32(e.content, out.maxOutstandingCalled); break;
            case 4: {
                BerElementReader detail(e.content);
                BerElement d;
                // A bad version does not end this loop; ok stays false and is tested after the
                // switch. Detail elements other than [0] are passed over.
                while (detail.Next(d))
                    if (d.IsContext(0) && !DecodeInt32(d.content, out.version)) ok = false;
                ok = ok && detail.AtEnd();
                break;
            }
            default: break;
        }
        if (!ok) return Fail(error, "MMS initiate response parameter malformed");
    }
    if (!r.AtEnd()) return Fail(error, "MMS initiate response longer than its PDU");
    if (!calling || !called) return Fail(error, "MMS initiate response without outstanding limits");
    if (out.maxPduSize < 0 || out.maxOutstandingCalling < 0) return Fail(error, "MMS initiate response out of range");
    return true;
}

// Wrapping from mark 0 takes in the whole buffer, so w must hold the finished service and nothing
// else. With the identify request 82 00 and invoke identifier 5 the result is A0 05 02 01 05 82
// 00.
void WrapConfirmedRequest(BerWriter& w, uint32_t invokeId) {
    w.PutUnsigned(0x02, invokeId);
    w.Wrap(0xA0, 0);
}

// The length byte goes in before the tag because the buffer grows towards the front; the wire
// carries 8B 00, a conclude request without content.
void PutConcludeRequest(BerWriter& w) {
    w.PutByte(0x00);
    w.PutByte(0x8B);
}

// The reason kind becomes the tag number in a single tag byte, so it has to stay within the reject
// reasons [1] to [10]. Kind 1, reason 0 and invoke identifier 7 give A4 06 80 01 07 81 01 00.
// Without an invoke identifier the [0] element is left out, not sent as 0.
void PutReject(BerWriter& w, bool haveInvokeId, uint32_t invokeId, uint32_t reasonKind, int64_t reason) {
    const size_t mark = w.Mark();
    w.PutInteger(uint8_t(0x80 | reasonKind), reason);
    if (haveInvokeId) w.PutUnsigned(0x80, invokeId);
    w.Wrap(0xA4, mark);
}

bool DecodeMmsPdu(ByteView pdu, MmsPdu& out, std::string& error) {
    // Resetting out first keeps fields of an earlier PDU from showing through, and gives
    // errorClass and errorCode the -1 that means not given.
    out = MmsPdu{};
    BerElement top;
    if (!ReadSingleElement(pdu, top) || top.tagClass != TagClass::kContext) return Fail(error, "MMS PDU not framed");
    using Kind = MmsPdu::Kind;
    // Gives the result to return as well as setting the error. The conclude request and response
    // do not call it, as they have no fields to read.
    auto requireConstructed = [&] {
        return top.constructed ? true : Fail(error, "MMS PDU " + std::to_string(top.number) + " not constructed");
    };
    switch (top.number) {
        case 0:
        case 1: {  // confirmed request or response: invokeID, (modifiers,) service
            out.kind = top.number == 0 ? Kind::ConfirmedRequest : Kind::ConfirmedResponse;
            if (!requireConstructed()) return false;
            BerElementReader r(top.content);
            BerElement id, service;
            if (!r.Next(id) || !id.Is(TagClass::kUniversal, 2) || !DecodeUnsigned32(id.content, out.invokeId))
                return Fail(error, "MMS invoke identifier malformed");
            out.haveInvokeId = true;
            if (!r.Next(service)) return Fail(error, "MMS confirmed PDU without service");
            // Only a request may carry a SEQUENCE of modifiers before its service. It is skipped
            // by reading the next element into the same variable, so the checks below see the real
            // service.
            if (service.Is(TagClass::kUniversal, 16) && out.kind == Kind::ConfirmedRequest && !r.Next(service))
                return Fail(error, "MMS confirmed request without service");
            if (service.tagClass != TagClass::kContext || !r.AtEnd())
                return Fail(error, "MMS confirmed PDU service malformed");
            out.service = service.number;
            // The body is a view into the bytes of pdu, so those must outlive out.
            out.body = service.content;
            return true;
        }
        case 2: {  // confirmed error: invokeID [0], modifierPosition [1], serviceError [2]
            out.kind = Kind::ConfirmedError;
            if (!requireConstructed()) return false;
            BerElementReader r(top.content);
            BerElement e;
            bool haveError = false;
            // The fields are recognised by tag, and a modifier position [1] is passed over.
            // Presence is tested after the loop, so an error without invoke identifier or without
            // service error is refused.
            while (r.Next(e)) {
                if (e.IsContext(0)) {
                    if (!DecodeUnsigned32(e.content, out.invokeId)) return Fail(error, "MMS invoke identifier malformed");
                    out.haveInvokeId = true;
                } else if (e.IsContext(2) && e.constructed) {
                    if (!DecodeServiceError(e.content, out, error)) return false;
                    haveError = true;
                }
            }
            if (!r.AtEnd() || !out.haveInvokeId || !haveError) return Fail(error, "MMS confirmed error malformed");
            return true;
        }
        case 3: {  // unconfirmed: the service element
            out.kind = Kind::Unconfirmed;
            if (!requireConstructed()) return false;
            BerElementReader r(top.content);
            BerElement service;
            if (!r.Next(service) || service.tagClass != TagClass::kContext) return Fail(error, "MMS unconfirmed PDU malformed");
            out.service = service.number;
            out.body = service.content;
            return true;
        }
        case 4: {  // reject: originalInvokeID [0], rejectReason [1] to [10]
            out.kind = Kind::Reject;
            if (!requireConstructed()) return false;
            BerElementReader r(top.content);
            BerElement e;
            while (r.Next(e)) {
                if (e.tagClass != TagClass::kContext) continue;
                if (e.number == 0) {
                    if (!DecodeUnsigned32(e.content, out.invokeId)) return Fail(error, "MMS reject invoke identifier malformed");
                    out.haveInvokeId = true;
                } else if (!DecodeInteger(e.content, out.errorCode)) {
                    return Fail(error, "MMS reject reason malformed");
                } else {
                    out.errorClass = e.number;
                }
            }
            if (!r.AtEnd()) return Fail(error, "MMS reject longer than its PDU");
            return true;
        }
        case 9:
            out.kind = Kind::InitiateResponse;
            out.body = top.content;
            return requireConstructed();
        case 10:
        case 13:
            out.kind = top.number == 10 ? Kind::InitiateError : Kind::ConcludeError;
            if (!requireConstructed()) return false;
            // The body is set before the service error is decoded, so it is there even when that
            // decoding fails.
            out.body = top.content;
            return DecodeServiceError(top.content, out, error);
        case 11: out.kind = Kind::ConcludeRequest; return true;
        case 12: out.kind = Kind::ConcludeResponse; return true;
        // An unlisted tag is not an error here; the caller has to look at the kind to tell it
        // apart.
        default: out.kind = Kind::Other; return true;
    }
}

std::string ServiceErrorText(const MmsPdu& pdu) {
    return "errorClass " + std::to_string(pdu.errorClass) + " code " + std::to_string(pdu.errorCode);
}

// The item is put before the domain so that the domain comes first on the wire. Domain "LD" with
// item "A" gives A1 07 1A 02 4C 44 1A 01 41.
void PutObjectName(BerWriter& w, const ObjectName& name) {
    switch (name.scope) {
        case ObjectName::Scope::Domain: {
            const size_t mark = w.Mark();
            w.PutString(kIdentifier, name.item);
            w.PutString(kIdentifier, name.domain);
            w.Wrap(0xA1, mark);
            return;
        }
        case ObjectName::Scope::Association: w.PutString(0x82, name.item); return;
        default: w.PutString(0x80, name.item); return;
    }
}

// Accepts exactly the three forms PutObjectName writes. The [0] and [2] forms must be primitive,
// while [1] must be constructed and hold two Identifiers, domain first, with nothing after them.
// On failure out is left as it was.
bool DecodeObjectName(const BerElement& e, ObjectName& out) {
    if (e.tagClass != TagClass::kContext) return false;
    if (e.number == 0 && !e.constructed) {
        out = ObjectName::Vmd(Identifier(e));
        return true;
    }
    if (e.number == 2 && !e.constructed) {
        out = ObjectName::Association(Identifier(e));
        return true;
    }
    if (e.number != 1 || !e.constructed) return false;
    BerElementReader r(e.content);
    BerElement domain, item;
    if (!r.Next(domain) || !r.Next(item) || !r.AtEnd() || !domain.Is(TagClass::kUniversal, 26) ||
        !item.Is(TagClass::kUniversal, 26))
        return false;
    out = ObjectName::Domain(Identifier(domain), Identifier(item));
    return true;
}

}  // namespace Gateway::MmsStack
