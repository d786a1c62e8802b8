// Every allocation the library makes itself goes through here, so that tests
// can make the k-th one fail. The plan is per thread: concurrent handles on
// other threads are not disturbed.
#pragma once

#include <cstddef>

namespace pexor {

void *lib_malloc(std::size_t size);
void *lib_calloc(std::size_t count, std::size_t size);
void *lib_realloc(void *ptr, std::size_t size);

namespace alloc_hook {

// Fail `count` allocations in a row, starting with allocation number
// `first` (counted from 1 since the call). count 0 only counts.
void arm(unsigned long first, unsigned long count);
void disarm();
// Allocations attempted on this thread since the last arm() or disarm().
unsigned long attempts();

}  // namespace alloc_hook
}  // namespace pexor
