#include "runtime/ObjectLocator.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace Gateway {

ObjectLocator& ObjectLocator::Instance() {
    static ObjectLocator* instance = new ObjectLocator();
    return *instance;
}

void ObjectLocator::Add(IdBase* id, const std::string& name) {
    auto& self = Instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    self.ids_[name].reset(id);
}

IdBase* ObjectLocator::Get(const std::string& name) {
    auto& self = Instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    auto it = self.ids_.find(name);
    if (it == self.ids_.end()) throw IdNotFound(name);
    return it->second.get();
}

bool ObjectLocator::Contains(const std::string& name) {
    auto& self = Instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    return self.ids_.count(name) != 0;
}

void ObjectLocator::Remove(const std::string& name) {
    auto& self = Instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    self.ids_.erase(name);
}

bool ObjectLocator::RemoveIfNames(const std::string& name, const void* object) {
    auto& self = Instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    auto it = self.ids_.find(name);
    if (it == self.ids_.end() || it->second->GetObject() != object) return false;
    self.ids_.erase(it);
    return true;
}

void ObjectLocator::Clear() {
    auto& self = Instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    self.ids_.clear();
}

std::size_t ObjectLocator::Size() {
    auto& self = Instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    return self.ids_.size();
}

std::ostream& operator<<(std::ostream& os, const ObjectLocator& locator) {
    std::vector<std::pair<const std::string*, const void*>> sorted;
    {
        std::lock_guard<std::mutex> lock(locator.mutex_);
        sorted.reserve(locator.ids_.size());
        for (const auto& [name, id] : locator.ids_) sorted.emplace_back(&name, id->GetObject());
        // By name, as an operator reads the list.
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        for (const auto& [name, object] : sorted) os << *name << " -> " << object << "\n";
    }
    return os;
}

}  // namespace Gateway
