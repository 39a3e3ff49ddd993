#include "app/shell/core/HttpCommand.h"

#include <algorithm>

#include <nlohmann/json.hpp>

GetCommand SplitGetTarget(std::string_view target) {
  GetCommand get;
  const size_t firstCut = target.find_first_of("?&");
  if (firstCut != std::string_view::npos && firstCut > 0) {
    const size_t nameStart = target.find_first_not_of("?&", firstCut);
    if (nameStart != std::string_view::npos) {
      const size_t nameEnd = target.find_first_of("?&", nameStart);
      get.callback = std::string(target.substr(nameStart, nameEnd - nameStart));
    }
  }
  const size_t first = target.find('&');
  const size_t last = target.rfind('&');
  if (first != std::string_view::npos && last > first) {
    get.command = std::string(target.substr(first + 1, last - first - 1));
  }
  return get;
}

bool IsPlainCallbackName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '.' || c == '=';
  });
}

std::string WrapReply(std::string_view callback, std::string_view replyUtf8) {
  const nlohmann::json value = {{"value", replyUtf8}};
  std::string body(callback);
  body += '(';
  body += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body += ')';
  return body;
}
