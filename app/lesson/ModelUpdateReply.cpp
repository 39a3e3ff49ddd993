#include "app/lesson/ModelUpdateReply.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// A JSON integer that fits 32 bits, signed or unsigned, as its 32-bit pattern.
std::optional<std::uint32_t> Checksum(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(n);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> Size(const Json& entry) {
  auto it = entry.find("size");
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(ModelUpdateReply::kMaxModelBytes)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  const auto n = it->get<std::int64_t>();
  if (n < 0 || n > ModelUpdateReply::kMaxModelBytes) return std::nullopt;
  return n;
}

}  // namespace

const ModelOffer* ModelUpdateReply::Find(std::string_view shortName) const {
  for (const ModelOffer& offer : models) {
    if (offer.name == shortName) return &offer;
  }
  return nullptr;
}

std::optional<std::string> ExtractModelReplyText(std::string_view answer) {
  answer = answer.substr(0, answer.find('\0'));
  const std::size_t first = answer.find('{');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t last = answer.rfind('}');
  if (last == std::string_view::npos || last < first) return std::string();
  return std::string(answer.substr(first, last - first + 1));
}

std::optional<ModelUpdateReply> ParseModelUpdateReply(std::string_view json) {
  const Json document = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  auto checksum = document.find("checksum");
  if (checksum == document.end()) return std::nullopt;
  std::optional<std::uint32_t> proof = Checksum(*checksum);
  if (!proof) return std::nullopt;

  ModelUpdateReply reply;
  reply.checksum = *proof;
  auto models = document.find("models");
  if (models == document.end() || !models->is_array()) return reply;
  for (const Json& entry : *models) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    ModelOffer offer{name->get<std::string>(), {}, Size(entry)};
    auto url = entry.find("url");
    if (url != entry.end() && url->is_string()) offer.url = url->get<std::string>();
    reply.models.push_back(std::move(offer));
  }
  return reply;
}
