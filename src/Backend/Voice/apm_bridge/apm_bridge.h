/* Native echo-cancellation bridge: a plain C interface over the webrtc audio-processing
 * library, so that nothing else depends on the library's version or C++ API.
 * Audio is 32-bit float in the unit range, interleaved by channel, in 10 ms blocks
 * (sample_rate / 100 frames). A handle has no lock: use it from one thread at a time. */
#ifndef TORVANE_APM_BRIDGE_H
#define TORVANE_APM_BRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ApmBridgeConfig {
    int32_t sample_rate; /* Hz, both streams */
    int32_t capture_channels; /* near end */
    int32_t render_channels; /* far end */
    int32_t stream_delay_ms; /* far-end play to echo capture; below 1 means 80 */
    int32_t enable_noise_suppression; /* non-zero: on, level high */
    int32_t enable_agc; /* non-zero: adaptive digital gain control */
} ApmBridgeConfig;

typedef struct ApmBridge ApmBridge;

/* Return codes of the two process calls. Any other value is the library's own error code. */
enum {
    APM_BRIDGE_OK = 0,
    APM_BRIDGE_INVALID_ARGUMENT = -1, /* null handle or pointer, frames or channels below 1, no engine */
    APM_BRIDGE_CHANNEL_MISMATCH = -2 /* channels differ from the handle's configuration */
};

/* A null handle only when the config is null or sample_rate, capture_channels or
 * render_channels is below 1. Engine failures are recorded in the last-error text. */
ApmBridge *apm_bridge_create(const ApmBridgeConfig *config);
/* Null is allowed and does nothing. */
void apm_bridge_destroy(ApmBridge *bridge);

int apm_bridge_process_reverse(ApmBridge *bridge, const float *data, int frames, int channels);
/* output has room for frames x channels samples; on failure it receives the input unchanged. */
int apm_bridge_process_capture(ApmBridge *bridge, const float *input, float *output, int frames, int channels);

/* The text of the last failure ("" when none); valid until the next call on the handle. */
const char *apm_bridge_last_error(const ApmBridge *bridge);
/* The stream delay the handle uses, in ms (-1 for a null handle). */
int apm_bridge_stream_delay_ms(const ApmBridge *bridge);
/* Forgets what the canceller has learnt (its filter, buffers and statistics); the configuration
 * stays. Returns 0, -1 for a null handle or no engine, or the library's error code. */
int apm_bridge_restart(ApmBridge *bridge);

typedef struct ApmBridgeEchoMetrics {
    int32_t stream_has_echo; /* the last capture block held echo */
    float erle_db; /* echo return loss enhancement of the last measuring period, dB */
    float erle_average_db; /* its average since the last reset */
    float erl_db; /* echo return loss (far end to microphone), dB */
} ApmBridgeEchoMetrics;

/* The canceller's own statistics. Returns 0, or -1 for a null handle, no engine or no metrics yet
 * (the canceller measures only while the far end is loud enough). */
int apm_bridge_echo_metrics(ApmBridge *bridge, ApmBridgeEchoMetrics *metrics);

#ifdef __cplusplus
}
#endif

#endif
