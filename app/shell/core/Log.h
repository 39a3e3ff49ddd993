// The program's diagnostic log, Kivo10Log.txt in the cache folder: one line
// per event, "YYYY-MM-DD hh:mm:ss.mmm text", always on, never rotated.
//
// Each line is written with one append under a process-wide lock, so lines of
// different threads (and, through O_APPEND, of different processes) never
// tear. The cache folder is not created here: without it nothing is written.
//
//   WriteLog(L"Web to App: " + command);
//   WriteLogUtf8("App to Web: " + pemu::WideToUtf8(reply));
#pragma once

#include <chrono>
#include <string>
#include <string_view>

inline constexpr std::string_view kLogFileName = "Kivo10Log.txt";

// The log file's path, or empty when the cache folder is not known.
std::string LogFilePath();

// Local time as "%d-%02d-%02d %02d:%02d:%02d.%03d".
std::string FormatTimeStamp(std::chrono::system_clock::time_point time);
std::wstring GetTimeStamp();

// Appends "<time stamp> <text>\n"; wide text is written as UTF-8.
void WriteLog(std::wstring_view text);
void WriteLogUtf8(std::string_view text);
