// The pool itself: construction, release and the two preloads.
#include "app/lesson/ZwvPool.h"

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <random>

#include "app/lesson/CacheDownload.h"
#include "app/lesson/CacheName.h"
#include "app/lesson/SentencePackage.h"
#include "app/lesson/WavePlayback.h"
#include "engine/analysis/AnalyzedAudio.h"
#include "engine/grading/GradedAudio.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "platform/files/AtomicFile.h"
#include "platform/folders/Folders.h"
#include "platform/notifier/Notifier.h"
#include "platform/zwv5/record/ZWVFile.h"

namespace {

using FilePtr = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

void ShowPreloadBox(const std::string& text) {
  pemu::ShowMessageBox({.text = text + pemu::SupportRequestLine(), .icon = pemu::BoxIcon::kError});
}

void ShowParseBox(const std::string& url) {
  ShowPreloadBox("Error: Not able to parse \"" + url + "\"\n");
}

// What tells one file from another under the same name (device, inode,
// size, change time); nothing when there is no file.
std::optional<std::array<int64_t, 5>> StampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::array<int64_t, 5>{static_cast<int64_t>(info.st_dev),
                                static_cast<int64_t>(info.st_ino),
                                static_cast<int64_t>(info.st_size), info.st_ctim.tv_sec,
                                info.st_ctim.tv_nsec};
}

}  // namespace

CZwvPool::CZwvPool()
    : m_cacheFolder(m_fileManager.CacheFolderPath().native()),
      m_decoys(std::random_device{}()) {
  InitWaveOut(m_player);
  const std::string dataFiles = pemu::DataFilesFolder();
  if (!dataFiles.empty()) AnalyzedAudio::LoadResourceInFolderPath(dataFiles);
}

CZwvPool::~CZwvPool() { ReleaseSentences(); }

ZWVFile* CZwvPool::Record(int index) const {
  return InPool(index) ? m_pRezi[index].get() : nullptr;
}

AlignedAudio* CZwvPool::Tutor(int index) const {
  return InPool(index) ? m_tutors[index].get() : nullptr;
}

GradedAudio* CZwvPool::Grading(int index) const {
  return InPool(index) ? m_gradings[index].get() : nullptr;
}

bool CZwvPool::ReleaseSentences() {
  m_currentSentence = -1;
  m_preloaded = false;
  m_pRezi.clear();
  m_tutors.clear();
  m_gradings.clear();
  m_mp3Student.reset();
  m_openByName = true;
  return true;
}

void CZwvPool::StartSentences(int total) {
  m_sentenceCount = total;
  m_pRezi.resize(total);
  m_tutors.resize(total);
  m_gradings.resize(total);
  m_preloaded = true;
}

int CZwvPool::PreLoadSentences(const std::vector<std::wstring>& urls, int& failIndex) {
  if (!urls.empty()) {
    const std::string first = pemu::WideToUtf8(urls.front());
    if (!SplitUrl(first)) {
      ShowParseBox(first);
      return -1;
    }
    if (m_preloaded && urls == m_lastUrls && LastFilesUnchanged()) return 0;
  }
  ReleaseSentences();
  m_lastUrls.clear();
  m_lastFiles.clear();
  m_localPaths.clear();
  m_sentenceCount = static_cast<int>(urls.size());

  std::string lastPath;
  CacheNames names;
  for (size_t i = 0; i < urls.size(); ++i) {
    if (urls[i].empty()) {
      m_localPaths.push_back(lastPath);
      continue;
    }
    const std::string url = pemu::WideToUtf8(urls[i]);
    const std::optional<UrlParts> parts = SplitUrl(url);
    if (!parts) {
      ShowParseBox(url);
      failIndex = static_cast<int>(i);
      return -1;
    }
    const std::string local =
        names.Claim(url, CacheStem(m_cacheFolder, parts->path, ".vda"), ".vda");
    // Without a cache folder the name would be relative to the working folder.
    if (m_cacheFolder.empty() || !DownloadToCache(url, local, kMaxSentenceBytes)) {
      ShowPreloadBox("Error: Not able to download \"" + url + "\" \n\n");
      failIndex = static_cast<int>(i);
      return -1;
    }
    lastPath = local;
    m_localPaths.push_back(local);
  }
  for (const std::string& path : m_localPaths) {
    m_lastFiles.push_back(StampOf(path).value_or(FileStamp{}));
  }
  StartSentences(static_cast<int>(urls.size()));
  m_lastUrls = urls;
  return 0;
}

bool CZwvPool::LastFilesUnchanged() const {
  for (size_t i = 0; i < m_localPaths.size() && i < m_lastFiles.size(); ++i) {
    if (StampOf(m_localPaths[i]) != m_lastFiles[i]) return false;
  }
  return m_localPaths.size() == m_lastFiles.size();
}

int CZwvPool::PreLoadPackedSentences(const std::vector<std::wstring>& urls, int total,
                                     int& failIndex) {
  if (total < 0 || total > kMaxSentences) return -1;
  ReleaseSentences();
  m_lastUrls.clear();
  m_lastFiles.clear();
  m_sentenceCount = total;
  m_localPaths.assign(total, std::string());
  for (size_t i = 0; i < urls.size(); ++i) {
    if (const int result =
            DownloadPackage(pemu::WideToUtf8(urls[i]), total, failIndex, static_cast<int>(i));
        result != 0) {
      m_localPaths.clear();
      return result;
    }
  }
  StartSentences(total);
  return 0;
}

// Downloads one package (to a temporary file that replaces the cached one
// only when the whole body has arrived) and cuts it into sentence files.
int CZwvPool::DownloadPackage(const std::string& url, int total, int& failIndex, int urlIndex) {
  const std::optional<UrlParts> parts = SplitUrl(url);
  if (!parts) {
    ShowParseBox(url);
    failIndex = urlIndex;
    return -1;
  }
  const std::string stem = CacheStem(m_cacheFolder, parts->path, "vdas");
  const std::string packagePath = stem + ".vdas";
  if (m_cacheFolder.empty() || !DownloadToCache(url, packagePath, kMaxPackageBytes)) {
    failIndex = urlIndex;
    return -1;
  }
  const int result = CutPackage(packagePath, stem, total);
  if (result == -1) failIndex = urlIndex;
  return result;
}

namespace {

// The sentence files of one package in the cache folder, "<stem>_<index>.vda";
// indexes that share an entry share its file through hard links.
class PackageFiles : public SentenceFileSink {
 public:
  PackageFiles(std::string stem, std::vector<std::string>& localPaths)
      : m_stem(std::move(stem)), m_localPaths(localPaths) {}

  bool Write(int index, const std::function<bool(const SentencePackage::Sink&)>& copy) override {
    const std::string name = NameOf(index);
    pemu::AtomicFile out;
    const bool written =
        out.Open(name) &&
        copy([&](const char* bytes, size_t size) { return out.Write(bytes, size); }) &&
        out.Commit();
    if (!written) {
      pemu::DiagError() << "Cannot write the sentence file \"" << name << "\": " << out.error()
                        << "\n";
      return false;
    }
    m_localPaths[index] = name;
    return true;
  }

  bool Share(int writtenIndex, int index) override {
    const std::string name = NameOf(index);
    if (!pemu::LinkAtomically(NameOf(writtenIndex), name)) return false;
    m_localPaths[index] = name;
    return true;
  }

 private:
  std::string NameOf(int index) const { return m_stem + "_" + std::to_string(index) + ".vda"; }

  std::string m_stem;
  std::vector<std::string>& m_localPaths;
};

}  // namespace

// Cuts the package into its sentence files, one name per index.
int CZwvPool::CutPackage(const std::string& packagePath, const std::string& stem, int total) {
  FilePtr file(std::fopen(packagePath.c_str(), "rb"), &std::fclose);
  if (!file) {
    pemu::DiagError() << "Cannot open the sentence package \"" << packagePath << "\"\n";
    return -1;
  }
  PackageFiles files(stem, m_localPaths);
  const int result = SentencePackage(file.get()).Cut(total, files);
  if (result == SentencePackage::kNotWritten) {
    struct stat info {};
    const int64_t size = ::fstat(::fileno(file.get()), &info) == 0 ? info.st_size : 0;
    pemu::DiagError() << "The sentence files of \"" << packagePath
                      << "\" cannot all be written (copies stop at "
                      << SentencePackage::WriteBound(size) << " bytes)\n";
  }
  return result == SentencePackage::kMalformed ? -2 : result == SentencePackage::kOk ? 0 : -1;
}
