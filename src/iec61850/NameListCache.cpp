#include "iec61850/NameListCache.h"

namespace Gateway::Provider {

void NameListCache::Clear() {
    valid_ = false;
    objectClass_ = scope_ = -1;
    domain_.clear();
    std::string().swap(text_);
    std::vector<uint32_t>().swap(offsets_);
    cursor = 0;
}

void NameListCache::Begin(int objectClass, int scope, const std::string& domain) {
    Clear();
    objectClass_ = objectClass;
    scope_ = scope;
    domain_ = domain;
}

bool NameListCache::Add(std::string_view name) {
    if (offsets_.size() >= cap_) return false;
    offsets_.push_back(static_cast<uint32_t>(text_.size()));
    text_.append(name.substr(0, kNameMax));
    text_.push_back('\0');
    return true;
}

}  // namespace Gateway::Provider
