#pragma once
// A pthread mutex holder and its scoped guard.
#include <pthread.h>

#include <stdexcept>

namespace libcpp {

class Lock {
public:
    class LockFail : public std::runtime_error {
    public:
        explicit LockFail(const std::string& what) : std::runtime_error(what) {}
    };

    enum Type { Normal = 0, Recursive = 1 };

    // A holder of its own mutex; type 1 makes it recursive. Throws LockFail when the mutex
    // cannot be created.
    explicit Lock(int type = Normal);
    // A guard: locks the other Lock's mutex now and unlocks it when destroyed. Throws LockFail
    // ("Failed to lock mutex") when locking fails.
    Lock(Lock& other);
    explicit Lock(Lock* other) : Lock(*other) {}
    ~Lock();

    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void Acquire();
    void Release();
    bool TryAcquire();
    pthread_mutex_t* Native() { return mutex_; }

private:
    pthread_mutex_t own_;
    pthread_mutex_t* mutex_;
    bool guard_;
};

}  // namespace libcpp
