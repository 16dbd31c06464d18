/*
 * Turns an object's setup element into an ObjectSetup, and its value element into the first event
 * registered for it. AddValue runs MakeInitialValue, which restores a stored row found through the
 * locator or else has ReadEventFromXml parse the element, and then hands the result to the store.
 * Time tags go through ReadTimeTag, which tries a strict parser and then a wider one. Both are
 * built from small helpers that move a shared position through the text, so the order of calls in
 * their conditions is the order of the fields.
 */
#include "database/ObjectSetupXml.h"

#include "database/DatabaseRow.h"
#include "database/Events.h"
#include "runtime/ObjectLocator.h"
#include "xmlconfig/Convert.h"
#include "xmlconfig/XMLNodeExt.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace Gateway::Database {

std::string Trimmed(const char* text);

namespace {

// Searches depth first: the filter itself, then its nested Filter children, stopping at the first
// match. An empty element ends the recursion with false, so an object without a filter needs no
// check by the caller.
bool ChainHoldsClass(const XmlConfig::XMLNodeExt& filter, const std::string& className) {
    if (filter.isEmpty()) {
        return false;
    }
    if (Trimmed(filter.GetAttribute("class")) == className) {
        return true;
    }
    // The same index goes into both GetChild calls, which lets the loop step from one Filter child
    // to the next until an empty element comes back.
    int index = 0;
    for (XmlConfig::XMLNodeExt child = filter.GetChild("Filter", &index); !child.isEmpty();
         child = filter.GetChild("Filter", &index)) {
        if (ChainHoldsClass(child, className)) {
            return true;
        }
    }
    return false;
}

}  // namespace

ObjectSetup ReadObjectSetup(const XmlConfig::XMLNodeExt& element) {
    ObjectSetup setup;
    setup.id = element.GetRequiredAttribute("id");
    setup.type = Trimmed(element.GetAttribute("type"));
    setup.comment = element.GetAttribute("comment");
    setup.address = Trimmed(element.GetChild("Address").GetText());
    const std::string oldId = Trimmed(element.GetAttribute("oldId"));
    if (!oldId.empty()) {
        char* end = nullptr;
        const unsigned long number = std::strtoul(oldId.c_str(), &end, 10);
        // The whole text must be a number: "12a" stops the conversion at the letter and gives 0,
        // the same as an absent attribute.
        setup.oldId = (end != nullptr && *end == '\0') ? static_cast<unsigned>(number) : 0;
    }
    setup.giOff = XmlConfig::IsTrue(element.GetAttribute("GIOff"));
    const XmlConfig::XMLNodeExt noFlags = element.GetChild("NoFlags");
    // A NoFlags child whose text is not true leaves the flags in use, just as a missing one does.
    setup.useFlags = noFlags.isEmpty() || !XmlConfig::IsTrue(noFlags.GetText());
    const XmlConfig::XMLNodeExt subType = element.GetChild("SubType");
    setup.hasSubType = !subType.isEmpty();
    if (setup.hasSubType) {
        setup.subType = Trimmed(subType.GetText());
        setup.subTypeTime = Trimmed(subType.GetAttribute("time"));
        setup.subTypeExec = Trimmed(subType.GetAttribute("exec"));
        setup.subTypePulse = Trimmed(subType.GetAttribute("pulse"));
        const std::string param = Trimmed(subType.GetAttribute("param"));
        // An empty attribute keeps the default 0 and is not passed to the conversion.
        if (!param.empty()) {
            setup.subTypeParam = XmlConfig::Convert<uint32_t>(param.c_str());
        }
        const XmlConfig::XMLNodeExt ifr = element.GetChild("IFR");
        setup.ifr = !ifr.isEmpty() && XmlConfig::IsTrue(ifr.GetText());
    }
    setup.inverted = ChainHoldsClass(element.GetChild("Filter"), "Inversion");
    // A "ref" made up of white space trims to nothing and so does not count as sharing.
    setup.sharesValue = !Trimmed(element.GetChild("MxValue").GetAttribute("ref")).empty();
    // Copies the node object, so the setup does not depend on the caller's reference staying
    // valid.
    setup.node = std::make_shared<const XmlConfig::XMLNodeExt>(element);
    return setup;
}

// For "  ab " the first kept position is 2 and the last is 3, so two characters are returned. Text
// of white space alone has no first position and must return early, before the subtraction.
std::string Trimmed(const char* text) {
    std::string out = text != nullptr ? text : "";
    const auto first = out.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::string();
    }
    const auto last = out.find_last_not_of(" \t\r\n");
    return out.substr(first, last - first + 1);
}

}  // namespace Gateway::Database

namespace Gateway::Value {
namespace {

// The decimal number of 1 to maxDigits digits at text[at]; at moves past it. false when there
// is none or it has more digits.
bool ReadDigits(const std::string& text, std::size_t& at, std::size_t maxDigits, int& number) {
    std::size_t digits = 0;
    number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // One digit too many fails the read instead of being left for the next field: "123" with a
        // limit of 2 returns false. The limit also keeps the number within an int; the callers
        // here pass at most 9.
        if (++digits > maxDigits) {
            return false;
        }
        number = number * 10 + (text[at++] - '0');
    }
    return digits > 0;
}

// Moves on only when the character matches, so calls can be chained with && and an optional part
// can be tried without losing the position.
bool Take(const std::string& text, std::size_t& at, char c) {
    if (at < text.size() && text[at] == c) {
        ++at;
        return true;
    }
    return false;
}

// "YYYY-MM-DD hh:mm:ss[.fraction]" or milliseconds since 1970, in range.
boost::posix_time::ptime ReadStrictTimeTag(const std::string& text) {
    const auto refused = [&text] {
        return std::invalid_argument("TimeTag '" + text + "' is no time from 1400-01-01 to 9999-12-31 23:59:59.999");
    };
    // Empty text also takes this branch, since it holds no other character; stoll then throws
    // std::invalid_argument for it.
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        // Milliseconds since 1970: at most 15 digits, so the number holds in 64 bits.
        if (text.size() > 15) {
            throw refused();
        }
        const int64_t milliseconds = std::stoll(text);
        if (milliseconds > kLastEpochMilliseconds) {
            throw refused();
        }
        return FromEpochMilliseconds(milliseconds);
    }
    // YYYY-MM-DD hh:mm:ss[.fraction]
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The year needs exactly four digits, while the other fields may have one or two, so "2024-1-5
    // 7:03:09" is accepted. Month and day are not range-checked here; the date constructor below
    // does that, as it knows the length of each month.
    if (!ReadDigits(text, at, 4, year) || at != 4 || !Take(text, at, '-') || !ReadDigits(text, at, 2, month) ||
        !Take(text, at, '-') || !ReadDigits(text, at, 2, day) || !Take(text, at, ' ') ||
        !ReadDigits(text, at, 2, hour) || !Take(text, at, ':') || !ReadDigits(text, at, 2, minute) ||
        !Take(text, at, ':') || !ReadDigits(text, at, 2, second) || year < 1400 || hour > 23 || minute > 59 ||
        second > 59) {
        throw refused();
    }
    int64_t microseconds = 0;
    if (Take(text, at, '.')) {
        // The first six digits of the fraction; more are allowed and cut off.
        std::size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (digits++ < 6) {
                microseconds = microseconds * 10 + (text[at] - '0');
            }
            ++at;
        }
        if (digits == 0) {
            throw refused();
        }
        // Scales a short fraction up to microseconds: ".5" is read as 5 with one digit and
        // multiplied five times by 10 to 500000. ".1234567" keeps 123456 and needs no scaling.
        for (; digits < 6; ++digits) {
            microseconds *= 10;
        }
    }
    // Anything left after the last field, such as a zone suffix, refuses the text.
    if (at != text.size()) {
        throw refused();
    }
    try {
        const boost::gregorian::date date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                          static_cast<unsigned short>(day));
        return boost::posix_time::ptime(date, boost::posix_time::hours(hour) + boost::posix_time::minutes(minute) +
                                                  boost::posix_time::seconds(second) +
                                                  boost::posix_time::microseconds(microseconds));
    } catch (const std::out_of_range&) {
        throw refused();  // no such month or day
    }
}

// Whether text[at] starts a name of a month ("Jan" ... "Dec", in any case); at moves past it.
bool TakeMonthName(const std::string& text, std::size_t& at) {
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    // Too little text left returns false with the position unmoved, as an unknown name does;
    // ReadOtherTimeTag relies on this to try digits from the same place.
    if (at + 3 > text.size()) return false;
    std::string word = text.substr(at, 3);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* month : kMonths) {
        if (word == month) {
            at += 3;
            return true;
        }
    }
    return false;
}

// Other forms the date-time library reads ("2024-Jan-01 10:00:00", the hour 24, the second 60,
// a fraction without digits). Each field is checked before the library sees the text: its own
// conversions overflow on longer fields or on bytes that are no digits. A year from 1400 on,
// the month as 1 or 2 digits or its name, the day as 1 or 2 digits, then the time as
// h[h]:m[m]:s[s] with hour 0 to 24, minute 0 to 59 and second 0 to 60, and a fraction of at
// most 9 digits.
boost::posix_time::ptime ReadOtherTimeTag(const std::string& text) {
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!ReadDigits(text, at, 4, year) || at != 4 || year < 1400 || !Take(text, at, '-') ||
        !(TakeMonthName(text, at) || (ReadDigits(text, at, 2, month) && month >= 1 && month <= 12)) ||
        !Take(text, at, '-') || !ReadDigits(text, at, 2, day) || day < 1 || day > 31 || !Take(text, at, ' ') ||
        !ReadDigits(text, at, 2, hour) || hour > 24 || !Take(text, at, ':') || !ReadDigits(text, at, 2, minute) ||
        minute > 59 || !Take(text, at, ':') || !ReadDigits(text, at, 2, second) || second > 60) {
        throw std::invalid_argument(text);
    }
    int fraction = 0;
    // A point at the very end passes, because the digits are read only when text follows it. Nine
    // digits still fit an int; the value itself is not used, as the library reads the fraction
    // again.
    if (Take(text, at, '.') && at < text.size() && !ReadDigits(text, at, 9, fraction)) {
        throw std::invalid_argument(text);
    }
    if (at != text.size()) throw std::invalid_argument(text);
    const boost::posix_time::ptime time = boost::posix_time::time_from_string(text);
    // "9999-12-31 24:00:00" would be the year 10000.
    static const boost::posix_time::ptime kLast(boost::gregorian::date(9999, 12, 31),
                                                boost::posix_time::hours(24) - boost::posix_time::milliseconds(1));
    // The hour 24 and the second 60 can carry the time past the fields that were checked, so the
    // upper limit is tested on the result.
    if (time.is_special() || time > kLast) throw std::invalid_argument(text);
    return time;
}

}  // namespace

// The strict form comes first and its refusal leads to the wider one. Text of digits alone is
// rethrown at once, since the wider form needs separators. Failures of the second attempt,
// including the library's own exceptions, are turned into one std::invalid_argument, so callers
// have a single type to catch.
boost::posix_time::ptime ReadTimeTag(const std::string& text) {
    try {
        return ReadStrictTimeTag(text);
    } catch (const std::invalid_argument&) {
        if (text.find_first_not_of("0123456789") == std::string::npos) throw;
        try {
            return ReadOtherTimeTag(text);
        } catch (const std::exception&) {
            throw std::invalid_argument("TimeTag '" + text + "' is no time from 1400-01-01 to 9999-12-31 23:59:59.999");
        }
    }
}

// Applies value, flags and time in that order. An exception from a later part leaves the earlier
// parts already set, so after a throw the event may be partly changed.
void ReadEventFromXml(EventInterface& event, const XmlConfig::XMLNodeExt& element) {
    const XmlConfig::XMLNodeExt value = element.GetChild("Value");
    if (!value.isEmpty()) {
        const std::string text = Database::Trimmed(value.GetText());
        if (!text.empty()) {
            // A decimal comma is accepted: "1,5" is read as 1.5. The replacement is made on a copy
            // so that the error message shows the text as written. "1,234.5" becomes "1.234.5" and
            // is refused, because the conversion stops at the second point.
            std::string number = text;
            for (char& c : number) {
                if (c == ',') {
                    c = '.';
                }
            }
            char* end = nullptr;
            const double parsed = std::strtod(number.c_str(), &end);
            if (end == number.c_str() || *end != '\0') {
                throw std::invalid_argument(text + ": type conversion failed");
            }
            if (event.GetObjectType() == Object::DI || event.GetObjectType() == Object::DO) {
                // a digital constant is written as its state
                event.SetUnsigned(parsed >= 0.0 && parsed <= 3.0 ? static_cast<uint32_t>(parsed) : 0u);
            } else {
                event.SetDouble(parsed);
            }
        }
    }
    const XmlConfig::XMLNodeExt bitmask = element.GetChild("Bitmask");
    if (!bitmask.isEmpty()) {
        // The names are gathered in a separate word and assigned after the loop, so an unknown
        // name leaves the event's flags untouched. The assignment replaces all earlier flags; a
        // Bitmask without Bit children sets them to 0.
        uint32_t word = 0;
        int index = 0;
        for (XmlConfig::XMLNodeExt bit = bitmask.GetChild("Bit", &index); !bit.isEmpty();
             bit = bitmask.GetChild("Bit", &index)) {
            const std::string name = Database::Trimmed(bit.GetText());
            const uint32_t mask = BitFromName(name);
            if (mask == 0) {
                throw std::invalid_argument("unknown flag '" + name + "'");
            }
            word |= mask;
        }
        event.GetBits() = word;
    }
    const XmlConfig::XMLNodeExt timeTag = element.GetChild("TimeTag");
    if (!timeTag.isEmpty()) {
        const std::string text = Database::Trimmed(timeTag.GetText());
        // A blank TimeTag leaves the event's time as it was.
        if (!text.empty()) {
            event.SetTime(ReadTimeTag(text));
        }
    }
}

LatestValues::ValueSharedPtrType MakeInitialValue(const XmlConfig::XMLNodeExt& valueElement, const std::string& id,
                                                  Object::ObjectTypes type, bool clearQuality, ObjectLocator& locator,
                                                  const LoggerPtr& logger) {
    LatestValues::ValueSharedPtrType value(CreateValue(type));
    const std::string backup = id + "_dbbak";
    // Contains is asked before Get, and the cast gives null when the entry is of another type. In
    // both cases, and when the entry holds no row, the value comes from the element instead.
    auto* row = locator.Contains(backup) ? dynamic_cast<TemplateId<DatabaseRow>*>(locator.Get(backup)) : nullptr;
    if (row != nullptr && row->Get() != nullptr) {
        value->FromDatabaseRow(*row->Get());
        value->GetBits() |= Bitmask::Cache;
        // This must come before the input rule below: for an input, NotTopical is set again after
        // being cleared here, whereas an output ends up without it.
        if (clearQuality) {
            value->GetBits().Clear(Bitmask::Invalid | Bitmask::NotTopical);
        }
        // An input's value of the last run is not what the field holds now: it is served not
        // topical until the field is read again (the reading replaces it). An output keeps the
        // state its last confirmed command left.
        if (type != Object::DO && type != Object::AO) {
            value->GetBits() |= Bitmask::NotTopical;
        }
        LOG4CXX_DEBUG(logger, id << ": Loaded MxValue from DB dump - " << *value);
    } else {
        ReadEventFromXml(*value, valueElement);
        // Set after the element is read, because a Bitmask child assigns the whole flag word and
        // would wipe out Setup.
        value->GetBits() |= Bitmask::Setup;
    }
    return value;
}

LatestValues::ValueSharedPtrType* AddValue(const XmlConfig::XMLNodeExt& valueElement, const std::string& id,
                                           Object::ObjectTypes type, bool clearQuality, LatestValues& store,
                                           ObjectLocator& locator, const LoggerPtr& logger) {
    // The value is complete before the store is called, so an exception while reading it registers
    // nothing.
    return store.InitialValue(id, MakeInitialValue(valueElement, id, type, clearQuality, locator, logger));
}

}  // namespace Gateway::Value
