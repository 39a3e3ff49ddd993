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
// LessonServerFailureNote: the same pointers for a lesson page that failed
// to load from the lesson server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/settings/Settings.h"

// The README section that explains the settings file.
inline constexpr std::string_view kSettingsReadmeSection = "Settings file";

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

// Added to the failed-load page when the page was the lesson server's.
std::string LessonServerFailureNote(std::string_view settingsPath);

// A page of the program that shows `text` (a data: URL, nothing from the network).
std::string NoticePageUrl(std::string_view text);
