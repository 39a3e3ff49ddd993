// Whole transfers through a descriptor. A write() or read() may move fewer
// bytes than asked, or be interrupted by a signal before it moves any; these
// go on until everything has moved or a real failure.
//
//   if (!pemu::WriteAll(fd, line)) return Fail(errno);
//   std::string bytes;
//   if (!pemu::ReadAll(fd, kMaxBytes, bytes)) return Fail();
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pemu {

// Writes all size bytes. False when a write fails, with errno telling why
// (ENOSPC when the file takes no more bytes without saying why).
bool WriteAll(int fd, const void* data, std::size_t size);
inline bool WriteAll(int fd, std::string_view bytes) { return WriteAll(fd, bytes.data(), bytes.size()); }

// Appends to `to` what is left to read from fd. False when a read fails or
// `to` would grow past limit bytes; `to` then holds part of it.
bool ReadAll(int fd, std::size_t limit, std::string& to);

}  // namespace pemu
