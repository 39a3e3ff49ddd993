// The noise suppressor of webrtc-audio-processing (0.3), as its library
// exports it. The package installs no header for this module, so the few
// functions the engine calls are declared here.
//
// An instance is created, initialised for 8000, 16000, 32000 or 48000 Hz
// (other rates are refused), given a policy 0 (mild) to 3 (aggressive), and
// then fed 10 ms blocks (160 samples at 16000 Hz) of float samples in the
// 16-bit range: Analyze, then Process, each block once, in order.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct NsHandleT NsHandle;

NsHandle* WebRtcNs_Create();
void WebRtcNs_Free(NsHandle* handle);
// 0, or -1 for a rate the suppressor does not support.
int WebRtcNs_Init(NsHandle* handle, uint32_t rate);
// 0, or -1 for a policy outside 0..3.
int WebRtcNs_set_policy(NsHandle* handle, int policy);
void WebRtcNs_Analyze(NsHandle* handle, const float* block);
// One pointer per band in and out; in and out may be the same block.
void WebRtcNs_Process(NsHandle* handle, const float* const* in, size_t bands, float* const* out);

}  // extern "C"
