/*
 * Builds and takes apart presentation PDUs in BER. Encoding runs back to front: the writer already
 * holds the inner PDU, later output lands in front of it, and Wrap encloses what was written since
 * a mark, so calls stand in reverse wire order. Decoding checks the outer element, picks fields by
 * tag and leaves the user data to DecodeUserData. The PDUs returned are views into the caller's
 * bytes, which must outlive them.
 */
#include "mmsstack/IsoPresentation.h"

namespace Gateway::MmsStack::Iso {

namespace {

constexpr uint8_t kFullyEncodedData = 0x61;  // [APPLICATION 1]
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kNormalMode = 1;

// Object identifiers as their contents: ACSE 2.2.1.0.1, MMS 1.0.9506.2.1, BER 2.1.1.
const uint8_t kAcseSyntax[] = {0x52, 0x01, 0x00, 0x01};
// The first octet packs two arcs as 40 times the first plus the second: 0x28 is 40, so 1.0. Larger
// arcs take seven bits per octet, the top bit meaning more follow: CA 22 is 0x4A * 128 + 0x22 =
// 9506.
const uint8_t kMmsSyntax[] = {0x28, 0xCA, 0x22, 0x02, 0x01};
const uint8_t kBerSyntax[] = {0x51, 0x01};

void PutContext(BerWriter& w, int64_t id, ByteView syntax) {
    // Both marks have the same value but close at different times: names encloses only the
    // transfer syntax, mark the whole definition, which then starts with the identifier.
    const size_t mark = w.Mark();
    const size_t names = w.Mark();
    w.PutOctets(0x06, ByteView(kBerSyntax, sizeof kBerSyntax));
    w.Wrap(kSequence, names);
    w.PutOctets(0x06, syntax);
    w.PutInteger(0x02, id);
    w.Wrap(kSequence, mark);
}

// The first element with this context tag number inside a constructed content.
bool FindContext(ByteView content, uint32_t number, BerElement& found) {
    BerElementReader r(content);
    BerElement e;
    // Next also returns false at an element that does not fit, so a miss alone does not prove
    // absence; DecodeConnectResponse therefore runs WellFormed on the accept and its parameters
    // first.
    while (r.Next(e))
        if (e.IsContext(number)) {
            found = e;
            return true;
        }
    return false;
}

// Reads the elements of content; false when one does not fit.
bool WellFormed(ByteView content) {
    BerElementReader r(content);
    BerElement e;
    size_t seen = 0;
    while (r.Next(e)) seen = size_t(e.whole.data + e.whole.size - content.data);
    // Empty content passes. If the last element that fits ends at 7 of 10 bytes, seen stays 7 and
    // the content is refused.
    return seen == content.size;
}

// Fully-encoded user data found among the elements of content, if any.
bool FindUserData(ByteView content, BerElement& userData) {
    BerElementReader r(content);
    BerElement e;
    while (r.Next(e))
        if (e.Is(TagClass::kApplication, 1) && e.constructed) {
            userData = e;
            return true;
        }
    return false;
}

}  // namespace

void WrapUserData(BerWriter& w, int64_t context) {
    // Mark 0 covers everything in the writer, so it must hold nothing but the PDU. Five bytes in
    // context 3 become 61 0C 30 0A 02 01 03 A0 05 and the five bytes.
    const size_t mark = 0;
    w.Wrap(0xA0, mark);  // single-ASN1-type
    w.PutInteger(0x02, context);
    w.Wrap(kSequence, mark);
    w.Wrap(kFullyEncodedData, mark);
}

bool DecodeUserData(ByteView userData, int64_t& context, ByteView& pdu, std::string& error) {
    BerElement outer, list, e;
    if (!ReadSingleElement(userData, outer) || !outer.Is(TagClass::kApplication, 1) || !outer.constructed)
        return Fail(error, "presentation user data is not fully encoded");
    if (!ReadSingleElement(outer.content, list) || !list.Is(TagClass::kUniversal, 16))
        return Fail(error, "presentation user data does not hold one PDV list");
    BerElementReader r(list.content);
    bool haveContext = false, haveValue = false;
    // The identifier must come before the value, and a second identifier ends in the error. Object
    // identifiers, such as a transfer syntax name, are skipped.
    while (r.Next(e)) {
        if (e.Is(TagClass::kUniversal, 2) && !haveContext) {
            if (!DecodeInteger(e.content, context)) return Fail(error, "presentation context identifier invalid");
            haveContext = true;
        } else if (e.IsContext(0) && e.constructed && haveContext) {
            BerElement value;
            if (!ReadSingleElement(e.content, value)) return Fail(error, "presentation data value is not one PDU");
            pdu = value.whole;
            haveValue = true;
        } else if (!e.Is(TagClass::kUniversal, 6)) {
            return Fail(error, "presentation data value of an unexpected kind");
        }
    }
    // The loop ends at a damaged element as well as at the end of the list; AtEnd tells the two
    // apart.
    if (!r.AtEnd() || !haveContext || !haveValue) return Fail(error, "presentation PDV list incomplete");
    return true;
}

void WrapConnectPpdu(BerWriter& w, const Bytes& callingSelector, const Bytes& calledSelector) {
    WrapUserData(w, kAcseContext);
    const size_t contexts = w.Mark();
    // Written last, the ACSE context comes first on the wire. DecodeConnectResponse relies on this
    // order, as it matches results by position: index 0 is ACSE, index 1 MMS.
    PutContext(w, kMmsContext, ByteView(kMmsSyntax, sizeof kMmsSyntax));
    PutContext(w, kAcseContext, ByteView(kAcseSyntax, sizeof kAcseSyntax));
    w.Wrap(0xA4, contexts);
    if (!calledSelector.empty()) w.PutOctets(0x82, calledSelector);
    if (!callingSelector.empty()) w.PutOctets(0x81, callingSelector);
    w.Wrap(0xA2, 0);  // normal-mode parameters
    const size_t mode = w.Mark();
    w.PutInteger(0x80, kNormalMode);
    w.Wrap(0xA0, mode);
    w.Wrap(kSet, 0);
}

// The outer tag decides: a sequence is a refusal, a set an accept. A well-formed refusal also
// returns true, so the caller must look at accepted too.
bool DecodeConnectResponse(ByteView ppdu, PresentationAccept& out, std::string& error) {
    out = PresentationAccept{};
    BerElement top;
    if (!ReadSingleElement(ppdu, top) || !top.constructed) return Fail(error, "presentation connect response not framed");
    if (top.Is(TagClass::kUniversal, 16)) {  // CPR
        if (!WellFormed(top.content)) return Fail(error, "presentation refusal malformed");
        BerElement userData;
        if (FindUserData(top.content, userData)) {
            int64_t context = 0;
            if (!DecodeUserData(userData.whole, context, out.acsePdu, error)) return false;
        }
        return true;
    }
    if (!top.Is(TagClass::kUniversal, 17)) return Fail(error, "presentation connect response of another kind");
    if (!WellFormed(top.content)) return Fail(error, "presentation accept malformed");
    BerElement mode, modeValue, normal;
    int64_t modeNumber = 0;
    if (!FindContext(top.content, 0, mode) || !ReadSingleElement(mode.content, modeValue) ||
        !modeValue.IsContext(0) || !DecodeInteger(modeValue.content, modeNumber) || modeNumber != kNormalMode)
        return Fail(error, "presentation accept not in normal mode");
    if (!FindContext(top.content, 2, normal) || !normal.constructed || !WellFormed(normal.content))
        return Fail(error, "presentation accept without normal-mode parameters");
    BerElement results, userData;
    // Without a result list both context flags stay false, yet the accept can still succeed:
    // accepted says nothing about the contexts.
    if (FindContext(normal.content, 5, results)) {
        BerElementReader r(results.content);
        BerElement result;
        for (int index = 0; r.Next(result); ++index) {
            BerElement code;
            int64_t value = -1;
            if (!result.Is(TagClass::kUniversal, 16) || !FindContext(result.content, 0, code) ||
                !DecodeInteger(code.content, value))
                return Fail(error, "presentation context result malformed");
            if (index == 0) out.acseContextAccepted = value == 0;
            if (index == 1) out.mmsContextAccepted = value == 0;
        }
        if (!r.AtEnd()) return Fail(error, "presentation context result list malformed");
    }
    if (!FindUserData(normal.content, userData)) return Fail(error, "presentation accept without user data");
    int64_t context = 0;
    if (!DecodeUserData(userData.whole, context, out.acsePdu, error)) return false;
    if (context != kAcseContext) return Fail(error, "presentation accept carries no ACSE PDU");
    // Set last, so that a failure on the way leaves it false.
    out.accepted = true;
    return true;
}

void WrapAbortPpdu(BerWriter& w) {
    WrapUserData(w, kAcseContext);
    w.Wrap(0xA0, 0);
}

bool DecodeAbortPpdu(ByteView ppdu, ByteView& acsePdu, std::string& error) {
    acsePdu = ByteView();
    BerElement top, userData;
    // Damage is ruled out first, so that a miss in FindUserData below means the abort carries no
    // user data.
    if (!ReadSingleElement(ppdu, top) || !top.constructed || !WellFormed(top.content))
        return Fail(error, "presentation abort malformed");
    if (top.IsContext(0) && FindUserData(top.content, userData)) {
        int64_t context = 0;
        return DecodeUserData(userData.whole, context, acsePdu, error);
    }
    return true;  // a provider abort, or a user abort without data
}

}  // namespace Gateway::MmsStack::Iso
