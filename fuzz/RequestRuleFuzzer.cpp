// The browser's request rule on whatever URLs and initiators a page makes it
// see. A request that reaches a command must be one the rule allows: a
// command-scheme request only as a frame navigation not typed Redirect; a
// request to a local port only as a script or fetch, the page secret only for
// a script of an allowed page; a window showing an allowed page navigated
// only by an allowed document or the program, and sent by a document to no
// page without a request that names no allowed origin; a frame sent to an
// allowed origin only by an allowed document or the program. Every refusal
// is one line.
//
// Input: one byte (low three bits: the request's kind, 0 to 4; bit 3: typed
// Redirect; bit 4: a document started the navigation; bit 5: the window
// marked it as its own), then the URL, the initiator and the URL the window
// shows, separated by line feeds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/core/RequestRule.h"

namespace {

constexpr int kHttp = 50175;
constexpr int kHttps = 50180;

bool Frame(RequestKind kind) { return kind == RequestKind::kMainFrame || kind == RequestKind::kSubFrame; }

// The port the URL's origin names, as text; empty when none or no origin.
std::string PortOf(std::string_view url) {
  const std::optional<std::string> origin = OriginOf(url);
  if (!origin) return {};
  const size_t colon = origin->rfind(':');
  if (colon == std::string::npos || origin->find(']', colon) != std::string::npos || colon < 6) return {};
  const std::string port = origin->substr(colon + 1);
  return port.find('/') == std::string::npos ? port : std::string();
}

void CheckLine(const RequestVerdict& verdict) {
  if (verdict.refusal.find('\n') != std::string::npos) __builtin_trap();
  if (!verdict.refusal.empty() && !verdict.block) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned kindBits = data[0] & 7u;
  if (kindBits > static_cast<unsigned>(RequestKind::kOther)) return 0;
  const auto kind = static_cast<RequestKind>(kindBits);
  const bool redirect = (data[0] & 8u) != 0;
  const bool byDocument = (data[0] & 16u) != 0;
  const bool programsOwn = (data[0] & 32u) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    const size_t end = rest.find('\n');
    field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const std::string_view url = fields[0], initiator = fields[1], shown = fields[2];
  const OriginPolicy pages({"https://lessons.example.org"});
  const RequestRule rule(pages, kHttp, kHttps);

  const BrowserRequest request{url, initiator, kind, redirect, programsOwn};
  // No initiator: the program's own main-frame navigation when the window
  // marked it so, else a document of an opaque origin.
  const bool byOther = initiator.empty() ? !(programsOwn && kind == RequestKind::kMainFrame)
                                         : !pages.IsAllowed(initiator);
  const RequestVerdict verdict = rule.Judge(request);
  CheckLine(verdict);
  if (IsCommandSchemeUrl(url) && verdict.block == (Frame(kind) && !redirect)) __builtin_trap();
  const std::string port = PortOf(url);
  if (IsLocalPortUrl(url, kHttp, kHttps)) {
    if (port != "50175" && port != "50180") __builtin_trap();
    if (verdict.block != (kind != RequestKind::kScript && kind != RequestKind::kFetch)) __builtin_trap();
  }
  if (verdict.vouch && (kind != RequestKind::kScript || !pages.IsAllowed(initiator) || verdict.block)) {
    __builtin_trap();
  }

  const RequestVerdict navigation = RequestRule::JudgeNavigation(url, redirect);
  CheckLine(navigation);
  if (navigation.block != (redirect && IsCommandSchemeUrl(url))) __builtin_trap();

  const RequestVerdict handler = rule.JudgeSchemeInitiator(initiator);
  CheckLine(handler);
  if (handler.block == pages.IsAllowed(initiator)) __builtin_trap();

  const RequestVerdict window = rule.JudgeWindowNavigation(shown, request);
  CheckLine(window);
  // A blob: or filesystem: page has the origin inside its URL.
  const std::optional<std::string> shownOrigin = PageOriginOf(shown);
  const bool lessonShown = shownOrigin && pages.IsAllowed(*shownOrigin);
  if (window.block != (kind == RequestKind::kMainFrame && byOther && lessonShown)) __builtin_trap();

  const std::optional<std::string> target = PageOriginOf(url);
  const bool lessonTarget = target && pages.IsAllowed(*target);
  const RequestVerdict requestless = rule.JudgeRequestlessNavigation({shown, url, byDocument});
  CheckLine(requestless);
  if (requestless.block && (!byDocument || !lessonShown || lessonTarget)) __builtin_trap();

  const RequestVerdict frame = rule.JudgeFrameNavigation(request);
  CheckLine(frame);
  if (frame.block != (kind == RequestKind::kSubFrame && byOther && lessonTarget)) __builtin_trap();
  if (frame.block && !IsCommandSchemeUrl(url) && !verdict.block) __builtin_trap();
  return 0;
}
