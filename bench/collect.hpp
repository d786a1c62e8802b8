// Switches callgrind's collection for the calling thread; nothing when the
// program runs natively or was built without valgrind's headers.
#pragma once

#if defined(PEXOR_HAVE_CALLGRIND_H)
#include <valgrind/callgrind.h>
#define PEXOR_TOGGLE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define PEXOR_TOGGLE_COLLECT() ((void)0)
#endif
