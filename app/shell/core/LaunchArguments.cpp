#include "app/shell/core/LaunchArguments.h"

#include <nlohmann/json.hpp>

#include "app/shell/core/StartUrl.h"

namespace {

constexpr const char* kLaunchKey = "LaunchKivoArg";
constexpr const char* kRedirectKey = "RedirectUrl";

}  // namespace

std::optional<std::string> LaunchArgumentsFromData(std::string_view data) {
  const nlohmann::json object = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  std::string arguments;
  for (const char* key : {kLaunchKey, kRedirectKey}) {
    const auto member = object.find(key);
    if (member == object.end()) continue;
    if (!member->is_string()) return std::nullopt;
    if (!arguments.empty()) arguments += '&';
    arguments += std::string(key) + "=" + EncodeQueryValue(member->get_ref<const std::string&>());
  }
  if (arguments.empty()) return std::nullopt;
  return arguments;
}

std::optional<std::string> LaunchArgumentsFromReply(std::string_view reply) {
  const nlohmann::json object = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  const auto data = object.find("data");
  if (data == object.end() || !data->is_string()) return std::nullopt;
  return LaunchArgumentsFromData(data->get_ref<const std::string&>());
}
