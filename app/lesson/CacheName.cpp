#include "app/lesson/CacheName.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/base/Text.h"

namespace {

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? pemu::HexDigitValue(text[i + 1]) : -1;
    const int low = high >= 0 ? pemu::HexDigitValue(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// 32-bit FNV-1a of text and a round number.
uint32_t HashOf(std::string_view text, uint32_t round) {
  uint32_t hash = 2166136261u ^ round;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

std::optional<UrlParts> SplitUrl(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = pemu::AsciiLower(url.substr(0, colon));
  if (parts.scheme == "http") {
    parts.port = 80;
  } else if (parts.scheme == "https") {
    parts.port = 443;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = url.substr(colon + 3);
  const size_t pathStart = std::min(rest.find_first_of("/?#\\"), rest.size());
  std::string_view authority = rest.substr(0, pathStart);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A port follows the last ':' unless that lies inside an IPv6 literal.
  const size_t portColon = authority.rfind(':');
  if (portColon != std::string_view::npos &&
      authority.find(']', portColon) == std::string_view::npos) {
    const std::string_view digits = authority.substr(portColon + 1);
    authority = authority.substr(0, portColon);
    if (!digits.empty()) {
      int port = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (error != std::errc() || end != digits.data() + digits.size() || port < 1 ||
          port > 65535) {
        return std::nullopt;
      }
      parts.port = port;
    }
  }
  if (authority.empty()) return std::nullopt;
  parts.host = std::string(authority);
  parts.path = PercentDecode(rest.substr(pathStart));
  return parts;
}

std::string CacheStem(const std::string& cacheFolder, std::string_view path,
                      std::string_view extension) {
  if (path.ends_with(extension)) path.remove_suffix(extension.size());
  std::string name(path);
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || std::strchr("\"#%*/:<>?\\|", c) != nullptr) {
      c = '-';
    } else if (c == '.') {
      c = '_';
    }
  }
  return cacheFolder + name;
}

std::string CacheNames::Claim(const std::string& url, const std::string& stem,
                              std::string_view extension) {
  std::string name = stem + std::string(extension);
  for (uint32_t round = 0;; ++round) {
    const auto [owner, claimed] = m_owners.emplace(name, url);
    if (claimed || owner->second == url) return name;
    char suffix[10];
    std::snprintf(suffix, sizeof suffix, "~%08x", HashOf(url, round));
    name = stem + suffix + std::string(extension);
  }
}
