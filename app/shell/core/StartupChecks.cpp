#include "app/shell/core/StartupChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "app/shell/core/StartUrl.h"
#include "platform/folders/Folders.h"
#include "platform/http/HttpUrl.h"
#include "platform/text/XmlEscape.h"

namespace {

std::string LocalDataFailure(unsigned long code) {
  char text[128];
  std::snprintf(text, sizeof text, "Cannot determine the local application data directory (0x%08lX).", code);
  return text;
}

std::string CreateFailure(int error, const std::string& path) {
  std::string text(path.size() + 128, '\0');
  const int n = std::snprintf(text.data(), text.size(), "Cannot create the cache directory (error %d):\n%s", error,
                              path.c_str());
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

std::string WithoutSlash(std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool IsAccessibleDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(path.c_str(), R_OK | W_OK | X_OK) == 0;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(value >> 18) & 63];
    out += kDigits[(value >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(value >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[value & 63] : '=';
  }
  return out;
}

// A JSON type as a settings author reads it: "a number", "null", ...
std::string TypeInWords(const std::string& type) {
  if (type == "null") return type;
  if (type == "boolean") return "true or false";
  if (type == "array") return "a list";
  if (type == "object") return "an object";
  return "a " + type;
}

}  // namespace

std::optional<std::string> CheckStartupFolders() {
  if (pemu::ExecutableFolder().empty()) return "Cannot determine the Kivo installation directory.";
  const std::string cache = pemu::CacheFolder();
  // Neither XDG_CACHE_HOME nor HOME names an absolute folder.
  if (cache.empty()) return LocalDataFailure(ENOENT);
  const std::string path = WithoutSlash(cache);
  errno = 0;
  if (!pemu::CreateFolders(cache)) {
    const int error = errno;
    if (!Exists(path)) return CreateFailure(error, path);
  }
  if (!IsAccessibleDirectory(path)) return "The cache path is not an accessible directory:\n" + path;
  return std::nullopt;
}

LessonServerSetting ReadLessonServerSetting() {
  return {.type = pemu::Settings::TypeName(pemu::kLessonServerKey),
          .value = pemu::Settings::GetString(pemu::kLessonServerKey)};
}

std::string NoLessonPageReason(const pemu::SettingsFileState& state, const LessonServerSetting& server) {
  const std::string key = "\"" + std::string(pemu::kLessonServerKey) + "\"";
  if (!state.problem.empty()) {
    return "The settings file " + state.problem + ", so every setting has its default and no lesson server (" +
           key + ") is set.";
  }
  if (!state.found) return "The settings file does not exist, so no lesson server (" + key + ") is set.";
  if (server.type.empty()) return "The settings file does not name the lesson server (" + key + ").";
  if (server.type != "string") {
    return "The lesson server (" + key + ") in the settings file is " + TypeInWords(server.type) +
           "; it must be a string, the server's address such as \"https://lessons.example.org\".";
  }
  // Only slashes leave no address once the page's path is appended.
  if (ServerPageUrl(server.value).empty()) {
    const std::string what = server.value.empty() ? "empty" : "\"" + server.value + "\", which names no server";
    return "The lesson server (" + key + ") in the settings file is " + what +
           "; it must be the server's address such as \"https://lessons.example.org\".";
  }
  return {};
}

std::string SettingsExplanation(const pemu::SettingsFileState& state, const LessonServerSetting& server) {
  const std::string reason = NoLessonPageReason(state, server);
  if (reason.empty()) return {};
  return "Pemu10 has no lesson page to show. " + reason + "\n\n" + SettingsFileLines(state.path);
}

std::string SettingsFileLines(std::string_view path) {
  return "Settings file: " + (path.empty() ? std::string("(none; PEMU_SETTINGS may name one)") : std::string(path)) +
         "\n\nSee \"" + std::string(kSettingsReadmeSection) + "\" in README.md for what the file must hold.";
}

std::string PlainErrorText(std::string_view error) {
  std::string plain;
  bool inTag = false;
  for (const char c : error) {
    if (c == '<') inTag = true;
    const bool blank = c == ' ' || c == '\t' || c == '\n';
    // A tag's place leaves no doubled or leading blank.
    if (!inTag && !(blank && (plain.empty() || plain.back() == ' '))) plain += blank ? ' ' : c;
    if (c == '>') inTag = false;
  }
  // "for the web address: <strong ...></strong>" loses its address.
  while (!plain.empty() && (plain.back() == ' ' || plain.back() == ':')) plain.pop_back();
  return plain;
}

std::string LessonPageFailureReason(LoadFailureKind kind, std::string_view url, std::string_view error) {
  const std::optional<pemu::HttpUrl> parts = pemu::ParseHttpUrl(url);
  const std::string server = parts ? parts->origin : std::string(url);
  const std::string plain = PlainErrorText(error);
  const std::string why = plain.empty() ? std::string() : " (" + plain + ")";
  switch (kind) {
    case LoadFailureKind::kUntrustedCertificate:
      return "the lesson server at " + server + " has a certificate this machine does not trust" + why +
             ": trust its certificate authority as " + std::string(kHttpsStepsSection) + " shows.";
    case LoadFailureKind::kRefusedPort:
      return "the browser never connects to port " + std::to_string(parts ? parts->port : 0) +
             ", where the lesson server is said to be (" + server +
             "): serve the lesson page on another port, such as 443 or 8443, and name it in \"" +
             std::string(pemu::kLessonServerKey) + "\".";
    case LoadFailureKind::kErrorStatus:
      return "the lesson server at " + server + " answered HTTP " + plain + " for the start page " +
             std::string(url.substr(0, url.find('?'))) + ": check that \"" + std::string(pemu::kLessonServerKey) +
             "\" names the server alone (scheme, host and port) and that it serves that page.";
    case LoadFailureKind::kNoAnswer: break;
  }
  return "the lesson server did not answer at " + server + why + ": check that the lesson server runs at " +
         server + " and that this machine reaches it.";
}

std::string LessonPageFailureNote(std::string_view reason, std::string_view settingsPath) {
  std::string text(reason);
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text + "\n\nThe address is \"" + std::string(pemu::kLessonServerKey) + "\" in the settings file: " +
         (settingsPath.empty() ? std::string("(none; PEMU_SETTINGS may name one)") : std::string(settingsPath)) + ".";
}

void SayStatus(std::string_view line) {
  const std::string text = "Pemu10: " + std::string(line) + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

std::string NoticePageUrl(std::string_view text) {
  std::string body;
  for (const char c : pemu::XmlEscape(std::string(text))) {
    if (c == '\n') {
      body += "<br>";
    } else {
      body += c;
    }
  }
  const std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Pemu10</title></head>"
      "<body style=\"font:16px sans-serif;margin:2em;background:#fff8e0;color:#202020\"><h2>Pemu10</h2><p>" +
      body + "</p></body></html>";
  return "data:text/html;charset=utf-8;base64," + Base64(page);
}
