#include "platform/folders/Folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pemu {
namespace {

std::string WithSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// The value of an environment variable when it is an absolute path.
std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return WithSlash(value);
}

// $name when it is absolute, else $HOME/fallback, else empty.
std::string XdgBase(const char* name, const char* homeRelativeFallback) {
  std::string base = AbsoluteEnv(name);
  if (!base.empty()) return base;
  std::string home = AbsoluteEnv("HOME");
  if (home.empty()) return {};
  return home + homeRelativeFallback;
}

std::string InstalledFolder(const char* overrideName, const char* folderName) {
  const char* value = std::getenv(overrideName);
  if (value != nullptr && value[0] != '\0') return WithSlash(value);
  std::string exe = ExecutableFolder();
  return exe.empty() ? std::string() : exe + folderName + "/";
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string CacheFolder() {
  std::string base = XdgBase("XDG_CACHE_HOME", ".cache/");
  return base.empty() ? base : base + std::string(kProductFolderName) + "/";
}

std::string RoamingDataFolder() { return XdgBase("XDG_DATA_HOME", ".local/share/"); }

std::string RuntimeFolder() {
  std::string runtime = AbsoluteEnv("XDG_RUNTIME_DIR");
  if (!runtime.empty()) return runtime + std::string(kProductFolderName) + "/";
  std::string cache = CacheFolder();
  return cache.empty() ? cache : cache + "run/";
}

std::string ExecutableFolder() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return {};
  path.resize(static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

std::string DataFilesFolder() { return InstalledFolder("PEMU_DATA_DIR", "DataFiles"); }

std::string SoundEffectsFolder() {
  return InstalledFolder("PEMU_SOUND_EFFECTS_DIR", "SoundEffects");
}

bool CreateFolders(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return false;
  size_t end = folder.find('/', 1);
  for (; end != std::string::npos; end = folder.find('/', end + 1)) {
    std::string level = folder.substr(0, end);
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  if (folder.back() != '/' && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return IsDirectory(folder);
}

}  // namespace pemu
