// The folders the program reads and writes, after the XDG base-directory rules.
//
// Every function returns an absolute path ending in '/', or an empty string
// when the folder cannot be had (no HOME and no usable XDG value). Callers must
// treat an empty result as a failure: nothing may be written relative to the
// working directory. Only CreateFolders() touches the file system.
//
//   cache folder         $XDG_CACHE_HOME/Pemu10/, else ~/.cache/Pemu10/
//   roaming data folder  $XDG_DATA_HOME/, else ~/.local/share/ (callers add
//                        their own sub-folders, such as Pemu10/)
//   runtime folder       $XDG_RUNTIME_DIR/Pemu10/, else the cache folder's run/
//   executable folder    the folder of /proc/self/exe
//   DataFiles folder     $PEMU_DATA_DIR/, else the executable folder's DataFiles/
//   SoundEffects folder  $PEMU_SOUND_EFFECTS_DIR/, else the executable
//                        folder's SoundEffects/
//
// A relative XDG or HOME value is ignored, as the XDG rules ask.
#pragma once

#include <string>
#include <string_view>

namespace pemu {

// The product's folder name below the per-user base folders.
inline constexpr std::string_view kProductFolderName = "Pemu10";

std::string CacheFolder();
std::string RoamingDataFolder();
std::string RuntimeFolder();
std::string ExecutableFolder();
std::string DataFilesFolder();
std::string SoundEffectsFolder();

// Creates every missing level of an absolute folder path with mode 0700;
// existing levels are left as they are. Returns true when the folder exists
// afterwards. An empty or relative path is refused (false, nothing created).
bool CreateFolders(const std::string& folder);

}  // namespace pemu
