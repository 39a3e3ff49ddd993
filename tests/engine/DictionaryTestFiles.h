// Dictionary files for tests: a temporary folder that writes them, the small
// hand-written Mandarin and Japanese fixtures and the generated English
// dictionary of the build.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

inline const std::string kFixtureFolder = std::string(PEMU_SOURCE_DIR) + "/tests/engine/data/";
inline const std::string kGeneratedEnglish =
    std::string(PEMU_BINARY_DIR) + "/bin/DataFiles/QEN-UTF8Order.txt";

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pemu-dict-XXXXXX").string();
    m_path = mkdtemp(pattern.data()) ? pattern + "/" : std::string();
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return m_path; }

  // Writes name with the given bytes and returns its full path.
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string file = m_path + name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  std::string m_path;
};
