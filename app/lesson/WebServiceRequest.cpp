/*
 * Turns a recognised sentence into phoneme text by one SOAP POST to an endpoint the caller names.
 * GenSentencePhonemeData first compares the endpoint's origin with AllowedOrigins and only then
 * builds the body, so a refused endpoint costs no connection. BuildRequestText takes the namespace
 * from ServiceNamespace and the credentials from the settings, through BuildAuthValue. A refusal
 * and a failed transfer both end in an empty text plus a diagnostic line, which for refusals is
 * limited by FirstRefusalOf.
 */
#include "app/lesson/WebServiceRequest.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "app/lesson/PhonemeDataResult.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpUrl.h"
#include "platform/settings/Settings.h"
#include "platform/text/XmlEscape.h"

namespace {

constexpr std::string_view kContentType = "application/soap+xml; charset=utf-8";
constexpr const char* kUserAgent = "MFC WebService/1.0";
constexpr std::int64_t kDefaultConnectMs = 5000;
constexpr std::int64_t kDefaultTotalMs = 15000;

std::chrono::milliseconds SettingMs(std::string_view key, std::int64_t fallback) {
  // A configured zero or negative time becomes 1 ms, so a setting cannot turn a limit into zero.
  return std::chrono::milliseconds(std::max<std::int64_t>(1, pemu::Settings::GetInt(key, fallback)));
}

std::string Element(std::string_view name, std::string_view escapedText) {
  return "<" + std::string(name) + ">" + std::string(escapedText) + "</" + std::string(name) + ">";
}

// Each refused endpoint is told once per run, not at every take; a page
// naming endless endpoints is told of the first few hundred.
bool FirstRefusalOf(const std::string& url) {
  constexpr std::size_t kMaxRemembered = 256;
  static std::mutex mutex;
  static std::set<std::string> refused;
  std::lock_guard lock(mutex);
  // Once 256 endpoints are remembered, a new one also returns false: it is still refused, but
  // without a log line, and the set stops growing. The lock covers lookup and insert together, so
  // two threads refused for the same endpoint log it once.
  if (refused.count(url) != 0 || refused.size() >= kMaxRemembered) return false;
  refused.insert(url);
  return true;
}

}  // namespace

CWebServiceRequest::CWebServiceRequest(std::wstring url, int32_t language)
    : m_url(std::move(url)), m_language(language) {}

CWebServiceRequest::~CWebServiceRequest() = default;

std::string CWebServiceRequest::ServiceNamespace() {
  std::string configured = pemu::Settings::GetString(kPhonemeServiceNamespaceKey);
  if (!configured.empty()) return configured;
  const std::optional<pemu::HttpUrl> server =
      pemu::ParseHttpUrl(pemu::Settings::GetString(pemu::kLessonServerKey));
  // With no namespace setting and a lesson server address that does not parse, the namespace is
  // empty and the request is still built.
  return server ? server->origin + "/Velmora" : std::string();
}

std::vector<std::string> CWebServiceRequest::AllowedOrigins() {
  std::vector<std::string> listed = pemu::Settings::GetStringList(kPhonemeServiceOriginsKey);
  // The lesson server stands in only for an empty list. A list whose entries all fail to parse
  // yields no origins, and then every endpoint is refused.
  if (listed.empty()) listed.push_back(pemu::Settings::GetString(pemu::kLessonServerKey));
  std::vector<std::string> origins;
  for (const std::string& entry : listed) {
    // Entries are reduced to their origin, so a path in the setting does not narrow what is
    // allowed.
    if (std::optional<pemu::HttpUrl> parts = pemu::ParseHttpUrl(entry)) origins.push_back(parts->origin);
  }
  return origins;
}

std::string CWebServiceRequest::BuildRequestText(const std::wstring& sentence) const {
  // The namespace goes inside a double-quoted attribute, so it is escaped for that place; the
  // element texts below use the default escaping.
  const std::string ns = pemu::XmlEscape(ServiceNamespace(), pemu::XmlPlace::kAttribute);
  const std::wstring key = pemu::Utf8ToWide(pemu::Settings::GetString(kPhonemeServiceAuthKeyKey));
  return R"(<?xml version="1.0" encoding="utf-8"?>)"
         R"(<soap12:Envelope xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")"
         R"( xmlns:xsd="http://www.w3.org/2001/XMLSchema")"
         R"( xmlns:soap12="http://www.w3.org/2003/05/soap-envelope">)"
         "<soap12:Header><AuthHeader xmlns=\"" + ns + "\">" +
         Element("authKey", pemu::XmlEscape(pemu::WideToUtf8(key))) +
         Element("authVal", pemu::XmlEscape(pemu::WideToUtf8(BuildAuthValue(key)))) +
         "</AuthHeader></soap12:Header>"
         "<soap12:Body><GenSentencePhonemeData xmlns=\"" + ns + "\">" +
         Element("Lang", std::to_string(m_language)) +
         Element("Sentence", pemu::XmlEscape(pemu::WideToUtf8(sentence))) +
         "</GenSentencePhonemeData></soap12:Body></soap12:Envelope>";
}

std::wstring CWebServiceRequest::GenSentencePhonemeData(const std::wstring& sentence) {
  const std::string url = pemu::WideToUtf8(m_url);
  const std::optional<pemu::HttpUrl> parts = pemu::ParseHttpUrl(url);
  const std::vector<std::string> allowed = AllowedOrigins();
  // Origins are compared as whole strings, not as prefixes, so a host name that merely begins like
  // an allowed one does not match.
  if (!parts || std::find(allowed.begin(), allowed.end(), parts->origin) == allowed.end()) {
    if (FirstRefusalOf(url)) {
      pemu::DiagError() << "CWebServiceRequest::GenSentencePhonemeData(): <" << url
                        << "> is not an allowed phoneme service: its origin must be listed in the "
                        << kPhonemeServiceOriginsKey << " setting; free speech is graded against an empty text\n";
    }
    return {};
  }
  pemu::HttpOptions options;
  options.userAgent = kUserAgent;
  options.followRedirects = false;  // the request carries the authentication values
  options.connectTimeout = SettingMs(kPhonemeServiceConnectTimeoutKey, kDefaultConnectMs);
  options.totalTimeout = SettingMs(kPhonemeServiceTimeoutKey, kDefaultTotalMs);
  // Set equal to the total limit, so a quiet spell does not end the call earlier than the total
  // time would.
  options.stallTimeout = options.totalTimeout;
  options.maxBodyBytes = kMaxReplyBytes;
  const pemu::HttpResponse reply =
      pemu::HttpClient::Post(url, kContentType, BuildRequestText(sentence), options);
  // Only a transfer that failed lands here; a reply with an HTTP error status goes on to the
  // parser.
  if (!reply.error.empty()) {
    pemu::DiagError() << "CWebServiceRequest::GenSentencePhonemeData(): " << reply.error << "\n";
    return {};
  }
  return ParseGenSentencePhonemeDataResult(reply.body);  // whatever the status
}

std::wstring BuildAuthValue(const std::wstring& key) {
  const std::string configured = pemu::Settings::GetString(kPhonemeServiceAuthKeyKey);
  // Compared as UTF-8, the form the setting is stored in. An empty key gets no value even when the
  // configured key is empty too.
  if (key.empty() || pemu::WideToUtf8(key) != configured) return {};
  return pemu::Utf8ToWide(pemu::Settings::GetString(kPhonemeServiceAuthValueKey));
}
