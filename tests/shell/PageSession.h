// The lesson page's side of the local servers for end-to-end tests: a client
// that sends commands as the page does (GET with the command in the URL, or
// POST) over HTTP or HTTPS, with the lesson origin, and returns the handler's
// reply out of the JSONP answer.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

inline constexpr char kLessonOrigin[] = "https://lessons.example.org";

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
    client->set_default_headers({{"Origin", kLessonOrigin}});
    return client;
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
    auto answer = Connect()->Get(GetTarget(command).c_str());
    if (!answer || answer->status != 200 || answer->body.rfind("cb(", 0) != 0) return std::nullopt;
    return Value(answer->body.substr(2));
  }
  std::optional<std::string> Post(const std::string& command) {
    auto answer = Connect()->Post("/", command, "text/plain");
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
