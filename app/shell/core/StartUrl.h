// The lesson page's start URL: the lesson server's start page with the query
// that tells the page who is asking and which local ports carry its commands,
//   <server page>?ContentProvider=kivo&OS=WIN&Version=10.0.0200
//     &CultureName=en-US&HPort=50175&Prod=Pemu[&HSPort=50180]
// Every value is encoded for a query (EncodeQueryValue), so no value can add
// a key or cut the URL.
#pragma once

#include <string>
#include <string_view>

inline constexpr std::string_view kServerPagePath = "/VardaWeb/default_modern.aspx";
inline constexpr std::string_view kLogoutPage = "LogoutAndBackToServerInit.aspx";
// The version text the status bar shows; the start URL's Version drops "Pemu ".
inline constexpr std::string_view kVersionText = "Pemu 10.0.0200";

struct StartUrlValues {
  std::string serverPage;  // ServerPageUrl() of the lessonServer setting
  std::string contentProvider = "kivo";
  std::string os = "WIN";
  std::string version = std::string(kVersionText.substr(5));
  std::string cultureName = "en-US";
  int httpPort = 0;   // the plain server's bound port; 0 when it did not start
  std::string product = "Pemu";
  int httpsPort = 0;  // the secure server's port when it has a usable certificate; 0: no HSPort
};

// Percent-encodes "&", "#", "+", blanks, control and non-ASCII bytes and every
// byte RFC 3986 does not allow in a query; "%" and the other query characters
// ("/", "?", ":", "@", "=", ...) stay, so a URL value keeps its "://".
std::string EncodeQueryValue(std::string_view value);

// The lesson server's start page; empty when the setting is empty.
std::string ServerPageUrl(std::string_view lessonServer);

std::string BuildHomeUrl(const StartUrlValues& values);

// True when url is the start page serverPage, whatever its query and
// fragment: the same origin (pemu::OriginOf) and the same path.
bool IsServerPage(std::string_view url, std::string_view serverPage);

// The tool bar's server list: the start page's folder and kLogoutPage.
std::string LogoutUrl(std::string_view serverPage);
