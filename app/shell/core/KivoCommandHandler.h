// The interpreter of the lesson page's command vocabulary. A command is the
// text of one XML element <FlashGame Action='...' .../>, percent-encoded or
// not; the reply is the text of one FlashGame element (or empty), and the
// delay tells the channel how long to hold the reply back (the length of the
// playback the command started). Every command that carries a FlashGame
// element is logged with its reply (Log.h).
//
// One handler per command channel (each local server, the browser view's
// custom scheme); each owns its own lesson state. HandleCommand runs on the
// channel's one command thread; StopAll may run on any thread meanwhile.
//
// Text that a reply carries from outside (sentence texts, file names, paths,
// attribute values) is XML-escaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/core/PageCommandHandler.h"

class CZwvPool;
class KVRecorder;
class SoundEffectPlayer;
class StudentAudioUploader;

namespace tinyxml2 {
class XMLElement;
}

class KivoCommandHandler : public PageCommandHandler {
 public:
  // port: the bound port of the owning server, 0 for the view's handler.
  explicit KivoCommandHandler(int port);
  ~KivoCommandHandler() override;
  KivoCommandHandler(const KivoCommandHandler&) = delete;
  KivoCommandHandler& operator=(const KivoCommandHandler&) = delete;

  std::wstring HandleCommand(std::wstring command, std::int32_t* delayMs) override;
  void StopAll() override;
  // Shut-down: waits until deadline at the latest for the uploads in flight.
  void FinishTransfers(std::chrono::steady_clock::time_point deadline) override;

  // 1 to 32767, from the process id; IS_ALIVE reports it.
  static int ProcessTag();

 private:
  using Action = std::wstring (KivoCommandHandler::*)(const tinyxml2::XMLElement&, std::int32_t*);
  static Action FindAction(std::wstring_view name);

  // Lesson and playback commands.
  std::wstring OnIsAlive(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnPreload(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnRenew(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnPlayTeacherWave(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnStopPlay(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnClear(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnDeleteCachedData(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnPlaySound(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnStopSound(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnPlayStudentWave(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnPlayTeacherWaveDebug(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnPlayStudentWaveDebug(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnLog(const tinyxml2::XMLElement& command, std::int32_t* delayMs);

  // Recording, grading and upload commands.
  std::wstring OnStartRec(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnGetScore(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnStopRec(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnGetStatus(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnUploadStudentAudio(const tinyxml2::XMLElement& command, std::int32_t* delayMs);

  // Speech-to-text commands.
  std::wstring OnStartStt(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnGetSttStatus(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnGetSttResult(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnStopStt(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnSetCombineServer(const tinyxml2::XMLElement& command, std::int32_t* delayMs);

  // Developer commands.
  std::wstring OnSetSentenceFormat(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnSetPhonemeFormat(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnGradeFile(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnGetFileList(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnWriteFile(const tinyxml2::XMLElement& command, std::int32_t* delayMs);
  std::wstring OnLoadFile(const tinyxml2::XMLElement& command, std::int32_t* delayMs);

  const int m_port;
  const int m_processTag;
  std::unique_ptr<CZwvPool> m_pool;
  std::unique_ptr<KVRecorder> m_recorder;
  std::unique_ptr<SoundEffectPlayer> m_soundEffectPlayer;
  std::unique_ptr<StudentAudioUploader> m_uploader;  // its threads end with the handler
  std::int32_t m_verbose = 0;
  std::vector<std::uint32_t> m_sentenceIndexes;  // of the last RENEW: GETSCORE's candidates
  std::int32_t m_maxTutorSamples = 0;             // the longest tutor of the last RENEW
  std::wstring m_combineServerUrl;  // the phoneme service, set by SET_COMBINE_SVR
};
