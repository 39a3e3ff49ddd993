// The page command handler on arbitrary text, as a local server or the custom
// scheme hands it a command: percent-decoding, the XML parse, the dispatch and
// every action's attribute reading. No command may crash or hang it, and every
// reply is one FlashGame element's text, the parse error, or empty.
//
// The handler runs in a scratch HOME with the virtual audio backend, no
// developer folder, and every HTTP transfer refused, so nothing reaches
// beyond the process.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/shell/core/KivoCommandHandler.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "platform/http/HttpClient.h"
#include "tests/support/ScratchFolder.h"

namespace {

KivoCommandHandler& Handler() {
  static KivoCommandHandler* handler = [] {
    static const ScratchFolder home;
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_DATA_HOME");
    setenv("PEMU_AUDIO_BACKEND", "virtual", 1);
    setenv("PEMU_SETTINGS", "/dev/null", 1);
    pemu::HttpClient::AbortAll();
    return new KivoCommandHandler(50175);
  }();
  return *handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KivoCommandHandler& handler = Handler();
  pemu::DiagCapture quiet;
  std::int32_t delay = 0;
  const std::wstring reply = handler.HandleCommand(
      pemu::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size)), &delay);
  handler.StopAll();
  if (!reply.empty() && reply.rfind(L"<FlashGame ", 0) != 0 &&
      reply != L"Error in KivoCommandHandler::HandleCommand()") {
    __builtin_trap();
  }
  return 0;
}
