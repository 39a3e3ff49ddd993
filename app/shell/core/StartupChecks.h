// What the program checks and tells before and right after its window opens.
//
// CheckStartupFolders: the folders the program cannot run without, in this
// order: its installation folder, the local data folder (the cache folder's
// base) and the cache folder, which it creates. The first failure is the text
// of the box that ends the start, before anything else can show a box.
//
// SettingsExplanation: when there is no lesson page to show (no usable
// settings file, or no lessonServer in it), the text the window shows
// instead: why, the settings file's path and the README section to read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/settings/Settings.h"

// The README section that explains the settings file.
inline constexpr std::string_view kSettingsReadmeSection = "Settings file";

// The failure's box text, or nullopt when every folder is usable.
std::optional<std::string> CheckStartupFolders();

// Empty when lessonServer names a server.
std::string SettingsExplanation(const pemu::SettingsFileState& state, std::string_view lessonServer);

// A page of the program that shows `text` (a data: URL, nothing from the network).
std::string NoticePageUrl(std::string_view text);
