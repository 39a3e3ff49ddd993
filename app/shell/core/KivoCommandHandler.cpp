#include "app/shell/core/KivoCommandHandler.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include <tinyxml2.h>

#include "app/lesson/KVRecorder.h"
#include "app/lesson/SoundEffectPlayer.h"
#include "app/lesson/StudentAudioUploader.h"
#include "app/lesson/ZwvPool.h"
#include "app/shell/core/CommandAttributes.h"
#include "app/shell/core/Log.h"
#include "app/shell/core/ReplyText.h"
#include "app/shell/core/UrlDecode.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "platform/notifier/Notifier.h"

namespace {

const wchar_t kParseError[] = L"Error in KivoCommandHandler::HandleCommand()";

// Every '&' becomes literal text of the XML: the page cannot use character
// or entity references.
std::string EscapeAmpersands(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '&') {
      escaped += "&amp;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

KivoCommandHandler::KivoCommandHandler(int port)
    : m_port(port),
      m_processTag(ProcessTag()),
      m_pool(std::make_unique<CZwvPool>()),
      m_recorder(std::make_unique<KVRecorder>()),
      m_soundEffectPlayer(std::make_unique<SoundEffectPlayer>()),
      m_uploader(std::make_unique<StudentAudioUploader>()) {}

KivoCommandHandler::~KivoCommandHandler() = default;

int KivoCommandHandler::ProcessTag() { return static_cast<int>(::getpid() % 32767) + 1; }

KivoCommandHandler::Action KivoCommandHandler::FindAction(std::wstring_view name) {
  static const std::array<std::pair<std::wstring_view, Action>, 29> kActions = {{
      {L"IS_ALIVE", &KivoCommandHandler::OnIsAlive},
      {L"PRELOAD", &KivoCommandHandler::OnPreload},
      {L"RENEW", &KivoCommandHandler::OnRenew},
      {L"PLAY_TEACHER_WAVE", &KivoCommandHandler::OnPlayTeacherWave},
      {L"STOPPLAY", &KivoCommandHandler::OnStopPlay},
      {L"CLEAR", &KivoCommandHandler::OnClear},
      {L"DEL_CACHED_DATA", &KivoCommandHandler::OnDeleteCachedData},
      {L"PLAY_SOUND", &KivoCommandHandler::OnPlaySound},
      {L"STOP_SOUND", &KivoCommandHandler::OnStopSound},
      {L"STARTREC", &KivoCommandHandler::OnStartRec},
      {L"STOPREC", &KivoCommandHandler::OnStopRec},
      {L"GETSTATUS", &KivoCommandHandler::OnGetStatus},
      {L"GETSCORE", &KivoCommandHandler::OnGetScore},
      {L"UPLOAD_STUDENT_AUDIO", &KivoCommandHandler::OnUploadStudentAudio},
      {L"LOG", &KivoCommandHandler::OnLog},
      {L"PLAY_STUDENT_WAVE", &KivoCommandHandler::OnPlayStudentWave},
      {L"STARTSTT", &KivoCommandHandler::OnStartStt},
      {L"GETSTTSTATUS", &KivoCommandHandler::OnGetSttStatus},
      {L"GETSTTRESULT", &KivoCommandHandler::OnGetSttResult},
      {L"STOPSTT", &KivoCommandHandler::OnStopStt},
      {L"SET_COMBINE_SVR", &KivoCommandHandler::OnSetCombineServer},
      {L"SetSentenceFormat", &KivoCommandHandler::OnSetSentenceFormat},
      {L"SetPhonemeFormat", &KivoCommandHandler::OnSetPhonemeFormat},
      {L"PLAY_STUDENT_WAVE_DEBUG", &KivoCommandHandler::OnPlayStudentWaveDebug},
      {L"PLAY_TEACHER_WAVE_DEBUG", &KivoCommandHandler::OnPlayTeacherWaveDebug},
      {L"GetFileList", &KivoCommandHandler::OnGetFileList},
      {L"GradeFile", &KivoCommandHandler::OnGradeFile},
      {L"WriteFile", &KivoCommandHandler::OnWriteFile},
      {L"LoadFile", &KivoCommandHandler::OnLoadFile},
  }};
  for (const auto& [actionName, action] : kActions) {
    if (actionName == name) return action;
  }
  return nullptr;
}

std::wstring KivoCommandHandler::HandleCommand(std::wstring command, std::int32_t* delayMs) {
  *delayMs = 0;
  if (command.empty()) return {};
  const std::string received = pemu::WideToUtf8(command);
  // Percent escapes can decode to bytes that are not UTF-8; the round trip turns them into U+FFFD.
  const std::string text = EscapeAmpersands(pemu::WideToUtf8(pemu::Utf8ToWide(UrlDecode(received))));

  tinyxml2::XMLDocument document(/*processEntities=*/true, tinyxml2::PRESERVE_WHITESPACE);
  const tinyxml2::XMLElement* root = nullptr;
  if (document.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS) {
    root = document.FirstChildElement();
  }
  if (root == nullptr || std::string_view(root->Name()) != "FlashGame") return kParseError;

  std::wstring reply;
  const Action action = FindAction(CommandAttributes(*root).Text("Action"));
  try {
    if (action != nullptr) {
      reply = (this->*action)(*root, delayMs);
    } else {
      pemu::ShowMessageBox({.text = "Unknown FlashGame xml_cmd_str=<" + received + ">",
                            .icon = pemu::BoxIcon::kWarning});
    }
  } catch (const std::exception& error) {
    pemu::DiagError() << "KivoCommandHandler::HandleCommand(): " << error.what() << "\n";
    reply.clear();
    *delayMs = 0;
  }
  WriteLog(L"Web to App: " + LogExcerpt(command));
  WriteLogUtf8("App to Web: " + LogExcerpt(pemu::WideToUtf8(reply)));
  return reply;
}

void KivoCommandHandler::StopAll() {
  m_pool->Player().Stop();
  m_recorder->StopAutoRecord();
  m_soundEffectPlayer->Player().Stop();
}

void KivoCommandHandler::FinishTransfers(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  m_uploader->WaitUntilIdle(std::max(left, std::chrono::milliseconds(0)));
}

std::wstring KivoCommandHandler::OnIsAlive(const tinyxml2::XMLElement&, std::int32_t*) {
  return L"<FlashGame APReturn='IS_ALIVE' Port='" + ReplyNumber(m_port) + L"' ProcessID='" +
         ReplyNumber(m_processTag) + L"' />";
}

std::wstring KivoCommandHandler::OnLog(const tinyxml2::XMLElement& command, std::int32_t*) {
  m_verbose = CommandAttributes(command).Int("Verbose");
  return L"<FlashGame APReturn= 'LOG_OK' />";
}

std::wstring KivoCommandHandler::OnSetSentenceFormat(const tinyxml2::XMLElement&, std::int32_t*) {
  return {};
}

std::wstring KivoCommandHandler::OnSetPhonemeFormat(const tinyxml2::XMLElement&, std::int32_t*) {
  pemu::ShowMessageBox({.text = "Trying to SetPhonemeFormat()", .icon = pemu::BoxIcon::kWarning});
  return L"<FlashGame APReturn= 'SetPhonemeFormat_OK' />";
}
