#include "app/shell/core/HttpMessages.h"

#include <strings.h>

#include <algorithm>
#include <charconv>

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::size_t HttpRequest::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& field) { return SameName(field.first, name); }));
}

std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (SameName(fieldName, name)) return std::string_view(value);
  }
  return std::nullopt;
}

int ParseRequestHead(std::string_view head, std::size_t maxTarget, HttpRequest* request) {
  const std::size_t lineEnd = std::min(head.find("\r\n"), head.size());
  const std::string_view line = head.substr(0, lineEnd);
  const std::size_t space1 = line.find(' ');
  const std::size_t space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
  if (space2 == std::string_view::npos || line.find(' ', space2 + 1) != std::string_view::npos) return 400;
  const std::string_view method = line.substr(0, space1);
  const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
  const std::string_view version = line.substr(space2 + 1);
  const bool plainTarget = std::none_of(target.begin(), target.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
  });
  if (!IsToken(method) || target.empty() || !plainTarget || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return 400;
  }
  if (target.size() > maxTarget) return 414;
  request->method = method;
  request->target = target;
  request->path = target.substr(0, target.find('?'));
  request->version = version;

  std::size_t start = lineEnd + 2;
  while (start < head.size()) {
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view field = head.substr(start, end - start);
    start = end + 2;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) return 400;
    const std::string_view value = TrimBlanks(field.substr(colon + 1));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return 400;
    request->headers.emplace_back(field.substr(0, colon), value);
  }
  return 0;
}

std::uint64_t BodyLength(const HttpRequest& request, int* status) {
  if (request.HeaderCount("Transfer-Encoding") > 0) {
    *status = 411;
    return 0;
  }
  const std::size_t fields = request.HeaderCount("Content-Length");
  if (fields == 0) {
    if (request.method == "POST") *status = 411;
    return 0;
  }
  const std::string_view text = *request.Header("Content-Length");
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (fields > 1 || text.empty() || error != std::errc() || end != text.data() + text.size()) *status = 400;
  return length;
}

bool AsksToClose(const HttpRequest& request) {
  const std::string_view connection = request.Header("Connection").value_or("");
  if (request.version == "HTTP/1.0") return connection != "keep-alive" && connection != "Keep-Alive";
  return connection == "close" || connection == "Close";
}

const char* ReasonOf(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string AnswerText(const HttpAnswer& answer, bool close) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                     (answer.reason.empty() ? std::string(ReasonOf(answer.status)) : answer.reason) + "\r\n";
  for (const auto& [name, value] : answer.headers) {
    if (SameName(name, "Content-Length") || SameName(name, "Connection")) continue;
    text += name + ": " + value + "\r\n";
  }
  if (answer.status != 204) text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (close) text += "Connection: close\r\n";
  text += "\r\n";
  text += answer.body;
  return text;
}
