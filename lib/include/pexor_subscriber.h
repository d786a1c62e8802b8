/*
 * libpexor-subscriber: receive the object-detection service's scenes.
 *
 * Calling order: pexor_subscriber_create(), optionally
 * pexor_subscriber_set_receive_empty_hits(), pexor_subscriber_connect(),
 * pexor_subscriber_event_listener() (blocks until listening ends),
 * pexor_subscriber_disconnect(), pexor_subscriber_close().
 * The class table may be queried at any time between create and close.
 * pexor_subscriber_get_version() may be called at any time.
 *
 * Every operation that talks to the service opens its own connection to the
 * D-Bus system bus and closes it before it returns. Problems are reported as
 * single lines on the standard streams: "[PEXOR Subscriber ERROR]: ..." on
 * standard error and "[PEXOR Subscriber INFO]: ..." on standard output.
 *
 * A handle is not meant for use from two threads at once. Different handles
 * are independent.
 */
#ifndef PEXOR_SUBSCRIBER_H
#define PEXOR_SUBSCRIBER_H

#include <stdbool.h>
#include <stdint.h>

/* PEXOR_SUBSCRIBER_VERSION_MAJOR, _MINOR and _PATCH: the version of the
 * library these headers came with. The major version is the soname's. */
#include "pexor_subscriber_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PEXOR_SUBSCRIBER_API __attribute__((visibility("default")))
#else
#define PEXOR_SUBSCRIBER_API
#endif

/* Return codes of the int-returning operations. */
#define PEXOR_SUBSCRIBER_OK 0
/* Missing handle; close refused while running; an unknown service error. */
#define PEXOR_SUBSCRIBER_ERR_GENERIC (-1)
#define PEXOR_SUBSCRIBER_ERR_INVALID_SESSION (-2)
#define PEXOR_SUBSCRIBER_ERR_INVALID_CHANNEL (-4)
#define PEXOR_SUBSCRIBER_ERR_UNAUTHORIZED (-5)
#define PEXOR_SUBSCRIBER_ERR_INVALID_CONFIGURATION (-6)
/* The service's Internal error, and every failure inside the library. */
#define PEXOR_SUBSCRIBER_ERR_INTERNAL (-7)

/* The subscriber handle. Opaque: callers hold it by pointer only. */
typedef struct pexor_subscriber pexor_subscriber;

/* One detected object. The edges are the service's coordinates, unchanged. */
typedef struct pexor_detection {
    float left;
    float top;
    float right;
    float bottom;
    int32_t id;        /* -1 when the service sent none */
    int32_t det_class; /* -1 when the service sent none */
    uint32_t score;    /* 0 when the service sent none */
} pexor_detection;

/*
 * One frame. Allocated by the library as a single malloc() block that holds
 * the entries too: one free() releases everything.
 */
typedef struct pexor_detections {
    uint64_t timestamp;
    uint32_t num_detections;
    pexor_detection detections[]; /* num_detections entries, in received order */
} pexor_detections;

/* One entry of the service's object class table. */
typedef struct pexor_det_class {
    uint32_t id;
    char *name; /* NUL-terminated; owned by the handle, read-only for callers */
} pexor_det_class;

/* The object class table, in the order the service sent it. */
typedef struct pexor_det_classes {
    uint32_t num_classes;
    pexor_det_class *classes; /* num_classes entries */
} pexor_det_classes;

/*
 * Called once per delivered frame, on the thread running
 * pexor_subscriber_event_listener(), from inside it.
 *
 * detections: address of a variable holding the new record. From this call
 *             on the record belongs to the callback, which releases it with
 *             free(); it may set the variable to NULL. The variable lives only
 *             for the duration of the call.
 * subscriber: the handle the frame arrived on. The callback may look up class
 *             names or call pexor_subscriber_disconnect() (listening then ends
 *             when the callback returns); it must not close the handle.
 * user_data:  the pointer given to pexor_subscriber_create().
 */
typedef void (*pexor_detections_callback)(pexor_detections **detections,
                                          pexor_subscriber *subscriber,
                                          void *user_data);

/*
 * Called once, from inside the listener, when the service has closed the
 * stream; the subscriber is then no longer running.
 */
typedef void (*pexor_teardown_callback)(void *user_data);

/*
 * Create a subscriber for an input channel and read the service's object
 * class table into it (one system-bus round trip).
 *
 * subscriber:    receives the new handle; on failure it is set to NULL. Any
 *                handle it held before is overwritten, not closed.
 * user_data:     handed unchanged to both callbacks; never dereferenced.
 * detections_cb: may be NULL: frames are then read and dropped.
 * teardown_cb:   may be NULL.
 * channel:       the input channel; judged by the service at connect.
 *
 * Returns 0 on success.
 *   -1 subscriber is NULL ("Subscriber is null"); nothing is allocated.
 *   -7 allocation failed or the class table could not be read: the table
 *      read's own line, if any, then "Setting object classes failed", then
 *      "Already freed." (the discarded half-built handle).
 */
PEXOR_SUBSCRIBER_API int pexor_subscriber_create(pexor_subscriber **subscriber,
                                                 void *user_data,
                                                 pexor_detections_callback detections_cb,
                                                 pexor_teardown_callback teardown_cb,
                                                 int32_t channel);

/*
 * Ask the service for messages also for frames without detections. Read only
 * by connect: a change takes effect at the next connect. Allowed in every
 * state of the handle.
 *
 * Returns 0, or -1 without a handle ("Subscriber is null").
 */
PEXOR_SUBSCRIBER_API int pexor_subscriber_set_receive_empty_hits(pexor_subscriber *subscriber,
                                                                 bool receive_empty_hits);

/*
 * Release a handle, its receive buffer and its class table, and set
 * *subscriber to NULL. Sends nothing to the service. A stream socket still
 * held (the service ended the stream, or a frame was unusable) is closed;
 * after pexor_subscriber_disconnect() there is none.
 *
 * Returns 0, also when subscriber is NULL or *subscriber is NULL (nothing is
 * written then). -1 while the subscriber is running ("Pexor detections is
 * still running."): nothing is released and *subscriber is unchanged.
 * Must not be called while the listener may run on the handle.
 */
PEXOR_SUBSCRIBER_API int pexor_subscriber_close(pexor_subscriber **subscriber);

/*
 * Subscribe to the handle's channel with SubscribeSocket and take over the
 * stream socket the service hands back; the subscriber is then running.
 * A stream socket still held from an earlier subscription that ended (the
 * service ended the stream, or a frame was unusable) is closed when the new
 * one takes its place; nothing more is sent to the service about it.
 * Must not be called on a running subscriber (it would open a second
 * subscription over the first).
 *
 * Returns 0 on success.
 *   -1 subscriber is NULL ("Subscriber must not be NULL.").
 *   -7 every failure; "Error connecting to object detect socket: %d" names
 *      the mapped service error (-2, -4, -5, -6, -7, or -1 for a name the
 *      library does not know) or -7 for the library's own failures, after
 *      the failing step's line. A failed duplicate of the socket writes
 *      "socket failed %s" alone.
 */
PEXOR_SUBSCRIBER_API int pexor_subscriber_connect(pexor_subscriber *subscriber);

/*
 * End the subscription: clear running first (so that an interrupted
 * listener stops), send UnsubscribeSocket with the stored session id (0 if
 * never connected), then close the stream socket whatever the outcome.
 * Safe to call from the detections callback.
 *
 * Returns 0 on success, also when the service answers that it is shutting
 * down. -1 without a handle (nothing written). Otherwise a negative code
 * mapped from the service's error (-1, -2, -4, -5, -6, -7), -7 when the bus
 * cannot be opened, or the bus library's own negative errno when the failed
 * call carries no error name; each with "Error unsubscribing from pexor
 * detections: %d".
 */
PEXOR_SUBSCRIBER_API int pexor_subscriber_disconnect(pexor_subscriber *subscriber);

/*
 * Read the service's version. Needs no subscriber. Both pointers must be
 * valid; they are written only on success.
 *
 * Returns 0, or -7 on any failure ("Failed to get property: %s" or
 * "Failed to read property: %s"; nothing when the bus cannot be opened).
 */
PEXOR_SUBSCRIBER_API int pexor_subscriber_get_version(uint32_t *major, uint32_t *minor);

/*
 * Read and deliver frames until listening ends. Blocks on the caller's
 * thread; both callbacks run inside it.
 *
 * Returns 0 when listening ends for a reason the stream or a signal caused:
 *   - the service closed the stream: INFO "No data received from service,
 *     stop listening and teardown.", running cleared, teardown_cb called;
 *   - a signal interrupted the wait: INFO "Caught EINTR, exiting socket_read",
 *     running unchanged, errno set to 0;
 *   - any other read error: "Failed to read from socket, error: %s", running
 *     unchanged;
 *   - an undecodable payload ("Error in unpacking detections"), a frame
 *     without timestamp or box edge ("Required detection parameter was not
 *     set"), an allocation failure: running cleared, nothing delivered;
 *   - running was clear on entry, or was cleared during a frame (for
 *     instance by pexor_subscriber_disconnect() from the callback).
 *   -1 subscriber is NULL ("Subscriber is null").
 *   -7 the subscriber has no socket ("Bad socket"); running stays set.
 */
PEXOR_SUBSCRIBER_API int pexor_subscriber_event_listener(pexor_subscriber *subscriber);

/*
 * The handle's class table itself (the same pointer on every call), valid
 * and unchanged until close. NULL without a handle ("Subscriber is null").
 */
PEXOR_SUBSCRIBER_API const pexor_det_classes *
pexor_subscriber_available_det_classes(pexor_subscriber *subscriber);

/*
 * The name of a class id, never NULL: the table's own text (valid until
 * close), or "None" for a negative id, an id the table does not hold, or a
 * missing handle ("Subscriber is null").
 */
PEXOR_SUBSCRIBER_API const char *pexor_subscriber_det_class_string(pexor_subscriber *subscriber,
                                                                   int32_t det_class);

#ifdef __cplusplus
}
#endif

#endif /* PEXOR_SUBSCRIBER_H */
