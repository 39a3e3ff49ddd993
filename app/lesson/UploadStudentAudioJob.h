// One UPLOAD_STUDENT_AUDIO request: which saved takes go where. The command
// handler fills it, StudentAudioUploader runs it on a thread of its own and
// KVRecorder::UploadThread does the uploads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct UploadStudentAudioJob {
  static constexpr std::size_t kMaxIndexes = 64;  // a request carries at most this many

  std::wstring url;         // the command's URL
  std::wstring filePrefix;  // the command's FilePrefix
  std::vector<int32_t> indexes;  // SentenceIdxArray, in order
  std::wstring cacheFolder;      // the recorder's, ending in '/'
  int32_t lastSavedIndex = 0;    // the recorder's; not used by the upload
  // The recorder's takes that could not be saved, with the errno of the
  // failed write: the conversion's box tells why there is no take.
  std::map<int32_t, int> unsavedTakes = {};
};
