/*
 * Plays an MP3 effect named by a relative path: the path is checked, a file is chosen or
 * downloaded, decoded whole and handed to the wave player. The constructor looks up both folders
 * once, and Play refuses when there is no cache folder, even if an installed copy exists. Cache
 * subfolders are made before the lookup, so that a download has a place to go.
 */
#include "app/lesson/SoundEffectPlayer.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "app/lesson/CacheDownload.h"
#include "app/lesson/FileManager.h"
#include "app/lesson/WavePlayback.h"
#include "platform/base/Text.h"
#include "platform/folders/Folders.h"
#include "platform/notifier/Notifier.h"
#include "platform/zwv5/record/ZWVFile.h"

namespace {

using FilePtr = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

CacheFolderBoxes EffectBoxes() {
  const std::string support = pemu::SupportRequestLine();
  return {
      .notFound =
          "Error: SoundEffectPlayer::SoundEffectPlayer():  SHGetFolderPath() failed.\n\n" + support,
      .cannotCreate =
          "Error: SoundEffectPlayer::SoundEffectPlayer(): Cannot create cache folder =<",
      .cannotCreateEnd = ">.\n\n",
      .cannotCreateLast = support};
}

void ShowError(const std::string& text) {
  pemu::ShowMessageBox({.text = text + pemu::SupportRequestLine(), .icon = pemu::BoxIcon::kError});
}

// The '/'-separated parts of a relative path.
std::vector<std::string> Parts(const std::string& file) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (;;) {
    const size_t end = file.find('/', begin);
    // At the last part end is npos, and substr cuts the oversized count down to the rest of the
    // string. "a//b/" gives "a", "", "b" and "", and an empty string gives one empty part, so the
    // result is never empty and CreateCacheFolders can drop the last part unconditionally.
    parts.push_back(file.substr(begin, end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

// A File the page may name: relative, and never climbing out of the folders.
bool IsSafeRelativePath(const std::string& file) {
  if (file.empty() || file.front() == '/') return false;
  for (const std::string& part : Parts(file)) {
    // Only a whole part is compared: "a/../b" is refused, while "a..b/c" is accepted.
    if (part == "..") return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

SoundEffectPlayer::SoundEffectPlayer()
    : m_cacheFolder(FindCacheFolder(EffectBoxes())), m_effectsFolder(pemu::SoundEffectsFolder()) {
  InitWaveOut(m_player);
}

void SoundEffectPlayer::CreateCacheFolders(const std::wstring& file) {
  if (m_cacheFolder.empty()) return;
  std::vector<std::string> parts = Parts(pemu::WideToUtf8(file));
  parts.pop_back();  // the file's name
  std::string folder = m_cacheFolder;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    folder += part + "/";
    // mkdir makes one level at a time, so parents come first: "sfx/level1/ok.mp3" makes "sfx/",
    // then "sfx/level1/". EEXIST is the usual case after the first play.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      ShowCannotCreateBox(EffectBoxes(), folder, errno);
    }
  }
}

int SoundEffectPlayer::Play(const std::wstring& file, const std::wstring& url) {
  const std::string relative = pemu::WideToUtf8(file);
  const std::string address = pemu::WideToUtf8(url);
  // Has to come before CreateCacheFolders, which appends the parts to the cache folder without
  // checking them.
  if (!IsSafeRelativePath(relative) || m_cacheFolder.empty()) return -1;
  CreateCacheFolders(file);

  const std::string installed = m_effectsFolder + relative;
  std::string path = m_cacheFolder + relative;
  // With an empty effects folder, installed would be the bare relative path and be looked up in
  // the working directory, hence the first test.
  if (!m_effectsFolder.empty() && Exists(installed)) {
    path = installed;
  } else if (!Exists(path)) {
    if (int writeError = 0; !DownloadToCache(address, path, kMaxEffectBytes, &writeError)) {
      ShowError("Error: Not able to download \"" + address + "\" \n\n" + CacheWriteReason(writeError));
      return -1;
    }
  }

  // Closes the file on every return below; the decoder is only lent the pointer.
  FilePtr stream(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!stream) {
    ShowError("Not able to open SoundEffects file : \"" + path + "\". \n");
    return -1;
  }
  ZWVFile record;
  const int loaded = record.LoadFromMP3File(stream.get());
  if (loaded != 0) {
    ShowError("Error: Not able to Load SoundEffect \"" + address + "\" (" +
              std::to_string(loaded) + ") \n\n");
    return -1;
  }
  // The result is passed on unchanged, which is where Play's length in ms and its -3 come from.
  return PlayWaveBuffer(&m_player, record.GetSamples(), record.GetNumOfSamples(), 0,
                        static_cast<int>(record.GetNumOfSamples()), 1.0f);
}
