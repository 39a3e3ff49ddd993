// The recording, grading and upload commands: a take is started with limits
// from the current tutor sentence, polled, stopped, taken over and graded.
#include <tinyxml2.h>

#include "KVRecorder.h"
#include "KivoCommandHandler.h"
#include "ReplyText.h"

std::wstring KivoCommandHandler::OnStopRec(const tinyxml2::XMLElement&, std::int32_t*) {
  m_recorder->StopAutoRecord();
  return AutoRecStateReply(false);
}

std::wstring KivoCommandHandler::OnGetStatus(const tinyxml2::XMLElement&, std::int32_t*) {
  double level = 0.0;
  const int state = m_recorder->PollAutoRecordState(&level);
  return L"<FlashGame APReturn='VOLUME' Value='" + ReplyDecimal(level) + L"' Status='" +
         ReplyNumber(state) + L"' Type='1' />";
}
