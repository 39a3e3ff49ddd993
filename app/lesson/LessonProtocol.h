// Values the program and the lesson page agree on, so that each can tell the
// other's messages from those of any other party.
#pragma once

#include <cstdint>
#include <string_view>

// The session check of RENEW: the page sends SessionCheck(processTag) as its
// APSessionID, where processTag is the ProcessID of the IS_ALIVE reply
// (1..32767). Grading tells the page whether the value matched.
//
//   SessionCheck(t) = (t * 7919 + 104729) mod 1000003
//
// Every intermediate value stays below 2^31, so the page computes it
// exactly with plain number arithmetic.
constexpr int SessionCheck(int processTag) {
  return static_cast<int>((static_cast<int64_t>(processTag) * 7919 + 104729) % 1000003);
}

// The fixed ten-digit number of every SCORE reply's Crabby attribute, by
// which the page recognises a reply of the program.
inline constexpr std::wstring_view kCrabby = L"5081726394";
