// The lesson page's side of the local servers for end-to-end tests: a client
// that sends commands as the page in the program's browser does, over HTTP or
// HTTPS, and returns the handler's reply out of the answer: a GET as the
// JSONP <script src> of an https page (no Origin, no Referer, the browser's
// page secret), a POST as its fetch (the lesson origin).
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell/core/ChannelPolicy.h"

inline constexpr char kLessonOrigin[] = "https://lessons.example.org";
// The servers' page secret in these tests (HttpServerOptions::pageSecret).
inline constexpr char kTestPageSecret[] = "5eb63bbbe01eeed093cb22bb8f5acdc3";

class PageClient {
 public:
  // caFile: the certificate to trust for HTTPS; empty for HTTP.
  PageClient(int port, const std::string& caFile) : port_(port), caFile_(caFile) {}

  std::unique_ptr<httplib::ClientImpl> Connect() const {
    std::unique_ptr<httplib::ClientImpl> client;
    if (caFile_.empty()) {
      client = std::make_unique<httplib::ClientImpl>("localhost", port_);
    } else {
      auto secure = std::make_unique<httplib::SSLClient>("localhost", port_);
      secure->set_ca_cert_path(caFile_.c_str());
      secure->enable_server_certificate_verification(true);
      client = std::move(secure);
    }
    client->set_connection_timeout(5, 0);
    client->set_read_timeout(60, 0);
    return client;
  }

  // What Chromium sends with a <script src> of an https page to a loopback
  // port, the secret being what the program's browser adds.
  static httplib::Headers JsonpHeaders() {
    return {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "script"},
            {kPageSecretHeader, kTestPageSecret}};
  }
  // What Chromium sends with the page's fetch.
  static httplib::Headers FetchHeaders() {
    return {{"Origin", kLessonOrigin}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"},
            {"Sec-Fetch-Dest", "empty"}};
  }

  static std::string Encode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }

  std::string GetTarget(const std::string& command) {
    return "/?cb&" + Encode(command) + "&_=" + std::to_string(++requests_);
  }

  // The handler's reply to a command sent by GET; nullopt without an answer
  // of status 200 in the page's form.
  std::optional<std::string> Get(const std::string& command) {
    auto answer = Connect()->Get(GetTarget(command).c_str(), JsonpHeaders());
    if (!answer || answer->status != 200 || answer->body.rfind("cb(", 0) != 0) return std::nullopt;
    return Value(answer->body.substr(2));
  }
  std::optional<std::string> Post(const std::string& command) {
    auto answer = Connect()->Post("/", FetchHeaders(), command, "text/plain;charset=UTF-8");
    if (!answer || answer->status != 200) return std::nullopt;
    return Value(answer->body);
  }

  // The value of ({"value":"..."}).
  static std::optional<std::string> Value(const std::string& wrapped) {
    if (wrapped.size() < 2 || wrapped.front() != '(' || wrapped.back() != ')') return std::nullopt;
    const auto json = nlohmann::json::parse(wrapped.substr(1, wrapped.size() - 2), nullptr, false);
    if (json.is_discarded() || !json.contains("value") || !json["value"].is_string()) return std::nullopt;
    return json["value"].get<std::string>();
  }

  int port() const { return port_; }

 private:
  int port_;
  std::string caFile_;
  std::atomic<int> requests_{0};
};
