#pragma once
// The process-wide registry of named ids: protocols, filter chains, buffers, value holders.
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace Gateway {

class IdNotFound : public std::exception {
public:
    explicit IdNotFound(const std::string& name) : text_("IdNotFound '" + name + "'") {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

class IdBase {
public:
    virtual ~IdBase() = default;
    virtual const char* GetName() const = 0;
    virtual void* GetObject() const = 0;
};

// An id holding a name and a T* given at construction.
template <class T>
class TemplateId : public IdBase {
public:
    TemplateId(const std::string& name, T* object) : name_(name), object_(object) {}
    const char* GetName() const override { return name_.c_str(); }
    void* GetObject() const override { return const_cast<void*>(static_cast<const void*>(object_)); }
    T* Get() const { return object_; }

private:
    std::string name_;
    T* object_;
};

class ObjectLocator {
public:
    static ObjectLocator& Instance();

    // Registers the id under the name and takes ownership of it; a name already taken is
    // pointed to the new id and the old id is deleted.
    static void Add(IdBase* id, const std::string& name);
    // The id registered under exactly that name; throws IdNotFound when there is none.
    static IdBase* Get(const std::string& name);
    // The registered object cast to T*, for ids added as TemplateId<T>.
    template <class T>
    static T* GetAs(const std::string& name) {
        return static_cast<T*>(Get(name)->GetObject());
    }
    // The registered object as a T*, checked: throws IdNotFound when the name is not
    // registered and std::runtime_error when it holds another kind of object (or none).
    template <class T>
    static T* GetChecked(const std::string& name) {
        auto* typed = dynamic_cast<TemplateId<T>*>(Get(name));
        if (typed == nullptr || typed->Get() == nullptr) {
            throw std::runtime_error("'" + name + "' is not of the expected kind");
        }
        return typed->Get();
    }
    static bool Contains(const std::string& name);
    static void Remove(const std::string& name);
    // Removes the name only while it still names that object (nobody registered another one
    // under it since); true when it did.
    static bool RemoveIfNames(const std::string& name, const void* object);
    // Deletes every id.
    static void Clear();
    static std::size_t Size();

    friend std::ostream& operator<<(std::ostream& os, const ObjectLocator& locator);

private:
    struct Entry;
    // A free slot has no entry. The hash sits beside the entry so that a probe compares names
    // only of entries whose hash matches.
    struct Slot {
        std::size_t hash = 0;
        Entry* entry = nullptr;
    };
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    ObjectLocator() = default;
    ~ObjectLocator();
    // The slot holding the name, or kNone. Called under the mutex.
    std::size_t Find(const std::string& name, std::size_t hash) const;
    // Frees the slot and moves later entries of its probe run up. Called under the mutex.
    void EraseAt(std::size_t slot);
    void Grow();
    void DeleteAll();

    mutable std::mutex mutex_;
    // An open-addressed table (linear probing, a power of two slots, at most three quarters
    // full): a setup registers several names per object, and at start every object looks up
    // its names; a lookup reads one slot and one entry rather than walking a chain of nodes.
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace Gateway
