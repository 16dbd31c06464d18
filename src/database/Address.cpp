#include "database/Address.h"

#include <stdexcept>

namespace Gateway::Database {

void SplitToNumbers(const std::string& text, char separator, std::vector<uint32_t>& numbers) {
    std::string::size_type start = 0;
    while (true) {
        const std::string::size_type end = text.find(separator, start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::size_t used = 0;
        unsigned long number = 0;
        bool ok = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
        if (ok) {
            try {
                number = std::stoul(part, &used, 10);
                ok = used == part.size() && number <= 0xFFFFFFFFul;
            } catch (const std::exception&) {
                ok = false;
            }
        }
        if (!ok) {
            throw std::invalid_argument("type conversion failed: '" + part + "'");
        }
        numbers.push_back(static_cast<uint32_t>(number));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
}

Address::Address(const std::string& text) : set_(true) {
    std::vector<uint32_t> parts;
    try {
        SplitToNumbers(text, '/', parts);
        parts_ = std::move(parts);
    } catch (const std::invalid_argument&) {
        parts_.clear();
    }
}

bool Address::IsMultiPart() const {
    if (!set_) {
        throw std::logic_error("address not set");
    }
    return parts_.size() > 1;
}

}  // namespace Gateway::Database
