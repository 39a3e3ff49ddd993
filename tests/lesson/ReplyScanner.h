// Reads a reply from left to right: fixed pieces, integers, runs of
// integers, and text up to a piece. Replies are long, so this stands in for
// std::regex, whose matcher recurses once per character.
//
//   ReplyScanner s(reply);
//   std::optional<long> index;
//   bool ok = s.Skip("<FlashGame SentenceIdx='") && (index = s.Integer()) && s.Skip("'");
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ReplyScanner {
 public:
  explicit ReplyScanner(std::string_view text) : rest_(text) {}

  // Consumes piece when the text goes on with it.
  bool Skip(std::string_view piece) {
    if (!rest_.starts_with(piece)) return false;
    rest_.remove_prefix(piece.size());
    return true;
  }

  // An optional '-' and decimal digits.
  std::optional<long> Integer() {
    long value = 0;
    const auto [end, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
    if (error != std::errc()) return std::nullopt;
    rest_.remove_prefix(static_cast<size_t>(end - rest_.data()));
    return value;
  }

  // One or more integers with separator between them.
  std::optional<std::vector<long>> Integers(std::string_view separator) {
    std::vector<long> values;
    do {
      const std::optional<long> value = Integer();
      if (!value) return std::nullopt;
      values.push_back(*value);
    } while (Skip(separator));
    return values;
  }

  // The text before the next occurrence of piece, which is consumed too.
  std::optional<std::string> Until(std::string_view piece) {
    const size_t at = rest_.find(piece);
    if (at == std::string_view::npos) return std::nullopt;
    std::string before(rest_.substr(0, at));
    rest_.remove_prefix(at + piece.size());
    return before;
  }

  // The text before the last occurrence of piece, which must end the text.
  std::optional<std::string> UntilFinal(std::string_view piece) {
    if (!rest_.ends_with(piece)) return std::nullopt;
    std::string before(rest_.substr(0, rest_.size() - piece.size()));
    rest_ = {};
    return before;
  }

  bool AtEnd() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};
