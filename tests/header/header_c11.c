/* The public header must stand alone in a strict C11 translation unit. */
#include "pexor_subscriber.h"

static void on_frame(pexor_detections **detections, pexor_subscriber *subscriber, void *user_data) {
    (void)detections;
    (void)subscriber;
    (void)user_data;
}

int header_c11_probe(void);
int header_c11_probe(void) {
    pexor_detections_callback cb = on_frame;
    pexor_teardown_callback teardown = 0;
    (void)teardown;
    return cb != 0 && sizeof(pexor_detection) == 28 ? PEXOR_SUBSCRIBER_OK : PEXOR_SUBSCRIBER_ERR_INTERNAL;
}
