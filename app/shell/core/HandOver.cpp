#include "app/shell/core/HandOver.h"

#include <cstdint>

#include "platform/base/LittleEndian.h"

bool IsDeepLinkStart(const std::vector<std::string>& commandLine) {
  for (size_t i = 1; i < commandLine.size(); ++i) {
    if (commandLine[i].find(kDeepLinkScheme) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> EncodeHandOver(const std::vector<std::string>& commandLine) {
  std::string body;
  for (const std::string& argument : commandLine) {
    if (argument.find('\0') != std::string::npos) return std::nullopt;
    body += argument;
    body += '\0';
    if (body.size() > kMaxHandOverBytes) return std::nullopt;
  }
  std::string message(4, '\0');
  le::WriteUint32(reinterpret_cast<unsigned char*>(message.data()), static_cast<std::uint32_t>(body.size()));
  return message + body;
}

HandOverDecoder::Status HandOverDecoder::Feed(std::string_view bytes) {
  if (status_ == Status::kComplete && !bytes.empty()) status_ = Status::kInvalid;
  if (status_ != Status::kIncomplete) return status_;
  if (buffer_.size() + bytes.size() > 4 + kMaxHandOverBytes) return status_ = Status::kInvalid;
  buffer_.append(bytes);
  if (buffer_.size() < 4) return status_;
  const size_t length = le::ReadUint32(reinterpret_cast<const unsigned char*>(buffer_.data()));
  if (length > kMaxHandOverBytes || buffer_.size() > 4 + length) return status_ = Status::kInvalid;
  if (buffer_.size() < 4 + length) return status_;
  return status_ = Finish();
}

HandOverDecoder::Status HandOverDecoder::Finish() {
  std::string_view body(buffer_);
  body.remove_prefix(4);
  if (!body.empty() && body.back() != '\0') return Status::kInvalid;
  while (!body.empty()) {
    const size_t end = body.find('\0');
    arguments_.emplace_back(body.substr(0, end));
    body.remove_prefix(end + 1);
  }
  buffer_.clear();
  return Status::kComplete;
}
