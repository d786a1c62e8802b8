// Compiled below C++20, the C++ face must stop with its own message rather
// than with errors from deep inside it.
#include <pexor/subscriber.hpp>

int face_probe() { return 0; }
