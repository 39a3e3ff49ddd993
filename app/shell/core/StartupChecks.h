// What the program checks and tells before and right after its window opens.
//
// CheckStartupFolders: the folders the program cannot run without, in this
// order: its installation folder, the local data folder (the cache folder's
// base) and the cache folder, which it creates. The first failure is the text
// of the box that ends the start, before anything else can show a box.
//
// SettingsExplanation: when there is no lesson page to show (no usable
// settings file, or no usable lessonServer in it), the text the window shows
// instead: why, the settings file's path and the README section to read.
// LessonPageFailureReason: for a lesson page that did not load from the
// lesson server, the likely fix: trust the server's certificate authority,
// serve it on a port the browser connects to, or check that it runs there.
//
// SayStatus: the program's status lines on standard output ("Pemu10: ..."),
// the one place a terminal user and scripts/run.sh read them from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/settings/Settings.h"

// The README section that explains the settings file.
inline constexpr std::string_view kSettingsReadmeSection = "Settings file";
// Where a page author reads how to serve the lesson page over https.
inline constexpr std::string_view kHttpsStepsSection =
    "\"Serving the lesson page over https\" in docs/lesson-page.md";

// The failure's box text, or nullopt when every folder is usable.
std::optional<std::string> CheckStartupFolders();

// What the settings file holds under lessonServer.
struct LessonServerSetting {
  std::string type;   // pemu::Settings::TypeName: empty when the key is absent
  std::string value;  // the string; empty for any other type
};
LessonServerSetting ReadLessonServerSetting();

// Why there is no lesson page, in one sentence; empty when lessonServer names a server.
std::string NoLessonPageReason(const pemu::SettingsFileState& state, const LessonServerSetting& server);

// "Pemu10 has no lesson page to show. " + the reason + SettingsFileLines;
// empty when lessonServer names a server.
std::string SettingsExplanation(const pemu::SettingsFileState& state, const LessonServerSetting& server);

// The settings file's path (or that there is none) and the README section.
std::string SettingsFileLines(std::string_view path);

// How a lesson page failed to load, as the browser tells it.
enum class LoadFailureKind {
  kUntrustedCertificate,  // the server's certificate was refused
  kRefusedPort,           // the browser connects to no server on this port
  kErrorStatus,           // the server answered with an HTTP error status (`error`: its code)
  kNoAnswer,              // anything else: refused, not found, timed out, ...
};
inline constexpr int kUnsafePortError = -312;  // the browser's code of a port it never connects to

// The browser's text of a failed load without the bits of its error page's
// markup it may hold ("... for the web address: <strong jscontent=...>"),
// blanks and a colon left dangling by them dropped.
std::string PlainErrorText(std::string_view error);

// Why the lesson page at `url` (the lesson server's) did not load and the
// likely fix, in one line; `error` is the browser's text of the failure
// (markup in it is dropped).
std::string LessonPageFailureReason(LoadFailureKind kind, std::string_view url, std::string_view error);

// The failed-load page's note: the reason, then where the address comes from.
std::string LessonPageFailureNote(std::string_view reason, std::string_view settingsPath);

// Writes "Pemu10: " + line on standard output at once.
void SayStatus(std::string_view line);

// A page of the program that shows `text` (a data: URL, nothing from the network).
std::string NoticePageUrl(std::string_view text);
