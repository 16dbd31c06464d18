/*
 * Encodes and decodes the ACSE PDUs that surround MMS during association, release and abort. The
 * encoders prepend to a BerWriter, so their statements stand in reverse of the order on the wire.
 * The decoders walk the elements of a received PDU, and the MMS PDU they find is a view of the
 * input, which must outlive it.
 */
#include "mmsstack/IsoAcse.h"

namespace Gateway::MmsStack::Iso {

namespace {

// 1.0.9506.2.3, the MMS application context.
const uint8_t kMmsContextName[] = {0x28, 0xCA, 0x22, 0x02, 0x03};
constexpr int64_t kMmsPresentationContext = 3;

// Base 128 with the last octet first: 9506 = 74 * 128 + 34 puts 22, then CA, and reads CA 22.
void PutSubidentifier(BerWriter& w, uint32_t value) {
    w.PutByte(uint8_t(value & 0x7F));
    for (value >>= 7; value != 0; value >>= 7) w.PutByte(uint8_t(0x80 | (value & 0x7F)));
}

// The integer keeps its own tag inside the outer one: tag A3 with value 12 reads A3 03 02 01 0C.
void PutExplicitInteger(BerWriter& w, uint8_t tag, int64_t value) {
    const size_t mark = w.Mark();
    w.PutInteger(0x02, value);
    w.Wrap(tag, mark);
}

// The integer inside an explicitly tagged element.
bool ExplicitInteger(const BerElement& e, int64_t& value) {
    BerElement inner;
    return ReadSingleElement(e.content, inner) && inner.Is(TagClass::kUniversal, 2) &&
           DecodeInteger(inner.content, value);
}

}  // namespace

bool ValidApTitle(const std::vector<int32_t>& arcs) {
    for (int32_t arc : arcs)
        if (arc < 0) return false;
    return true;
}

void WrapAarq(BerWriter& w, const CalledEntity& called) {
    // user-information: one EXTERNAL in the MMS presentation context.
    w.Wrap(0xA0, 0);
    // Written after the MMS PDU's wrapper, so the context identifier comes before the PDU inside
    // the EXTERNAL. Mark 0 wraps all that w holds, so w must hold the initiate request and nothing
    // else.
    w.PutInteger(0x02, kMmsPresentationContext);
    w.Wrap(0x28, 0);
    w.Wrap(0xBE, 0);
    if (!called.apTitle.empty()) {
        // Put in from A5 down to A2, and A1 after them, so the tags rise on the wire.
        PutExplicitInteger(w, 0xA5, called.aeInvocationId);
        PutExplicitInteger(w, 0xA4, called.apInvocationId);
        PutExplicitInteger(w, 0xA3, called.aeQualifier);
        const size_t title = w.Mark();
        // Last arc first, so that the title reads in order. The cast relies on ValidApTitle having
        // refused negative arcs.
        for (auto arc = called.apTitle.rbegin(); arc != called.apTitle.rend(); ++arc)
            PutSubidentifier(w, uint32_t(*arc));
        w.Wrap(0x06, title);
        w.Wrap(0xA2, title);
    }
    const size_t context = w.Mark();
    w.PutOctets(0x06, ByteView(kMmsContextName, sizeof kMmsContextName));
    w.Wrap(0xA1, context);
    w.Wrap(0x60, 0);
}

bool DecodeAare(ByteView pdu, Aare& out, std::string& error) {
    // The reset leaves result at -1, which the check at the end takes as a missing result.
    out = Aare{};
    BerElement top, e;
    if (!ReadSingleElement(pdu, top) || !top.Is(TagClass::kApplication, 1) || !top.constructed)
        return Fail(error, "ACSE response is not an AARE");
    BerElementReader r(top.content);
    while (r.Next(e)) {
        if (e.tagClass != TagClass::kContext) continue;
        if (e.number == 2) {
            if (!ExplicitInteger(e, out.result)) return Fail(error, "AARE result malformed");
        } else if (e.number == 3) {
            // The diagnostic lies one level deeper than the result, inside an element that tells
            // its source; the source itself is not kept.
            BerElement source;
            if (!ReadSingleElement(e.content, source) || !ExplicitInteger(source, out.diagnostic))
                return Fail(error, "AARE diagnostic malformed");
        } else if (e.number == 30) {
            BerElement external, part;
            if (!ReadSingleElement(e.content, external) || !external.Is(TagClass::kUniversal, 8))
                return Fail(error, "AARE user information is not one EXTERNAL");
            BerElementReader parts(external.content);
            while (parts.Next(part))
                if (part.IsContext(0)) {
                    BerElement value;
                    if (!ReadSingleElement(part.content, value)) return Fail(error, "AARE user information malformed");
                    // whole rather than content, since the MMS decoder needs the PDU's own tag.
                    out.mmsPdu = value.whole;
                }
            if (!parts.AtEnd()) return Fail(error, "AARE user information malformed");
        }
    }
    if (!r.AtEnd()) return Fail(error, "AARE element longer than the AARE");
    if (out.result < 0) return Fail(error, "AARE without result");
    return true;
}

void PutReleaseRequest(BerWriter& w) {
    const size_t mark = w.Mark();
    w.PutInteger(0x80, 0);
    w.Wrap(0x62, mark);
}

void PutAbort(BerWriter& w) {
    const size_t mark = w.Mark();
    w.PutInteger(0x80, 0);
    w.Wrap(0x64, mark);
}

bool DecodeAcseKind(ByteView pdu, AcsePduKind& kind, std::string& error) {
    BerElement top, e;
    if (!ReadSingleElement(pdu, top) || top.tagClass != TagClass::kApplication || !top.constructed)
        return Fail(error, "ACSE PDU malformed");
    BerElementReader r(top.content);
    while (r.Next(e)) {
    }
    if (!r.AtEnd()) return Fail(error, "ACSE PDU element longer than the PDU");
    // Another application tag, such as 1 for an AARE, is no error here: it gives Other, and the
    // caller decides.
    kind = top.number == 2   ? AcsePduKind::ReleaseRequest
           : top.number == 3 ? AcsePduKind::ReleaseResponse
           : top.number == 4 ? AcsePduKind::Abort
                             : AcsePduKind::Other;
    return true;
}

}  // namespace Gateway::MmsStack::Iso
