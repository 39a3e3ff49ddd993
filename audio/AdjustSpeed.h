// Changes the tempo of 16-bit mono sound without changing its pitch, by
// time-domain overlap-add: 32 ms Hann-windowed frames of the input are placed
// where they best continue the output built so far (a similarity search over
// +-10 ms around half a frame of overlap), while the input is read faster or
// slower than the output is written.
//
// speed is a tempo factor: 2.0 plays twice as fast (half the samples), 0.5
// at half speed. Calls are serialised by a process-wide lock, which guards
// work buffers that are kept from call to call and reallocated only when the
// sample rate changes.
#pragma once

#include <cstddef>

class CWave;

// The speed-changed samples in a new array (delete[] by the caller), or null
// for no input, a rate too low to form a frame, speed <= 0 or an allocation
// failure. outCount is the number of samples returned, 0 on failure. Speed
// 1.0 and inputs shorter than half a frame (16 ms) are returned as copies.
short* AdjustSpeed(const short* samples, size_t n, unsigned rate, double speed, size_t& outCount);

// out receives the speed-changed sound of in, keeping its own format; in and
// out may be the same object. false for speed <= 0, more than one channel or
// a failure of the sample form, with out unchanged.
bool AdjustSpeed(CWave& in, double speed, CWave& out);
