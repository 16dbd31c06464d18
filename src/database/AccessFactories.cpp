/*
 * Holds the process-wide makers of filter chains, expressions and buffers: a setter replaces one
 * and a getter hands out a copy, all under one mutex, so a maker runs outside the lock. Until one
 * is installed the getter gives an empty function, which the caller must test for.
 */
#include "database/AccessFactories.h"

#include <mutex>

namespace Gateway::Database {
namespace {

struct Factories {
    std::mutex mutex;
    FilterChainFactory filters;
    ExpressionFactory expressions;
    BufferFactory buffers;
};

Factories& Instance() {
    // Allocated once and not deleted, so the makers can still be reached while static objects are
    // being destroyed.
    static Factories* factories = new Factories();
    return *factories;
}

}  // namespace

void SetFilterChainFactory(FilterChainFactory factory) {
    std::lock_guard<std::mutex> lock(Instance().mutex);
    Instance().filters = std::move(factory);
}

void SetExpressionFactory(ExpressionFactory factory) {
    std::lock_guard<std::mutex> lock(Instance().mutex);
    Instance().expressions = std::move(factory);
}

void SetBufferFactory(BufferFactory factory) {
    std::lock_guard<std::mutex> lock(Instance().mutex);
    Instance().buffers = std::move(factory);
}

FilterChainFactory GetFilterChainFactory() {
    std::lock_guard<std::mutex> lock(Instance().mutex);
    return Instance().filters;
}

ExpressionFactory GetExpressionFactory() {
    std::lock_guard<std::mutex> lock(Instance().mutex);
    return Instance().expressions;
}

BufferFactory GetBufferFactory() {
    std::lock_guard<std::mutex> lock(Instance().mutex);
    return Instance().buffers;
}

}  // namespace Gateway::Database
