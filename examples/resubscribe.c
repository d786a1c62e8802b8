/*
 * Subscriber that outlives restarts of the service: when the stream ends it
 * closes the subscriber, waits for the service to answer again, subscribes
 * anew and goes on, until SIGINT.
 *
 *   pexor-example-resubscribe [channel]
 *
 * The wait polls pexor_subscriber_get_version(), which needs no subscriber,
 * with a back-off that doubles from 50 ms up to 2 s, so a service that stays
 * away costs a call every two seconds and one library line each. SIGINT is
 * handled as in subscriber.c: the handler only sets a flag, and the main
 * flow ends the subscription.
 */
#define _POSIX_C_SOURCE 200809L

#include <inttypes.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <pexor_subscriber.h>

enum { FIRST_WAIT_MS = 50, LONGEST_WAIT_MS = 2000 };

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signo)
{
    /* SIGALRM keeps poking a wait that began just after the flag was last
     * read, once a second, until the main flow takes over. */
    if (signo == SIGINT)
        stop_requested = 1;
    alarm(1);
}

struct run {
    bool disconnected; /* by the frame callback, on SIGINT */
    bool stream_ended; /* by the service */
};

static void on_frame(pexor_detections **detections, pexor_subscriber *subscriber, void *user_data)
{
    struct run *run = user_data;
    pexor_detections *frame = *detections;

    printf("frame %" PRIu64 ": %" PRIu32 " objects\n", frame->timestamp, frame->num_detections);
    fflush(stdout);
    free(frame);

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

/* Sleeps, or returns early on a signal. */
static void pause_ms(unsigned ms)
{
    struct timespec delay = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&delay, NULL);
}

/* Until the service answers or SIGINT; true if it answered. */
static bool wait_for_service(void)
{
    unsigned wait_ms = FIRST_WAIT_MS;
    for (;;) {
        uint32_t major = 0, minor = 0;
        if (stop_requested)
            return false;
        if (pexor_subscriber_get_version(&major, &minor) == 0) {
            printf("service %" PRIu32 ".%" PRIu32 " is up\n", major, minor);
            return true;
        }
        pause_ms(wait_ms);
        wait_ms = wait_ms * 2 > LONGEST_WAIT_MS ? LONGEST_WAIT_MS : wait_ms * 2;
    }
}

/* One subscription, from create to close. False when it could not be made
 * (the service went away again, or refused): the caller waits and retries. */
static bool subscribe_once(int32_t channel)
{
    struct run run = {false, false};
    pexor_subscriber *subscriber = NULL;

    if (pexor_subscriber_create(&subscriber, &run, on_frame, on_teardown, channel) != 0)
        return false;
    if (pexor_subscriber_connect(subscriber) != 0) {
        pexor_subscriber_close(&subscriber);
        return false;
    }
    printf("subscribed to channel %" PRId32 "\n", channel);
    fflush(stdout);

    pexor_subscriber_event_listener(subscriber);
    alarm(0);

    /* The service ended the stream: nothing to unsubscribe, close releases
     * the socket. Otherwise (SIGINT during the wait, a failed read) the
     * session is still open at the service. */
    if (!run.stream_ended && !run.disconnected)
        pexor_subscriber_disconnect(subscriber);
    printf(run.stream_ended ? "stream ended\n" : "stopped\n");
    fflush(stdout);
    return pexor_subscriber_close(&subscriber) == 0;
}

int main(int argc, char **argv)
{
    int32_t channel = argc > 1 ? (int32_t)strtol(argv[1], NULL, 10) : 0;

    if (!install(SIGINT) || !install(SIGALRM)) {
        perror("sigaction");
        return 1;
    }
    /* A SIGINT from here on ends the loop at its next check. */
    while (!stop_requested) {
        if (!wait_for_service())
            break;
        if (!subscribe_once(channel) && !stop_requested)
            pause_ms(FIRST_WAIT_MS);
    }
    alarm(0);
    printf("done\n");
    return 0;
}
