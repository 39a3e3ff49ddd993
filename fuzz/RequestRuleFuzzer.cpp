// The browser's request rule on whatever URLs, initiators and window pages a
// page makes it see, through each hook. Its table's rows as properties:
//   - a scheme command runs only as a frame navigation not typed Redirect,
//     and its handler only for an allowed initiator;
//   - a port request is refused unless a script or fetch makes it; only an
//     allowed page's script is vouched for;
//   - a window judged as showing a page of an allowed origin (a blob: or
//     filesystem: page by the origin inside it) is navigated by anyone but
//     the program or an allowed origin only back in its history to a page of
//     an allowed origin, and sent to about:, data: or another origin's blob:
//     only by the program;
//   - a frame is sent to an allowed origin only by an allowed document;
//   - no initiator is the program's only on a main-frame leg the window
//     marked as its own;
//   - every refusal is one line, and only a refusal has one.
//
// Input: one byte (low three bits: the request's kind, 0 to 4; bit 3: typed
// Redirect; bit 4: the window marked it as its own; bit 5: typed BackForward),
// then the URL, the
// initiator and the URL the window is judged as showing, separated by line
// feeds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/core/RequestRule.h"
#include "platform/base/Text.h"

namespace {

constexpr int kHttp = 50175;
constexpr int kHttps = 50180;

bool Frame(RequestKind kind) { return kind == RequestKind::kMainFrame || kind == RequestKind::kSubFrame; }

void CheckLine(const RequestVerdict& verdict) {
  if (verdict.refusal.find('\n') != std::string::npos) __builtin_trap();
  if (!verdict.refusal.empty() && !verdict.block) __builtin_trap();
  if (verdict.block != (verdict.refused != Refusal::kNone)) __builtin_trap();
  if (verdict.block && verdict.refusal.empty() != (verdict.refused == Refusal::kStay)) __builtin_trap();
}

// about:, data:, or a blob:/filesystem: URL whose inner origin is not allowed.
bool RequestlessElsewhere(std::string_view url, const OriginPolicy& pages) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = pemu::AsciiLower(url.substr(0, colon));
  if (scheme == "about" || scheme == "data") return true;
  if (scheme != "blob" && scheme != "filesystem") return false;
  const std::optional<WebOrigin> inner = WebOrigin::OfPage(url);
  return !inner || !pages.IsAllowed(*inner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned kindBits = data[0] & 7u;
  if (kindBits > static_cast<unsigned>(RequestKind::kOther)) return 0;
  const auto kind = static_cast<RequestKind>(kindBits);
  const bool redirect = (data[0] & 8u) != 0;
  const bool programsOwn = (data[0] & 16u) != 0;
  const bool historyMove = (data[0] & 32u) != 0;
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

  // Who started it, where, to what.
  const bool byProgram = initiator.empty() && programsOwn && kind == RequestKind::kMainFrame;
  const bool byAllowed = !initiator.empty() && pages.IsAllowed(initiator);
  const bool byAnyoneElse = !byProgram && !byAllowed;
  const std::optional<WebOrigin> shownOrigin = WebOrigin::OfPage(shown);
  const bool lessonWindow = kind == RequestKind::kMainFrame && shownOrigin && pages.IsAllowed(*shownOrigin);
  const std::optional<WebOrigin> target = WebOrigin::OfPage(url);
  const bool lessonTarget = target && pages.IsAllowed(*target);
  const bool scheme = IsCommandSchemeUrl(url);

  BrowserRequest request{url, initiator, kind, redirect, programsOwn, historyMove, shown, Hook::kRequest};
  const RequestVerdict verdict = rule.Judge(request);
  CheckLine(verdict);
  if (scheme && verdict.block == (Frame(kind) && !redirect)) __builtin_trap();
  if (IsLocalPortUrl(url, kHttp, kHttps)) {
    const std::string_view port = target ? target->Port() : std::string_view();
    if (port != "50175" && port != "50180") __builtin_trap();
    if (!verdict.block && kind != RequestKind::kScript && kind != RequestKind::kFetch) __builtin_trap();
  }
  if (verdict.vouch && (kind != RequestKind::kScript || !byAllowed || verdict.block)) __builtin_trap();
  if (!scheme && (verdict.refused == Refusal::kFrame) !=
                     (kind == RequestKind::kSubFrame && byAnyoneElse && lessonTarget)) {
    __builtin_trap();
  }

  request.hook = Hook::kNavigation;
  const RequestVerdict navigation = rule.Judge(request);
  CheckLine(navigation);
  if (scheme && navigation.block != redirect) __builtin_trap();
  if (!scheme && navigation.block != (lessonWindow && !byProgram && RequestlessElsewhere(url, pages))) {
    __builtin_trap();
  }

  request.hook = Hook::kSchemeCommand;
  const RequestVerdict handler = rule.Judge(request);
  CheckLine(handler);
  if (handler.block == byAllowed) __builtin_trap();

  request.hook = Hook::kWindowRequest;
  const RequestVerdict window = rule.Judge(request);
  CheckLine(window);
  if (window.block != (lessonWindow && byAnyoneElse && !(historyMove && lessonTarget))) __builtin_trap();
  return 0;
}
