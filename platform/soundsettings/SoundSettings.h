// Opens the desktop's sound settings on their playback or recording page, for
// the boxes that ask the user to check the speaker or the microphone.
//
// Starts "pavucontrol --tab=3" (playback) or "--tab=4" (recording) when
// pavucontrol is on the PATH, else "gnome-control-center sound". The program is
// started detached (never waited for, never left a zombie) and without a
// shell. When neither is installed, nothing happens.
#pragma once

namespace pemu {

enum class SoundSettingsPage { kPlayback, kRecording };

// Returns true when a settings program was started.
bool OpenSoundSettings(SoundSettingsPage page);

}  // namespace pemu
