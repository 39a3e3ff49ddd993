#include "app/shell/core/ReplyScript.h"

#include <nlohmann/json.hpp>

#include "platform/base/Text.h"

std::string ReplyScript(std::wstring_view reply) {
  const nlohmann::json text = pemu::WideToUtf8(reply);
  return std::string(kReplyFunction) + "(" +
         text.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace) + ")";
}
