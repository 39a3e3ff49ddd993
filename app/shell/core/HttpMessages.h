// What the local servers read and write on a connection: a request's head
// (request line and header fields) and the text of an answer. The event loop
// (HttpConnections.h) frames them; neither knows what a request asks for.
//
//   HttpRequest request;
//   if (int status = ParseRequestHead(head, 8192, &request)) refuse(status);
//   std::string text = AnswerText({200, {{"Content-Type", "text/html"}}, body}, /*close=*/false);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// A request as read: its fields in the order they came, names as sent.
struct HttpRequest {
  std::string method;
  std::string target;
  std::string path;  // the target up to its '?'
  std::string version;
  HttpFields headers;
  std::string body;

  // Field names are compared without regard to letter case.
  std::size_t HeaderCount(std::string_view name) const;
  // The first field of that name; nullopt when there is none.
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct HttpAnswer {
  int status = 0;
  HttpFields headers;  // sent in this order, before Content-Length
  std::string body;
  std::string reason = {};  // empty: the status's usual reason (ReasonOf)
};

// Reads a request line and header fields (head: the bytes before the blank
// line) into request: 0, or the status of the fault (400; 414 for a target
// longer than maxTarget). Field values lose their outer blanks.
int ParseRequestHead(std::string_view head, std::size_t maxTarget, HttpRequest* request);

// The length of the request's body, or the status it is refused with: a
// POST must give a Content-Length and no request may send its body in
// chunks (411); the length is one field holding a plain number (400; two
// fields are refused whether or not they agree).
std::uint64_t BodyLength(const HttpRequest& request, int* status);

// The client asked to close after this request (HTTP/1.0 unless keep-alive).
bool AsksToClose(const HttpRequest& request);

// The usual reason of a status ("Error" for one the servers never send).
const char* ReasonOf(int status);

// The answer as sent: status line, its fields, Content-Length (none for
// 204), Connection: close when close, the blank line and the body.
std::string AnswerText(const HttpAnswer& answer, bool close);
