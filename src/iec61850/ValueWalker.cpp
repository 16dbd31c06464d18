/*
 * Walks two texts side by side, a type description line by line and a value text by cursor, and
 * stores a value and a type word per leaf in two maps. BuildObjectValues bounds the texts and
 * starts Walker::Walk, which appends a component to the name when its type line comes and cuts it
 * off after the leaf or at the struct's end. Leaf moves the cursor past the value it reads, and
 * KeyOf makes the map key. An array's element lines are first collected, then walked by a nested
 * Walk over the array's part of the value text. The views point into the caller's buffers.
 */
#include "iec61850/ValueWalker.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace Gateway::Protocol::Iec61850 {

namespace {

constexpr std::size_t kNameSize = 512;   // names and prefixes, terminator included
constexpr std::size_t kTextSize = 4096;  // description and value text, terminator included
// Arrays of arrays deeper than this end the walk (each level walks on a stack frame of its own).
constexpr int kMaxArrayNesting = 64;

bool Has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// A null pointer gives an empty view. strnlen stops at max, so a text without a terminator is not
// read past that many characters.
std::string_view Bounded(const char* text, std::size_t max) {
    return text == nullptr ? std::string_view() : std::string_view(text, strnlen(text, max));
}

// Needed for the closing brace, which has to be the whole line: indentation or the '\r' of a CRLF
// line end would break that comparison. The other lines are recognised by a word they contain.
std::string_view Trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

// A name of at most kNameSize - 1 characters; what would pass that is cut.
class Name {
public:
    // false when the text was cut.
    bool Assign(std::string_view text) {
        size_ = 0;
        return Append(text);
    }
    bool Append(std::string_view text) {
        // One character of the array stays unused: room is 511 for an empty name and 0 for a full
        // one.
        const std::size_t room = kNameSize - 1 - size_;
        const std::size_t n = std::min(room, text.size());
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (n > 0) std::memcpy(text_ + size_, text.data(), n);
        size_ += n;
        return n == text.size();
    }
    // Undoes the last component: "A$b$c" becomes "A$b". A name without '$' stays whole, which
    // keeps the "[]" of an array walk in place from one element to the next.
    void CutAtLastDollar() {
        const std::size_t dollar = View().rfind('$');
        if (dollar != std::string_view::npos) size_ = dollar;
    }
    std::string_view View() const { return std::string_view(text_, size_); }

private:
    // Neither initialised nor terminated: only the first size_ characters count. Read it through
    // View, whose result holds until the Name changes or goes.
    char text_[kNameSize];
    std::size_t size_ = 0;
};

// The number of the kind strto* reads at the start of text, as text; at most 63 characters are
// looked at, so the walk never reads past its value text.
template <class Read>
std::string_view NumberAt(std::string_view text, Read read) {
    // strto* needs a terminated text and a view has none, hence the copy. The result is cut from
    // text, not from work, so it stays valid after the return.
    char work[64];
    const std::size_t n = std::min(text.size(), sizeof work - 1);
    std::memcpy(work, text.data(), n);
    work[n] = '\0';
    char* end = work;
    read(work, &end);
    return text.substr(0, static_cast<std::size_t>(end - work));
}

// The decimal number at the start of text (0 when there is none).
unsigned LeadingCount(std::string_view text) {
    unsigned long n = 0;
    NumberAt(text, [&n](const char* s, char** e) { n = std::strtoul(s, e, 10); });
    // A number too large for unsigned is clipped to the largest one instead of wrapping round to a
    // small count.
    return static_cast<unsigned>(std::min<unsigned long>(n, ~0u));
}

// Holds just the targets and the logger, so nested walks can share one Walker: what changes during
// a walk lies in the Level and the locals of its own Walk call.
class Walker {
public:
    Walker(LeafTexts* values, LeafTexts* types, const log4cxx::LoggerPtr& logger)
        : values_(values), types_(types), logger_(logger) {}

    void Walk(std::string_view reference, std::string_view description, std::string_view value, unsigned count,
              std::string_view prefix, int nesting);

private:
    // The state of one Walk. cursor is an index into value and must not pass its size, since
    // substr would throw. count 0 marks a whole data object, any other count an array whose
    // current index is element.
    struct Level {
        std::string_view value;
        std::size_t cursor = 0;
        unsigned count = 0;
        unsigned element = 0;
        Name name;
        Name prefix;
    };

    void CutLogged(const Name& name) {
        LOG4CXX_WARN(logger_, "name of more than " << kNameSize - 1 << " characters cut: " << name.View());
    }
    void Append(Level& level, std::string_view component) {
        if (!level.name.Append("$") || !level.name.Append(component)) CutLogged(level.name);
    }
    // The leaf's value at the cursor, by the first type word the type text contains; false for
    // an unknown type.
    bool Leaf(Level& level, std::string_view typeText, std::string_view& out);
    std::string_view Delimited(Level& level, char open, char close);
    // The leaf's key: the current name, or for array elements prefix "[i]" and the name without
    // its "[]".
    std::string KeyOf(const Level& level);
    void Store(const Level& level, std::string_view typeText, std::string_view value);

    LeafTexts* values_;
    LeafTexts* types_;
    const log4cxx::LoggerPtr& logger_;
};

// Searches from the cursor, so characters before the opening one are skipped. With the cursor at
// the start of "on",5 (quotes included) it returns on and leaves the cursor at 4, on the comma.
// When the opening character is missing the cursor stays put, so a later leaf of another type can
// still find its value.
std::string_view Walker::Delimited(Level& level, char open, char close) {
    const std::string_view v = level.value;
    const std::size_t at = v.find(open, level.cursor);
    if (at == std::string_view::npos) return kNanByProvider;
    const std::size_t end = v.find(close, at + 1);
    if (end == std::string_view::npos) {
        // No closing character: the value ends with the text.
        level.cursor = v.size();
        return v.substr(at + 1);
    }
    level.cursor = end + 1;
    return v.substr(at + 1, end - at - 1);
}

bool Walker::Leaf(Level& level, std::string_view typeText, std::string_view& out) {
    const std::string_view v = level.value;
    // Clamped to the text's size, because the next leaf calls substr at the cursor.
    const auto past = [&](std::size_t n) { level.cursor = std::min(v.size(), level.cursor + n); };
    // The number follows an 'f'. In "{f1.5,T}" the 'f' is at 1, the value is "1.5", and the cursor
    // goes to 2 + 3 + 1 = 6, past the comma and onto the 'T'.
    if (Has(typeText, "floating-point")) {
        const std::size_t f = v.find('f', level.cursor);
        if (f == std::string_view::npos) {
            out = kNanByProvider;
            return true;
        }
        out = NumberAt(v.substr(f + 1), [](const char* s, char** e) { std::strtod(s, e); });
        level.cursor = f + 1;
        past(out.size() + 1);
    } else if (Has(typeText, "mmsString")) {
        out = Delimited(level, '`', '`');
    } else if (Has(typeText, "bitString")) {
        out = Delimited(level, '[', ']');
    } else if (Has(typeText, "octetString")) {
        out = Delimited(level, '\'', '\'');
    } else if (Has(typeText, "visibleString")) {
        out = Delimited(level, '"', '"');
    } else if (Has(typeText, "utcTime")) {
        const std::size_t at = v.find("(u", level.cursor);
        if (at == std::string_view::npos) {
            out = kNanByProvider;
            return true;
        }
        const std::size_t end = v.find(')', at + 1);
        // Starts behind the bracket but keeps the 'u': "(u17)" gives "u17". Without a closing
        // bracket the rest of the text is the value.
        out = v.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
        level.cursor = end == std::string_view::npos ? v.size() : end + 1;
    } else if (Has(typeText, "bool")) {
        // Read exactly at the cursor, with no search. At the end of the text, or on another
        // character, the leaf still gets its key, with an empty value.
        const char c = level.cursor < v.size() ? v[level.cursor] : '\0';
        if (c == 'T' || c == 'F') {
            out = v.substr(level.cursor, 1);
            past(2);
        } else {
            out = std::string_view();
            past(1);
        }
    } else if (Has(typeText, "integer")) {
        // The conversion serves only to find where the number ends. The value is kept as text, so
        // a number out of range still comes through with all its digits, up to the 63 characters
        // looked at.
        out = NumberAt(v.substr(level.cursor), [](const char* s, char** e) { std::strtoll(s, e, 10); });
        past(out.size() + 1);
    } else if (Has(typeText, "unsigned")) {
        out = NumberAt(v.substr(level.cursor), [](const char* s, char** e) { std::strtoull(s, e, 10); });
        past(out.size() + 1);
    } else {
        return false;
    }
    return true;
}

std::string Walker::KeyOf(const Level& level) {
    // Tells count 0 from count 1: both walk the description once, but an array of one element
    // still gets its "[0]".
    if (level.count == 0) return std::string(level.name.View());
    std::string_view rest = level.name.View();
    if (rest.substr(0, 2) == "[]") rest.remove_prefix(2);
    std::string key;
    key.reserve(level.prefix.View().size() + rest.size() + 12);
    // Prefix "A$b", element 2 and name "[]$c" give "A$b[2]$c". The 12 reserved above cover the two
    // brackets and the ten digits of a 32-bit index.
    key.append(level.prefix.View()).append("[").append(std::to_string(level.element)).append("]").append(rest);
    if (key.size() > kNameSize - 2) {
        LOG4CXX_WARN(logger_, "directive output may be truncated writing up to 509 bytes into a region of size 508: rl: "
                                  << key.size() << " sza: " << kNameSize - 1);
        // A key of exactly 511 characters is logged but stays whole; from 512 on the tail is lost.
        key.resize(std::min(key.size(), kNameSize - 1));
    }
    return key;
}

void Walker::Store(const Level& level, std::string_view typeText, std::string_view value) {
    const std::string key = KeyOf(level);
    // Here the views become strings of their own, so the maps do not depend on the caller's
    // buffers.
    values_->try_emplace(key, value);
    types_->try_emplace(key, typeText);
}

void Walker::Walk(std::string_view reference, std::string_view description, std::string_view value, unsigned count,
                  std::string_view prefix, int nesting) {
    if (reference.empty() || description.empty() || value.empty()) return;
    // The whole object is nesting 0, so 64 arrays inside one another are still walked and the 65th
    // is refused. Only this inner walk ends; the outer one goes on behind the array.
    if (nesting > kMaxArrayNesting) {
        LOG4CXX_ERROR(logger_, "arrays nested deeper than " << kMaxArrayNesting << " levels in " << prefix);
        return;
    }
    Level level;
    level.value = value;
    level.count = count;
    if (!level.name.Assign(reference)) CutLogged(level.name);
    if (!level.prefix.Assign(prefix)) CutLogged(level.prefix);
    while (level.cursor < value.size() && value[level.cursor] == '{') ++level.cursor;

    int depth = 0;
    bool pending = false;
    std::string_view component;
    // The array whose element lines are being collected.
    bool collecting = false;
    std::size_t collectedFrom = 0;
    int innerArrays = 0;
    unsigned elements = 0;
    std::string_view arrayValue;
    Name arrayPrefix;

    const unsigned walks = count > 1 ? count : 1;
    std::size_t walkStart = 0;
    for (level.element = 0; level.element < walks; ++level.element) {
        // Elements past the end of the value text give nothing: the IED's count alone does not
        // make the walk go on.
        if (level.element > 0 && (level.cursor >= value.size() || level.cursor == walkStart)) break;
        // The cursor is not reset between elements: the same description is read again while the
        // value text runs on.
        walkStart = level.cursor;
        std::size_t lineStart = 0;
        while (lineStart < description.size()) {
            std::size_t lineEnd = description.find('\n', lineStart);
            if (lineEnd == std::string_view::npos) lineEnd = description.size();
            const std::string_view line = description.substr(lineStart, lineEnd - lineStart);
            const std::size_t lineAt = lineStart;
            lineStart = lineEnd + 1;

            // While an array's lines are collected they are not interpreted, only searched for the
            // ">>" that closes it; innerArrays counts the arrays opened inside, whose own ">>"
            // must not end the collection.
            if (collecting) {
                if (Has(line, ">>")) {
                    if (innerArrays > 0) {
                        --innerArrays;
                        continue;
                    }
                    collecting = false;
                    const std::string_view collected = description.substr(collectedFrom, lineAt - collectedFrom);
                    const std::size_t word = collected.find("elementType");
                    // 12 is the length of "elementType" and one separator. Without that word the
                    // element type is empty and the nested Walk returns at once.
                    const std::size_t from = word == std::string_view::npos ? collected.size() : word + 12;
                    const std::string_view elementType = from < collected.size() ? collected.substr(from) : "";
                    // An array of 0 elements must not get here, as Walk would take count 0 for a
                    // whole data object and store keys without the prefix.
                    if (elements >= 1) Walk("[]", elementType, arrayValue, elements, arrayPrefix.View(), nesting + 1);
                } else if (Has(line, "numElements")) {
                    ++innerArrays;
                }
                continue;
            }
            if (Has(line, "name")) {
                const std::size_t blank = line.find(' ');
                pending = blank != std::string_view::npos;
                // The component is only remembered here and joins the name at the type line that
                // follows: "name stVal," leaves "stVal" pending.
                if (pending) {
                    component = line.substr(blank + 1);
                    component = component.substr(0, component.find(','));
                }
                continue;
            }
            if (Has(line, "type struc {")) {
                if (pending) Append(level, component);
                pending = false;
                ++depth;
                continue;
            }
            if (Has(line, "comps {")) {
                ++depth;
                continue;
            }
            if (Trimmed(line) == "}") {
                // A struct opens two levels, "type struc {" and "comps {", so only every second
                // closing brace ends one: depth 2 to 1 keeps the name, 1 to 0 cuts the struct's
                // component.
                if (depth > 0 && --depth % 2 == 0) level.name.CutAtLastDollar();
                continue;
            }
            const std::size_t typeAt = line.find("type");
            if (typeAt == std::string_view::npos) continue;

            // Skips "type" and one blank. For "type < numElements: 3 <" the branch below leaves
            // "numElements: 3 "; for a plain type the first word remains.
            std::string_view typeText = typeAt + 5 <= line.size() ? line.substr(typeAt + 5) : "";
            if (!typeText.empty() && typeText.front() == '<') {
                typeText.remove_prefix(std::min<std::size_t>(2, typeText.size()));
                typeText = typeText.substr(0, typeText.find('<'));
            } else {
                typeText = typeText.substr(0, typeText.find(' '));
            }
            if (pending) Append(level, component);
            pending = false;

            const std::size_t numAt = typeText.find("numElements: ");
            if (numAt != std::string_view::npos) {
                // The array's value runs from after the cursor to its closing '>' (or the text's end).
                const std::size_t from = std::min(value.size(), level.cursor + 1);
                std::size_t end = from;
                for (int open = 0; end < value.size(); ++end) {
                    // Counts inner brackets so that only the array's own '>' stops the loop:
                    // "<<1,2>,<3>>" gives "<1,2>,<3>".
                    if (value[end] == '<') ++open;
                    else if (value[end] == '>' && open-- == 0) break;
                }
                arrayValue = value.substr(from, end - from);
                level.cursor = std::min(value.size(), end + 1);
                elements = LeadingCount(typeText.substr(numAt + 13));
                // Copied now, because the name loses the array's component below, before the
                // element lines have been read.
                arrayPrefix.Assign(KeyOf(level));
                collecting = true;
                // The element lines follow this line; past the last line there are none.
                collectedFrom = std::min(lineStart, description.size());
                innerArrays = 0;
            } else {
                std::string_view leaf;
                if (!Leaf(level, typeText, leaf)) {
                    LOG4CXX_ERROR(logger_, "Invalid type:" << typeText);
                    // Leaves stored so far stay in the maps. In a nested walk only the array's
                    // remaining elements are given up.
                    return;
                }
                Store(level, typeText, leaf);
            }
            level.name.CutAtLastDollar();
            // Puts the cursor on the first character of the next value, which the bool, integer
            // and unsigned leaves rely on, as they do not search for theirs.
            while (level.cursor < value.size() &&
                   (value[level.cursor] == '{' || value[level.cursor] == '}' || value[level.cursor] == ','))
                ++level.cursor;
        }
    }
}

}  // namespace

void BuildObjectValues(const char* reference, const char* description, const char* valueText, unsigned count,
                       const char* prefix, LeafTexts* values, LeafTexts* types, const log4cxx::LoggerPtr& logger) {
    if (values == nullptr || types == nullptr) return;
    // Bounded by the text size, not the name size, so that Walk sees an overlong reference and
    // logs the cut.
    const std::string_view ref = Bounded(reference, kTextSize - 1);
    Walker(values, types, logger)
        .Walk(ref, Bounded(description, kTextSize - 1), Bounded(valueText, kTextSize - 1), count,
              Bounded(prefix, kTextSize - 1), 0);
}

}  // namespace Gateway::Protocol::Iec61850
