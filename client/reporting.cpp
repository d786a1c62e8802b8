// What the client does with each frame: write it to the output file, or
// report it through the logger in normalized or pixel coordinates.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "client.hpp"

namespace {

using pexor_client::kLevelError;
using pexor_client::kLevelInfo;

// Saturating conversion; NaN (a box edge the service sent as NaN) has no
// meaningful pixel and would be undefined behaviour to convert, so it gives 0.
uint32_t to_pixel(double rounded) {
    // The negated test also catches NaN, for which the comparison is false, along with zero and
    // negative values.
    if (!(rounded > 0.0))
        return 0;
    // UINT32_MAX is exact in a double, so whatever passes this bound fits the cast below, which
    // drops no fraction because the callers round first.
    if (rounded >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(rounded);
}

// The pixel size is taken in single precision and widened, like the edges.
double pixel_size(int32_t size) { return static_cast<double>(static_cast<float>(size)); }

// Maps -1..1 to 0..w from left to right: with w = 1920, v = -1 gives 0, v = 0 gives 960 and v = 1
// gives 1920. Edges beyond 1 are not clamped to w; only to_pixel's limits apply. std::round takes
// halves away from zero, so v = 0 with w = 5 gives 2.5 and then 3.
uint32_t map_x(float v, double w) { return to_pixel(std::round((static_cast<double>(v) + 1.0) * w * 0.5)); }

// The axis is flipped, since v grows upwards and pixel rows grow downwards: with h = 1080, v = 1
// gives 0, v = 0.5 gives 270 and v = -1 gives 1080.
uint32_t map_y(float v, double h) { return to_pixel(std::round((1.0 - static_cast<double>(v)) * h * 0.5)); }

// Edges are written as delivered, so the -o format has no effect on the file. A frame without
// detections still gets its header and the blank separator line.
void write_frame(FILE *file, const pexor_detections *record, pexor_subscriber *subscriber) {
    fprintf(file, "timestamp %llu. detections = %u.\n",
            static_cast<unsigned long long>(record->timestamp), record->num_detections);
    for (uint32_t i = 0; i < record->num_detections; i++) {
        const pexor_detection &d = record->detections[i];
        const char *name = pexor_subscriber_det_class_string(subscriber, d.det_class);
        fprintf(file,
                "id = %d. left = %f. top = %f. right = %f. bottom = %f. score = %u. class[%d] = %s.\n",
                d.id, static_cast<double>(d.left), static_cast<double>(d.top),
                static_cast<double>(d.right), static_cast<double>(d.bottom), d.score, d.det_class,
                name);
    }
    fputc('\n', file);
    // A run that ends without teardown (SIGINT, SIGHUP) must not lose frames.
    fflush(file);
}

void report_normalized_detections(const pexor_detections *record, pexor_subscriber *subscriber) {
    for (uint32_t i = 0; i < record->num_detections; i++) {
        const pexor_detection &d = record->detections[i];
        CLIENT_REPORT(kLevelInfo, "report_normalized_detections",
                      "[#%u] ID = %d. left = %f. top = %f. right = %f. bottom = %f. score = %u. "
                      "class[%d] = %s.",
                      i, d.id, static_cast<double>(d.left), static_cast<double>(d.top),
                      static_cast<double>(d.right), static_cast<double>(d.bottom), d.score,
                      d.det_class, pexor_subscriber_det_class_string(subscriber, d.det_class));
    }
}

void report_scaled_detections(const pexor_detections *record, pexor_subscriber *subscriber,
                              int32_t width, int32_t height) {
    // Format 1 is chosen only after both numbers were read, so this branch is taken when the -o
    // value itself holds -1, as in -1x480.
    if (width == -1 || height == -1) {
        CLIENT_REPORT(kLevelError, "report_scaled_detections", "Illegal format");
        return;
    }
    const double w = pixel_size(width);
    const double h = pixel_size(height);
    for (uint32_t i = 0; i < record->num_detections; i++) {
        const pexor_detection &d = record->detections[i];
        CLIENT_REPORT(kLevelInfo, "report_scaled_detections",
                      "[#%u] ID = %d. left = %u. top = %u. right = %u. bottom = %u. score = %u. "
                      "class[%d] = %s.",
                      i, d.id, map_x(d.left, w), map_y(d.top, h), map_x(d.right, w),
                      map_y(d.bottom, h), d.score, d.det_class,
                      pexor_subscriber_det_class_string(subscriber, d.det_class));
    }
}

}  // namespace

// Takes ownership of the record and frees it only after the last report, because the reports read
// its entries. user_data is the client_context given at creation.
void get_detections_callback(pexor_detections **detections, pexor_subscriber *subscriber,
                             void *user_data) {
    // A SIGINT serviced here ends listening once this frame is delivered.
    pexor_client::handle_pending_signals();

    pexor_detections *record = *detections;
    const auto *context = static_cast<const client_context *>(user_data);
    // An open file takes precedence over the format, so with -t even an unusable -o value still
    // yields complete frames.
    if (context->file) {
        write_frame(context->file, record, subscriber);
    } else {
        CLIENT_REPORT(kLevelInfo, "get_detections_callback", "[timestamp %llu]: %u detections!",
                      static_cast<unsigned long long>(record->timestamp), record->num_detections);
        switch (context->format) {
        case 0:
            report_normalized_detections(record, subscriber);
            break;
        case 1:
            report_scaled_detections(record, subscriber, context->width, context->height);
            break;
        default:
            CLIENT_REPORT(kLevelError, "get_detections_callback", "Wrong format");
            break;
        }
    }
    free(record);

    // Services a SIGINT that arrived while the frame was being reported, before the listener goes
    // back to waiting.
    pexor_client::handle_pending_signals();
}

void teardown_callback(void *user_data) {
    auto *context = static_cast<client_context *>(user_data);
    if (context->file) {
        fclose(context->file);
        // Cleared so that a repeated teardown cannot close the stream twice and a later frame
        // would go to the logger. The context itself belongs to run() and is not freed here.
        context->file = nullptr;
        CLIENT_REPORT(kLevelInfo, "teardown_callback", "closed file pexor_test_output\n");
    }
    CLIENT_REPORT(kLevelInfo, "teardown_callback", "Teardown\n");
}
