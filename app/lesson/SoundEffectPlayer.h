// Short sound effects (MP3 files) that the lesson page plays by a relative
// file path and a download URL: the copy installed with the program wins,
// else the copy in the cache folder, else the file is downloaded into the
// cache first. Each command handler embeds one player.
//
//   SoundEffectPlayer effects;
//   int ms = effects.Play(L"sfx/level1/ok.mp3", L"https://lessons.example/sfx/level1/ok.mp3");
#pragma once

#include <cstdint>
#include <string>

#include "audio/WaveOut.h"

class SoundEffectPlayer {
 public:
  // No effect file is larger.
  static constexpr int64_t kMaxEffectBytes = int64_t{16} << 20;

  // Opens the player (InitWaveOut), finds and creates the cache folder and
  // takes the installed effects folder.
  SoundEffectPlayer();
  virtual ~SoundEffectPlayer() = default;
  SoundEffectPlayer(const SoundEffectPlayer&) = delete;
  SoundEffectPlayer& operator=(const SoundEffectPlayer&) = delete;

  // Plays the effect File ('/'-separated, relative to both folders), fetched
  // from url when neither copy exists. The playback length in ms, -3 when no
  // output device can be opened, -1 on any other failure (a File that is
  // empty, absolute or has a ".." part, no cache folder, a failed download,
  // open or decode; the last three with a box).
  int Play(const std::wstring& file, const std::wstring& url);

  // Creates the folders of File below the cache folder: every part but the
  // last, which is the file's name.
  void CreateCacheFolders(const std::wstring& file);

  // Stopped by the command handler's stop commands.
  CWaveOut& Player() { return m_player; }

 private:
  std::string m_cacheFolder;    // UTF-8, ending in '/'; empty when not found
  std::string m_effectsFolder;  // UTF-8, ending in '/'
  CWaveOut m_player;
};
