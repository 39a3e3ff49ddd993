// The hand-over of a second start's command line to the running instance,
// over the user-only local socket beside the single-instance lock. A second
// start whose arguments hold "myapp://" (a deep link) sends its command line
// and exits; the running instance reads it within kHandOverTimeLimit, acts on
// nothing and raises its window.
//
// Message: a 4-byte little-endian length n (at most kMaxHandOverBytes), then
// n bytes: the arguments, each UTF-8 text ended by a NUL.
//
//   HandOverDecoder decoder;
//   switch (decoder.Feed(bytes)) { case kComplete: decoder.arguments(); ... }
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t kMaxHandOverBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kHandOverTimeLimit{2000};
inline constexpr std::string_view kDeepLinkScheme = "myapp://";
inline constexpr std::string_view kLockFileName = "Pemu10.lock";
inline constexpr std::string_view kHandOverSocketName = "Pemu10.socket";

// True when an argument after the program's path holds kDeepLinkScheme.
bool IsDeepLinkStart(const std::vector<std::string>& commandLine);

// The message; nullopt when the command line is longer than the limit or an
// argument holds a NUL.
std::optional<std::string> EncodeHandOver(const std::vector<std::string>& commandLine);

class HandOverDecoder {
 public:
  enum class Status { kIncomplete, kComplete, kInvalid };

  // Takes the next bytes of the connection. Once kComplete or kInvalid, later
  // bytes change nothing (kInvalid for bytes after a complete message).
  Status Feed(std::string_view bytes);
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  Status Finish();

  Status status_ = Status::kIncomplete;
  std::string buffer_;
  std::vector<std::string> arguments_;
};
