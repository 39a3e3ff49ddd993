#include "CacheName.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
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

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<UrlParts> SplitUrl(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = Lower(url.substr(0, colon));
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
