// The upload of saved takes: KVRecorder's upload thread and its one request
// per take.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "app/lesson/FileManager.h"
#include "app/lesson/KVRecorder.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FileIo.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpUrl.h"
#include "platform/notifier/Notifier.h"
#include "platform/zwv5/ZWV5.h"

namespace {

constexpr const char* kUserAgent = "kivo10";
constexpr std::int64_t kMaxMp3Bytes = std::int64_t{64} << 20;
constexpr std::int64_t kMaxReplyBytes = std::int64_t{1} << 20;
constexpr const char* kCrLf = "\r\n";
constexpr int kMp3NotWritten = -4;  // ConvertWavToMP3: the MP3 file cannot be written

std::string Decimal(int32_t value) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, result.ptr);
}

// The prefix as it may stand in a quoted header value.
std::string QuotedHeaderText(const std::wstring& text) {
  std::string out;
  for (char c : pemu::WideToUtf8(text)) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

// reason: why there is no MP3 (CacheWriteReason), empty when unknown.
void ShowConversionFailure(const std::string& reason) {
  pemu::ShowMessageBox({.text = "Error: Cannot convert student's audio to MP3. " +
                                (reason.empty() ? std::string() : "\n" + reason),
                        .caption = "Saving Student Audio",
                        .icon = pemu::BoxIcon::kError});
}

// Appends the whole file, freshly opened, to `to`: false when it cannot be
// read or is implausibly large for a take.
bool AppendTake(int fd, std::string& to) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxMp3Bytes) return false;
  return pemu::ReadAll(fd, static_cast<std::size_t>(kMaxMp3Bytes), to);
}

// Converts the take to MP3 in a held temporary file beside the MP3 path and
// renames it to that path once complete; the open file, or -1 with the errno
// of a failed write of the MP3 file in writeError (0 when the conversion
// failed otherwise). Only a killed upload's temporary is ever swept.
int ConvertTake(const std::string& wavPath, const std::string& mp3Path, int& writeError) {
  writeError = 0;
  pemu::AtomicFile mp3;
  if (!mp3.Open(mp3Path)) {
    pemu::DiagError() << "KVRecorder::UploadThread(): " << mp3.error() << "\n";
    writeError = mp3.errorCode();
    return -1;
  }
  const std::string temporary = mp3.temporaryPath();
  errno = 0;
  if (const int converted = ConvertWavToMP3(wavPath.c_str(), temporary.c_str()); converted < 0) {
    if (converted == kMp3NotWritten) writeError = errno;  // of the encoder's failed write
    return -1;
  }
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!mp3.Commit()) {
    pemu::DiagError() << "KVRecorder::UploadThread(): " << mp3.error() << "\n";
    writeError = mp3.errorCode();
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string KVRecorder::UploadBodyPrefix(const std::wstring& prefix, int32_t index) {
  return std::string("--") + kUploadBoundary + kCrLf +
         "Content-Disposition: form-data; name=\"filename\"; filename=\"" + QuotedHeaderText(prefix) +
         Decimal(index) + ".mp3\"" + kCrLf + "Content-Type: audio/mpeg" + kCrLf +
         "Content-Transfer-Encoding: binary" + kCrLf + kCrLf;
}

std::string KVRecorder::UploadBodySuffix() {
  return std::string(kCrLf) + "--" + kUploadBoundary + kCrLf +
         "Content-Disposition: form-data; name=\"submitted\"" + kCrLf + kCrLf + "--" +
         kUploadBoundary + "--" + kCrLf;
}

int KVRecorder::UploadThread(UploadStudentAudioJob job, const std::atomic<bool>* cancel) {
  // Without a cache folder no take was saved; the names would point into the
  // working folder.
  if (job.cacheFolder.empty() || job.cacheFolder.front() != L'/') {
    pemu::DiagError() << "KVRecorder::UploadThread(): no cache folder, nothing is uploaded\n";
    return 0;
  }
  for (const int32_t index : job.indexes) {
    if (cancel && *cancel) break;
    const std::string base = pemu::WideToUtf8(job.cacheFolder) + "KivoAutoRecord" + Decimal(index);
    int writeError = 0;
    const int fd = ConvertTake(base + ".wav", base + ".mp3", writeError);
    if (fd < 0) {
      if (const auto unsaved = job.unsavedTakes.find(index); writeError == 0 && unsaved != job.unsavedTakes.end()) {
        writeError = unsaved->second;  // the take itself could not be saved
      }
      ShowConversionFailure(CacheWriteReason(writeError));
      break;
    }
    UploadOpenFile(job.url, job.filePrefix, index, fd, cancel);
    ::close(fd);
  }
  return 0;
}

bool KVRecorder::UploadAFileByHTTP(const std::wstring& url, const std::wstring& prefix, int32_t index,
                                   const std::wstring& mp3Path, const std::atomic<bool>* cancel) {
  const int fd = ::open(pemu::WideToUtf8(mp3Path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool sent = UploadOpenFile(url, prefix, index, fd, cancel);
  ::close(fd);
  return sent;
}

bool KVRecorder::UploadOpenFile(const std::wstring& url, const std::wstring& prefix, int32_t index,
                                int mp3Descriptor, const std::atomic<bool>* cancel) {
  std::string body = UploadBodyPrefix(prefix, index);
  if (!AppendTake(mp3Descriptor, body)) return false;
  const std::string address = pemu::WideToUtf8(url);
  if (!pemu::ParseHttpUrl(address)) {
    pemu::ShowMessageBox({.text = "Error: Cannot parse URL <" + address +
                                  "> in KVRecorder::UploadAFileByHTTP() \n" + pemu::SupportRequestLine(),
                          .icon = pemu::BoxIcon::kError});
    return false;
  }
  body += UploadBodySuffix();
  pemu::HttpOptions options;
  options.userAgent = kUserAgent;
  options.maxBodyBytes = kMaxReplyBytes;
  options.cancel = cancel;
  options.spareOnInterrupt = true;  // no command waits for it: it may finish during shut-down's grace
  const pemu::HttpResponse response = pemu::HttpClient::Post(
      address, std::string("multipart/form-data; boundary=") + kUploadBoundary, body, options);
  if ((cancel && *cancel) || pemu::HttpClient::Aborted()) return false;  // shut-down: no box
  const bool failed = !response.error.empty();
  if (failed) pemu::DiagError() << "KVRecorder::UploadAFileByHTTP(): " << response.error << "\n";
  // The round trip turns bytes of the reply that are not UTF-8 into U+FFFD for the box.
  const std::string reply = failed ? std::string() : pemu::WideToUtf8(pemu::Utf8ToWide(response.body));
  if (reply.empty() || reply[0] != '1') {
    pemu::ShowMessageBox({.text = "Error: Fail to upload audio files. Response from Server:\n" + reply,
                          .caption = "Uploading Student's Audio Files",
                          .icon = pemu::BoxIcon::kError,
                          .buttons = pemu::BoxButtons::kOk});
  }
  return !failed;
}
