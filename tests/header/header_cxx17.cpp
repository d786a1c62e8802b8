// The public header must stand alone in a C++17 translation unit.
#include "pexor_subscriber.h"

#include <type_traits>

static_assert(std::is_standard_layout_v<pexor_detection>);
static_assert(sizeof(pexor_detection) == 28);
static_assert(std::is_same_v<decltype(&pexor_subscriber_create),
                             int (*)(pexor_subscriber **, void *, pexor_detections_callback,
                                     pexor_teardown_callback, int32_t)>);

int header_cxx17_probe();
int header_cxx17_probe() { return PEXOR_SUBSCRIBER_OK; }
