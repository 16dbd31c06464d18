/*
 * Turns the text of one definition file into a GpioDefinition by way of the options library. A
 * static table gives names, types and defaults, parsing fills a map from it, and the map is copied
 * field by field into the struct. Pin and index have a number type of their own, so that the
 * library converts them with the validate function below.
 */
#include "board/GpioDefinition.h"

#include <boost/program_options.hpp>

#include <limits>

namespace libcpp::Hardware::GpioFs {

namespace po = boost::program_options;

namespace {

// An unsigned decimal number of 32 bits. The options library's own conversion would
// take "-1" as 4294967295; a line number or index with a sign or out of range is refused.
struct Unsigned32 {
    uint32_t value = 0;
};

void validate(boost::any& v, const std::vector<std::string>& values, Unsigned32*, int) {
    po::validators::check_first_occurrence(v);
    const std::string& text = po::validators::get_single_string(values);
    // Ten digits is the length of 4294967295, so whatever passes fits the wider type below and
    // stoull cannot overflow. 9999999999 passes here and is refused by the range check.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw po::invalid_option_value(text);
    }
    const unsigned long long number = std::stoull(text);
    if (number > std::numeric_limits<uint32_t>::max()) throw po::invalid_option_value(text);
    v = Unsigned32{static_cast<uint32_t>(number)};
}

const po::options_description& Description() {
    static const po::options_description description = [] {
        po::options_description d;
        // Unsigned32 has no stream output, so its defaults carry their text "0" explicitly.
        d.add_options()
            ("_PIN", po::value<Unsigned32>()->default_value(Unsigned32{}, "0"), "Linux GPIO line number")
            ("_INDEX", po::value<Unsigned32>()->default_value(Unsigned32{}, "0"), "logical index")
            ("_DIRECTION", po::value<std::string>()->default_value("in"), "in or out")
            ("_INVERT", po::value<bool>()->default_value(false), "inverted logical sense")
            ("_VALUE", po::value<bool>()->default_value(false), "initial value (recorded only)")
            ("_BASH", po::value<bool>()->default_value(false), "not a definition for this program");
        return d;
    }();
    return description;
}

}  // namespace

GpioDefinition ParseGpioDefinition(std::istream& in) {
    po::variables_map vm;
    // Every known name has a default, so the lookups below find a value even for an empty file.
    po::store(po::parse_config_file(in, Description(), true), vm);
    po::notify(vm);
    GpioDefinition d;
    d.pin = vm["_PIN"].as<Unsigned32>().value;
    d.index = vm["_INDEX"].as<Unsigned32>().value;
    d.direction = vm["_DIRECTION"].as<std::string>();
    d.invert = vm["_INVERT"].as<bool>();
    d.value = vm["_VALUE"].as<bool>();
    d.bash = vm["_BASH"].as<bool>();
    return d;
}

}  // namespace libcpp::Hardware::GpioFs
