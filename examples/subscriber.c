/*
 * Minimal subscriber: print the service's object classes, then every frame
 * of one input channel, until the service ends the stream or SIGINT.
 *
 *   pexor-example-c [channel]
 *
 * SIGINT is handled without calling the library from the handler: the
 * handler only sets a flag. Installed without SA_RESTART, the signal also
 * interrupts the listener's wait for data, so the listener returns; if it
 * was delivering a frame instead, the frame callback sees the flag and
 * disconnects. The main flow then ends the subscription and closes.
 */
#define _POSIX_C_SOURCE 200809L

#include <inttypes.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <pexor_subscriber.h>

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signo)
{
    /* A SIGINT that lands after the listener's last check but before it
     * blocks would be lost until the next frame; SIGALRM keeps poking the
     * wait, once a second, until the main flow takes over. alarm() is
     * async-signal-safe. The project's programs close the same window
     * with a 20 ms timer (timer_create) aimed at the listening thread, armed
     * only while it listens: they stop at once, and no poke can cut one of
     * their bus calls short. alarm() is that remedy in one call, for a
     * program that listens on its main thread, at the cost of up to a
     * second in this rare case. */
    if (signo == SIGINT)
        stop_requested = 1;
    alarm(1);
}

struct run {
    bool disconnected; /* by the frame callback */
    bool stream_ended; /* by the service */
};

static void on_frame(pexor_detections **detections, pexor_subscriber *subscriber, void *user_data)
{
    struct run *run = user_data;
    pexor_detections *frame = *detections;

    printf("frame %" PRIu64 ": %" PRIu32 " objects\n", frame->timestamp, frame->num_detections);
    for (uint32_t i = 0; i < frame->num_detections; i++) {
        const pexor_detection *d = &frame->detections[i];
        printf("  id %" PRId32 " %s score %" PRIu32 " box %.3f %.3f %.3f %.3f\n", d->id,
               pexor_subscriber_det_class_string(subscriber, d->det_class), d->score, d->left, d->top,
               d->right, d->bottom);
    }
    fflush(stdout);
    free(frame); /* the record is ours: one block holds all its entries */

    /* Ends listening once this callback returns; no poke may interrupt
     * the bus call. */
    if (stop_requested && !run->disconnected) {
        alarm(0);
        pexor_subscriber_disconnect(subscriber);
        run->disconnected = true;
    }
}

static void on_teardown(void *user_data)
{
    struct run *run = user_data;
    run->stream_ended = true;
}

static bool install(int signo)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; /* no SA_RESTART: the signal must end a waiting read */
    return sigaction(signo, &action, NULL) == 0;
}

int main(int argc, char **argv)
{
    int32_t channel = argc > 1 ? (int32_t)strtol(argv[1], NULL, 10) : 0;
    struct run run = {false, false};
    pexor_subscriber *subscriber = NULL;

    if (!install(SIGINT) || !install(SIGALRM)) {
        perror("sigaction");
        return 1;
    }

    if (pexor_subscriber_create(&subscriber, &run, on_frame, on_teardown, channel) != 0) {
        fprintf(stderr, "no subscriber\n");
        return 1;
    }

    const pexor_det_classes *classes = pexor_subscriber_available_det_classes(subscriber);
    for (uint32_t i = 0; classes && i < classes->num_classes; i++)
        printf("class %" PRIu32 ": %s\n", classes->classes[i].id, classes->classes[i].name);

    if (pexor_subscriber_connect(subscriber) != 0) {
        fprintf(stderr, "not connected\n");
        pexor_subscriber_close(&subscriber);
        return 1;
    }
    printf("listening on channel %" PRId32 "\n", channel);
    fflush(stdout);

    pexor_subscriber_event_listener(subscriber);
    alarm(0);

    /* Listening also stops with the subscription still open (SIGINT during
     * the wait, a failed read); disconnect ends it and closes the socket. */
    if (!run.disconnected && !run.stream_ended)
        pexor_subscriber_disconnect(subscriber);
    printf(run.stream_ended ? "stream ended\n" : "stopped\n");

    return pexor_subscriber_close(&subscriber) == 0 ? 0 : 1;
}
