// The program's diagnostic log, Kivo10Log.txt in the cache folder: one line
// per event, "YYYY-MM-DD hh:mm:ss.mmm text", always on, never rotated. Line
// breaks in the text are written escaped, so no text can forge a line.
//
// Each line is written with one append under a process-wide lock, so lines of
// different threads (and, through O_APPEND, of different processes) never
// tear; a line that cannot be written whole (a full disk) is taken back, so
// no partial line is left. The cache folder is not created here: without it
// nothing is written. Page texts are logged through LogExcerpt, so a page
// cannot make the file grow by more than a few KiB per command.
//
//   WriteLog(L"Web to App: " + LogExcerpt(command));
//   WriteLogUtf8("App to Web: " + LogExcerpt(pemu::WideToUtf8(reply)));
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::string_view kLogFileName = "Kivo10Log.txt";
// Bytes of a page's command or reply that are logged.
inline constexpr std::size_t kLogExcerptBytes = 4096;

// The log file's path, or empty when the cache folder is not known.
std::string LogFilePath();

// Local time as "%d-%02d-%02d %02d:%02d:%02d.%03d".
std::string FormatTimeStamp(std::chrono::system_clock::time_point time);
std::wstring GetTimeStamp();

// The text when it has at most `limit` bytes; else its first bytes (cut
// between characters) followed by " ... (<n> bytes)" with its full length.
std::string LogExcerpt(std::string_view utf8, std::size_t limit = kLogExcerptBytes);
std::wstring LogExcerpt(std::wstring_view text, std::size_t limit = kLogExcerptBytes);

// The text as it stands in its line: backslash, CR and LF written as "\\",
// "\r" and "\n", so that every event is one line whatever a page sends; the
// other control characters but the tab (ESC, NUL, DEL: "\x1b" ...) and the C1
// controls U+0080 to U+009F ("\u009b" ...) escaped too, so that a logged
// command cannot act on a terminal that shows the log.
std::string LogLineText(std::string_view text);

// Appends "<time stamp> <LogLineText(text)>\n"; wide text is written as UTF-8.
void WriteLog(std::wstring_view text);
void WriteLogUtf8(std::string_view text);
