// The two helpers behind every player of the program (the sentence pool's and
// the sound-effect player's): InitWaveOut checks once per process that the
// speaker can be opened; PlayWaveBuffer plays a range of samples at a speed
// factor and tells how long that takes, which the command handler waits
// before it replies to the page.
#pragma once

#include <cstdint>

class CWaveOut;

// Speed factors PlayWaveBuffer accepts: slower than a quarter would stretch a
// tutor recording past any use, and 0 or NaN have no meaning.
inline constexpr float kMinPlaybackSpeed = 0.25f;
inline constexpr float kMaxPlaybackSpeed = 4.0f;

// For the first player of the process: opens it, and when that fails shows
// the speaker message and opens the sound settings' playback page. Later
// players are opened by their first PlayWaveBuffer.
void InitWaveOut(CWaveOut& player);

// Plays samples [firstSample, endSample) of the count samples on player. The
// range is first clamped to 0..count; at a speed other than 1 the samples are
// stretched or squeezed without changing pitch and the range bounds are
// divided by the speed. The player keeps its own copy; nothing waits for the
// end of the sound.
//
// Returns the length of the range in ms at 22050 samples per second (0 for an
// empty or reversed range), -3 after the speaker message when no output
// device can be opened, or -1 when the speed is not a finite value in
// kMinPlaybackSpeed..kMaxPlaybackSpeed (nothing is played) or the device
// refuses the sound.
int PlayWaveBuffer(CWaveOut* player, const short* samples, unsigned count, int firstSample,
                   int endSample, float speed);

// Makes the next InitWaveOut of the process try the speaker again (tests).
void RearmSpeakerCheck();
