// The answer of the cloud service's REST API for short audio to one phrase
// (format=simple): a JSON object whose RecognitionStatus tells what became of
// the phrase and whose DisplayText is the recognised sentence.
//
//   {"RecognitionStatus":"Success","DisplayText":"Nice to meet you.","Offset":0,"Duration":1}
//
// Success is a recognised phrase; NoMatch, InitialSilenceTimeout and
// BabbleTimeout mean no speech was recognised; an HTTP status other than 2xx,
// any other status and any answer that is not such an object cancel the
// phrase. Reading never throws and checks every member's type.
#pragma once

#include <string>
#include <string_view>

namespace pemu::speech {

struct RestRecognitionReply {
  enum class Kind { kRecognized, kNoMatch, kCanceled };

  Kind kind = Kind::kCanceled;
  std::string text;     // kRecognized: the DisplayText (UTF-8)
  int errorCode = 0;    // kCanceled: the HTTP status when it was not 2xx
  std::string details;  // kCanceled: why, for the diagnostics (at most a short line)
};

RestRecognitionReply ParseRestRecognitionReply(int httpStatus, std::string_view body);

}  // namespace pemu::speech
