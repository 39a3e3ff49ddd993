/*
 * Gives a WAV failure one readable message while keeping its cause, file name and errno value as
 * separate fields for the catcher.
 */
#include "audio/FileException.h"

#include <cstring>

#include "platform/base/Text.h"

namespace {

std::string Describe(CFileException::Cause cause, const std::wstring& fileName, int osError) {
  std::string text = "WAV file <" + pemu::WideToUtf8(fileName) + ">: ";
  switch (cause) {
    case CFileException::kInvalidFile: return text + "not a WAV file";
    case CFileException::kEndOfFile: return text + "unexpected end of file";
    case CFileException::kGeneric: break;
  }
  // kGeneric ends up here; strerror(0) would describe a success, so an unknown errno gets a fixed
  // phrase.
  return text + (osError ? std::strerror(osError) : "input/output error");
}

}  // namespace

CFileException::CFileException(Cause cause, const std::wstring& fileName, int osError)
    : std::runtime_error(Describe(cause, fileName, osError)),
      m_cause(cause),
      m_strFileName(fileName),
      m_lOsError(osError) {}
