/*
 * Turns an HTTP status and body into one of three outcomes. The checks go from the outside in: the
 * HTTP status, the JSON object, the type of a member, then its value. The first that fails gives a
 * cancellation with a short reason.
 */
#include "platform/speech/RestRecognitionReply.h"

#include <nlohmann/json.hpp>

namespace pemu::speech {
namespace {

constexpr std::size_t kMaxDetail = 64;  // of a status the service names

RestRecognitionReply Canceled(int errorCode, std::string details) {
  return {RestRecognitionReply::Kind::kCanceled, {}, errorCode, std::move(details)};
}

// A text from the answer, safe for one line of the diagnostics.
std::string Printable(std::string_view text) {
  // A line break or other control character becomes '?', as does each byte of a multi-byte UTF-8
  // character.
  std::string out;
  for (char c : text.substr(0, kMaxDetail)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

}  // namespace

RestRecognitionReply ParseRestRecognitionReply(int httpStatus, std::string_view body) {
  if (httpStatus < 200 || httpStatus >= 300) {
    return Canceled(httpStatus, "HTTP status " + std::to_string(httpStatus));
  }
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse gives a discarded value, which is not an object either, so this check
  // covers both cases.
  if (!answer.is_object()) return Canceled(0, "the answer is not a JSON object");
  const auto status = answer.find("RecognitionStatus");
  if (status == answer.end() || !status->is_string()) {
    return Canceled(0, "the answer has no RecognitionStatus");
  }
  const std::string& value = status->get_ref<const std::string&>();
  if (value == "Success") {
    const auto text = answer.find("DisplayText");
    if (text == answer.end() || !text->is_string()) return Canceled(0, "Success without DisplayText");
    return {RestRecognitionReply::Kind::kRecognized, text->get<std::string>(), 0, {}};
  }
  if (value == "NoMatch" || value == "InitialSilenceTimeout" || value == "BabbleTimeout") {
    return {RestRecognitionReply::Kind::kNoMatch, {}, 0, {}};
  }
  return Canceled(0, "RecognitionStatus " + Printable(value));
}

}  // namespace pemu::speech
