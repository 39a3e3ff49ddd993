// The pool itself: construction, release and the two preloads.
#include "app/lesson/ZwvPool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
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
#include "platform/http/HttpClient.h"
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

// The names in the cache folder that each pool's preload wrote and that its
// sentences use. The channels' pools share the cache folder's names (a
// package both load is cut into the same names), so a failed preload takes
// back only what no other pool holds.
class CacheClaims {
 public:
  static void Claim(const CZwvPool* pool, const std::string& path) {
    std::lock_guard lock(s_mutex);
    std::vector<const CZwvPool*>& holders = s_holders[path];
    if (std::find(holders.begin(), holders.end(), pool) == holders.end()) holders.push_back(pool);
  }
  static void ReleaseAll(const CZwvPool* pool, const std::vector<std::string>& paths) {
    std::lock_guard lock(s_mutex);
    for (const std::string& path : paths) {
      const auto found = s_holders.find(path);
      if (found == s_holders.end()) continue;
      std::erase(found->second, pool);
      if (found->second.empty()) s_holders.erase(found);
    }
  }
  static bool HeldByAnother(const CZwvPool* pool, const std::string& path) {
    std::lock_guard lock(s_mutex);
    const auto found = s_holders.find(path);
    return found != s_holders.end() &&
           std::any_of(found->second.begin(), found->second.end(),
                       [pool](const CZwvPool* holder) { return holder != pool; });
  }

 private:
  static inline std::mutex s_mutex;
  static inline std::map<std::string, std::vector<const CZwvPool*>> s_holders;
};

}  // namespace

CZwvPool::CZwvPool()
    : m_cacheFolder(m_fileManager.CacheFolderPath().native()),
      m_decoys(std::random_device{}()) {
  InitWaveOut(m_player);
  const std::string dataFiles = pemu::DataFilesFolder();
  if (!dataFiles.empty()) AnalyzedAudio::LoadResourceInFolderPath(dataFiles);
}

CZwvPool::~CZwvPool() { ReleaseSentences(); }

void CZwvPool::Wrote(const std::string& path) {
  m_written.push_back(path);
  CacheClaims::Claim(this, path);
}

void CZwvPool::DropClaims() {
  CacheClaims::ReleaseAll(this, m_written);
  m_written.clear();
}

// A failed preload removes every file it wrote that no other pool holds (a
// name another channel's lesson uses stays, whichever wrote it last).
void CZwvPool::TakeBackWritten() {
  std::sort(m_written.begin(), m_written.end());
  m_written.erase(std::unique(m_written.begin(), m_written.end()), m_written.end());
  for (const std::string& path : m_written) {
    if (!CacheClaims::HeldByAnother(this, path)) ::unlink(path.c_str());
  }
  DropClaims();
  m_localPaths.clear();
}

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
  DropClaims();  // its files are no longer this pool's to keep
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
      TakeBackWritten();
      ShowParseBox(url);
      failIndex = static_cast<int>(i);
      return -1;
    }
    const std::string local =
        names.Claim(url, CacheStem(m_cacheFolder, parts->path, ".vda"), ".vda");
    // Without a cache folder the name would be relative to the working folder.
    int writeError = 0;
    if (m_cacheFolder.empty() || !DownloadToCache(url, local, kMaxSentenceBytes, &writeError)) {
      TakeBackWritten();
      ShowPreloadBox("Error: Not able to download \"" + url + "\" \n\n" + CacheWriteReason(writeError));
      failIndex = static_cast<int>(i);
      return -1;
    }
    Wrote(local);
    lastPath = local;
    m_localPaths.push_back(local);
  }
  if (const int missing = FirstMissingFile(); missing >= 0) {
    failIndex = missing;
    TakeBackWritten();
    return -1;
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
  m_pathOwners.assign(total, -1);
  for (size_t i = 0; i < urls.size(); ++i) {
    if (const int result =
            DownloadPackage(pemu::WideToUtf8(urls[i]), total, failIndex, static_cast<int>(i));
        result != 0) {
      TakeBackWritten();
      return result;
    }
  }
  // Another channel's DEL_CACHED_DATA may have removed files meanwhile: the
  // lesson is ready only when every sentence has its file.
  if (const int missing = FirstMissingFile(); missing >= 0) {
    failIndex = m_pathOwners[missing];
    TakeBackWritten();
    return -1;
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
  Wrote(packagePath);
  const int result = CutPackage(packagePath, stem, total, urlIndex);
  if (result == -1) failIndex = urlIndex;
  return result;
}

namespace {

// The sentence files of one package in the cache folder, "<stem>_<index>.vda";
// indexes that share an entry share its file through hard links. Tells the
// pool every name it made, so that a failed preload can take them back, and
// which package gave each index its file.
class PackageFiles : public SentenceFileSink {
 public:
  PackageFiles(std::string stem, std::vector<std::string>& localPaths, std::vector<int>& owners,
               int owner, std::function<void(const std::string&)> made)
      : m_stem(std::move(stem)),
        m_localPaths(localPaths),
        m_owners(owners),
        m_owner(owner),
        m_made(std::move(made)) {}

  // Where links fail, every name is a file of its own, counted at least as
  // its length in allocation units (FAT through FUSE reports one 512-byte
  // block for a file in a 4 KiB cluster). Where they work, an entry's one
  // file counts as the file system reports it: NFS gives its transfer size,
  // 1 MiB, as the unit, which its files do not take.
  bool Write(int index, const std::function<bool(const SentencePackage::Sink&)>& copy,
             int64_t& diskBytes) override {
    const std::string name = NameOf(index);
    pemu::AtomicFile out;
    int64_t atLeast = 0, blocks = 0;
    const bool written =
        out.Open(name) &&
        copy([&](const char* bytes, size_t size) { return out.Write(bytes, size); }) &&
        out.Commit(&atLeast, &blocks);
    diskBytes = m_linksFailed ? atLeast : blocks;
    if (!written) {
      m_error = out.error().empty() ? "Cannot read the package" : out.error();
      return false;
    }
    Made(index, name);
    return true;
  }

  bool Share(int writtenIndex, int index) override {
    const std::string name = NameOf(index);
    if (!pemu::LinkAtomically(NameOf(writtenIndex), name)) {
      m_linksFailed = true;
      return false;
    }
    Made(index, name);
    return true;
  }

  // The program is ending: shut-down stops every transfer, and this cut too.
  bool Stopped() override { return pemu::HttpClient::Interrupted() || pemu::HttpClient::Aborted(); }

  // Why the last file could not be written.
  const std::string& error() const { return m_error; }

 private:
  std::string NameOf(int index) const { return m_stem + "_" + std::to_string(index) + ".vda"; }
  void Made(int index, const std::string& name) {
    m_localPaths[index] = name;
    m_owners[index] = m_owner;
    m_made(name);
  }

  std::string m_stem;
  std::vector<std::string>& m_localPaths;
  std::vector<int>& m_owners;
  int m_owner;
  std::function<void(const std::string&)> m_made;
  bool m_linksFailed = false;  // a share failed: the names that follow are copies
  std::string m_error;
};

}  // namespace

// Cuts the package into its sentence files, one name per index. The files
// of a cut that fails part way are the preload's to take back.
int CZwvPool::CutPackage(const std::string& packagePath, const std::string& stem, int total,
                         int urlIndex) {
  FilePtr file(std::fopen(packagePath.c_str(), "rb"), &std::fclose);
  if (!file) {
    pemu::DiagError() << "Cannot open the sentence package \"" << packagePath << "\"\n";
    return -1;
  }
  PackageFiles files(stem, m_localPaths, m_pathOwners, urlIndex,
                     [this](const std::string& name) { Wrote(name); });
  const int result = SentencePackage(file.get()).Cut(total, files);
  if (result == SentencePackage::kOk) return 0;
  if (result == SentencePackage::kMalformed) return -2;
  auto line = pemu::DiagError();
  line << "The sentence files of \"" << packagePath << "\" are not kept: ";
  if (result == SentencePackage::kTooLarge) {
    struct stat info {};
    const int64_t size = ::fstat(::fileno(file.get()), &info) == 0 ? info.st_size : 0;
    line << "they would take more than " << SentencePackage::WriteBound(size)
         << " bytes on disk (the file system has no hard links)\n";
  } else if (result == SentencePackage::kStopped) {
    line << "the program is ending\n";
  } else if (result == SentencePackage::kNotWritten) {
    line << files.error() << "\n";
  } else {
    line << "the package cannot be read\n";
  }
  return -1;
}

int CZwvPool::FirstMissingFile() const {
  for (size_t i = 0; i < m_localPaths.size(); ++i) {
    struct stat info {};
    const std::string& path = m_localPaths[i];
    if (path.empty() || (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))) continue;
    pemu::DiagError() << "The sentence file \"" << path << "\" of sentence " << i
                      << " was removed during the preload\n";
    return static_cast<int>(i);
  }
  return -1;
}
