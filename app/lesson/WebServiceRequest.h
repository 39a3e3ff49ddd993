// One call of the lesson provider's phoneme web service (SOAP 1.2, operation
// GenSentencePhonemeData): the recognised Mandarin or Japanese characters go
// in, the engine's phoneme sentence comes back, or an empty text on any
// failure. Used by the speech-to-text mode to make the text to grade.
//
//   CWebServiceRequest request(combineServerUrl, CRTEndPointDetection::kMandarin);
//   std::wstring phonemes = request.GenSentencePhonemeData(L"你好");
//
// The endpoint comes from the page (SET_COMBINE_SVR), so the call carries the
// authentication values only to an allowed service origin: any other endpoint
// gets no connection at all. The call is bounded (connect and total time
// limits, a cap on the reply) because its caller holds the speech-to-text
// mutex meanwhile. The service's namespace, authentication key and value are
// settings of the installation (docs/settings.md), never logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kPhonemeServiceNamespaceKey = "phonemeServiceNamespace";
inline constexpr std::string_view kPhonemeServiceAuthKeyKey = "phonemeServiceAuthKey";
inline constexpr std::string_view kPhonemeServiceAuthValueKey = "phonemeServiceAuthValue";
inline constexpr std::string_view kPhonemeServiceOriginsKey = "phonemeServiceOrigins";
inline constexpr std::string_view kPhonemeServiceConnectTimeoutKey =
    "phonemeServiceConnectTimeoutMs";
inline constexpr std::string_view kPhonemeServiceTimeoutKey = "phonemeServiceTimeoutMs";

class CWebServiceRequest {
 public:
  static constexpr std::int64_t kMaxReplyBytes = std::int64_t{1} << 20;

  // url: the service endpoint; language: 1 Mandarin, 2 Japanese.
  CWebServiceRequest(std::wstring url, int32_t language);
  virtual ~CWebServiceRequest();

  // The phoneme sentence for sentence, or empty.
  std::wstring GenSentencePhonemeData(const std::wstring& sentence);

  // The request body (UTF-8) with the configured namespace and
  // authentication values.
  std::string BuildRequestText(const std::wstring& sentence) const;

  // The service's namespace: the setting, else the lesson server's origin
  // followed by "/Velmora".
  static std::string ServiceNamespace();
  // The origins that may receive the authentication values: the setting's
  // list, else the lesson server's origin.
  static std::vector<std::string> AllowedOrigins();

 private:
  std::wstring m_url;
  int32_t m_language;
};

// The authentication value agreed with the service for key: the configured
// value when key is the configured authentication key, else empty.
std::wstring BuildAuthValue(const std::wstring& key);
