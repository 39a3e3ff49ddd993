// PEMU_MESSAGE_LOG=<file>: message boxes and file-chooser questions are
// written to that file, one JSON object per line, and answered at once with
// their default answer (a chooser with "cancel"), instead of being shown.
// For tests and unattended runs under Xvfb, where nobody clicks.
// PEMU_MESSAGE_LOG=- writes them to the error stream.
//
//   {"kind":"box","icon":"warning","caption":"","text":"Another instance is already running."}
//   {"kind":"chooser","text":"Save the download as","suggested":"/home/u/Downloads/a.pdf"}
#pragma once

#include <string>
#include <string_view>

#include "platform/notifier/Notifier.h"

inline constexpr std::string_view kMessageLogVariable = "PEMU_MESSAGE_LOG";

class MessageLog {
 public:
  // The file the environment names; empty: boxes are shown.
  static std::string Path();
  static bool Active() { return !Path().empty(); }

  static void RecordBox(const pemu::MessageBox& box);
  static void RecordChooser(std::string_view question, std::string_view suggested);
};
