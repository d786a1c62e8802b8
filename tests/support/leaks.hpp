// A leak check that works mid-test under LeakSanitizer.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define PEXOR_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PEXOR_TEST_LSAN 1
#endif
#endif
#ifdef PEXOR_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace pexor::test {

// Fails the test if memory is unreachable now (only where LeakSanitizer
// runs; elsewhere the valgrind mode and the sanitizer build cover it).
inline void expect_no_leaks() {
#ifdef PEXOR_TEST_LSAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found unreachable memory";
#endif
}

inline constexpr bool kLeakCheckAvailable =
#ifdef PEXOR_TEST_LSAN
    true;
#else
    false;
#endif

}  // namespace pexor::test
