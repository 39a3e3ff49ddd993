// The lesson server's answer to the engine model update: a JSON object with
// `checksum`, the proof that the answer comes from the lesson server, and
// `models`, the files it offers, each with its short `name`, the `url` to
// download it from and its `size` in bytes.
//
// Reading never throws and checks every member's type: an answer that is not
// a JSON object, or whose checksum is missing or not a 32-bit integer, is no
// answer; a missing or malformed `models` list offers nothing; entries that
// are not objects with a string name are skipped; an entry whose url is not a
// string or whose size is not a whole number from 0 to kMaxModelBytes is kept
// without them, so that it still hides later entries of the same name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ModelOffer {
  std::string name;                  // the file's short name, e.g. "KVFC"
  std::string url;                   // empty when the entry has none
  std::optional<std::int64_t> size;  // bytes; none when the entry has no usable size
};

struct ModelUpdateReply {
  static constexpr std::int64_t kMaxModelBytes = std::int64_t{256} << 20;

  std::uint32_t checksum = 0;
  std::vector<ModelOffer> models;

  // The first entry named shortName, or null.
  const ModelOffer* Find(std::string_view shortName) const;
};

// The JSON text of a raw answer: from its first "{" to its last "}" inclusive
// (empty when no "}" follows); the answer ends at its first zero byte. None
// when there is no "{".
std::optional<std::string> ExtractModelReplyText(std::string_view answer);

// Reads the JSON text of an answer; none when it is no answer (see above).
std::optional<ModelUpdateReply> ParseModelUpdateReply(std::string_view json);
