/*
 * One class plays two roles told by guard_: a holder owns own_ and destroys it, while a guard
 * borrows the holder's mutex and unlocks it, so a holder must outlive its guards.
 */
#include "runtime/Lock.h"

namespace libcpp {

Lock::Lock(int type) : mutex_(&own_), guard_(false) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) throw LockFail("Failed to create mutex");
    pthread_mutexattr_settype(&attr, type == Recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_DEFAULT);
    const int rc = pthread_mutex_init(&own_, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) throw LockFail("Failed to create mutex");
}

// A guard made from a guard reaches the same mutex through mutex_; within one thread that needs a
// recursive one.
Lock::Lock(Lock& other) : mutex_(other.mutex_), guard_(true) {
    if (pthread_mutex_lock(mutex_) != 0) throw LockFail("Failed to lock mutex");
}

Lock::~Lock() {
    if (guard_)
        pthread_mutex_unlock(mutex_);
    else
        pthread_mutex_destroy(&own_);
}

void Lock::Acquire() {
    if (pthread_mutex_lock(mutex_) != 0) throw LockFail("Failed to lock mutex");
}

void Lock::Release() {
    pthread_mutex_unlock(mutex_);
}

bool Lock::TryAcquire() {
    return pthread_mutex_trylock(mutex_) == 0;
}

}  // namespace libcpp
