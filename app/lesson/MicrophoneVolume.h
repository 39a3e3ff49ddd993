// Steps the default input's recording level ("Capture" on ALSA): up two
// percent of its range (at most 100 %) or down one percent (not below 30 %).
// A step always moves the control by at least one unit unless the bound is
// reached. Without such a control nothing changes. Takes no lock; any thread.
#pragma once

void AdjustMicrophoneVolume(bool increase);

// The control value one step from value on a control of 0..max (max > 0).
long NextMicrophoneVolume(long value, long max, bool increase);
