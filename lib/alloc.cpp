#include "alloc.hpp"

#include <cstdlib>

namespace pexor {
namespace {

struct Plan {
    unsigned long attempts = 0;
    unsigned long first = 0;  // 0: nothing fails
    unsigned long count = 0;
};

// The library is linked at load time, so the static TLS model is safe and
// spares a __tls_get_addr call on every allocation of the per-frame path.
[[gnu::tls_model("initial-exec")]] thread_local Plan plan;

bool next_fails() {
    const unsigned long n = ++plan.attempts;
    return plan.first != 0 && n >= plan.first && n - plan.first < plan.count;
}

}  // namespace

void *lib_malloc(std::size_t size) { return next_fails() ? nullptr : std::malloc(size); }

void *lib_calloc(std::size_t count, std::size_t size) {
    return next_fails() ? nullptr : std::calloc(count, size);
}

void *lib_realloc(void *ptr, std::size_t size) {
    return next_fails() ? nullptr : std::realloc(ptr, size);
}

namespace alloc_hook {

void arm(unsigned long first, unsigned long count) { plan = Plan{0, first, count}; }
void disarm() { plan = Plan{}; }
unsigned long attempts() { return plan.attempts; }

}  // namespace alloc_hook
}  // namespace pexor
