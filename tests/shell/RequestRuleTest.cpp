#include "app/shell/core/RequestRule.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/Diagnostics.h"

namespace {

constexpr int kHttp = 50175;
constexpr int kHttps = 50180;
constexpr char kLesson[] = "https://lessons.example.org";
constexpr char kEvil[] = "https://evil.example";
constexpr char kScheme[] = "quillonap:%3CFlashGame%20Action%3D'IS_ALIVE'%20%2F%3E";

RequestRule MakeRule() { return RequestRule(OriginPolicy({kLesson}), kHttp, kHttps); }

// acceptNavigationRequest's view of a main-frame navigation: no initiator.
BrowserRequest Navigation(std::string_view url, bool redirectTyped, std::string_view shown = {},
                          bool programsOwn = false) {
  return {.url = url,
          .kind = RequestKind::kMainFrame,
          .redirectTyped = redirectTyped,
          .programsOwn = programsOwn,
          .shownUrl = shown,
          .hook = Hook::kNavigation};
}

BrowserRequest SchemeCommand(std::string_view initiator) {
  return {.url = kScheme, .initiator = initiator, .hook = Hook::kSchemeCommand};
}

enum class Expect { kPass, kVouch, kBlock };

struct RequestCase {
  const char* what;
  const char* url;
  const char* initiator;
  RequestKind kind;
  bool redirectTyped;
  Expect expect;
  const char* refusalNames;  // a word of the refusal line; nullptr: none
};

TEST(RequestRuleTest, TheProfileInterceptorsVerdicts) {
  const RequestCase cases[] = {
      // The command scheme: frame navigations only, never typed Redirect.
      {"page's navigation", kScheme, kLesson, RequestKind::kMainFrame, false, Expect::kPass, nullptr},
      {"frame's navigation", kScheme, kLesson, RequestKind::kSubFrame, false, Expect::kPass, nullptr},
      {"another site's frame: the handler judges its initiator", kScheme, kEvil, RequestKind::kSubFrame, false,
       Expect::kPass, nullptr},
      {"sent while loading or redirected", kScheme, kLesson, RequestKind::kSubFrame, true, Expect::kBlock,
       "load event"},
      {"main frame redirected", kScheme, kLesson, RequestKind::kMainFrame, true, Expect::kBlock, "redirect"},
      {"image", kScheme, kLesson, RequestKind::kOther, false, Expect::kBlock, "location.href"},
      {"script", kScheme, kLesson, RequestKind::kScript, false, Expect::kBlock, "resource"},
      {"fetch", kScheme, kLesson, RequestKind::kFetch, false, Expect::kBlock, "resource"},
      {"scheme in capitals", "QUILLONAP:x", kLesson, RequestKind::kOther, false, Expect::kBlock, "resource"},
      // The local ports: scripts and fetch only; the secret to an allowed page's scripts.
      {"page's JSONP", "http://localhost:50175/?cb&x&_=1", kLesson, RequestKind::kScript, false, Expect::kVouch,
       nullptr},
      {"page's JSONP, secure port", "https://127.0.0.1:50180/?cb&x&_=1", kLesson, RequestKind::kScript, false,
       Expect::kVouch, nullptr},
      {"another site's JSONP", "http://localhost:50175/?cb&x&_=1", kEvil, RequestKind::kScript, false,
       Expect::kPass, nullptr},
      {"page's fetch", "http://localhost:50175/", kLesson, RequestKind::kFetch, false, Expect::kPass, nullptr},
      {"image", "http://localhost:50175/?cb&x&_=1", kLesson, RequestKind::kOther, false, Expect::kBlock,
       "fetch()"},
      {"font", "https://localhost:50180/?cb&x&_=1", kLesson, RequestKind::kOther, false, Expect::kBlock,
       "font"},
      {"frame", "http://localhost:50175/?cb&x&_=1", kLesson, RequestKind::kSubFrame, false, Expect::kBlock,
       "document"},
      {"window", "http://localhost:50175/", kLesson, RequestKind::kMainFrame, false, Expect::kBlock, "document"},
      {"image at [::1]", "http://[::1]:50175/", kLesson, RequestKind::kOther, false, Expect::kBlock, nullptr},
      {"image at 127.1.2.3", "http://127.1.2.3:50175/", kLesson, RequestKind::kOther, false, Expect::kBlock,
       nullptr},
      {"image at a sub-name of localhost", "http://a.localhost:50180/", kLesson, RequestKind::kOther, false,
       Expect::kBlock, nullptr},
      {"image at LOCALHOST.", "http://LOCALHOST.:50175/", kLesson, RequestKind::kOther, false, Expect::kBlock,
       nullptr},
      {"image at a.localhost.", "http://a.localhost.:50180/", kLesson, RequestKind::kOther, false,
       Expect::kBlock, nullptr},
      {"image at the mapped loopback", "http://[::ffff:7f00:1]:50175/", kLesson, RequestKind::kOther, false,
       Expect::kBlock, nullptr},
      {"image at 0.0.0.0", "http://0.0.0.0:50175/", kLesson, RequestKind::kOther, false, Expect::kBlock,
       nullptr},
      {"image over the other scheme", "https://localhost:50175/", kLesson, RequestKind::kOther, false,
       Expect::kBlock, nullptr},
      {"WebSocket to the port", "ws://localhost:50175/", kLesson, RequestKind::kOther, false, Expect::kBlock,
       nullptr},
      // Not the ports: untouched.
      {"image of another port", "http://localhost:50176/", kLesson, RequestKind::kOther, false, Expect::kPass,
       nullptr},
      {"image of another host at the port", "http://evil.example:50175/", kLesson, RequestKind::kOther, false,
       Expect::kPass, nullptr},
      {"image of 128.0.0.1", "http://128.0.0.1:50175/", kLesson, RequestKind::kOther, false, Expect::kPass,
       nullptr},
      {"image of localhost.evil.example", "http://localhost.evil.example:50175/", kLesson, RequestKind::kOther,
       false, Expect::kPass, nullptr},
      {"the lesson page", "https://lessons.example.org/x", kLesson, RequestKind::kMainFrame, true,
       Expect::kPass, nullptr},
      // Other schemes name a loopback host and port without reaching it: the
      // command scheme's own rule alone judges it.
      {"command scheme naming a local port, fetched by redirect", "quillonap://localhost:50180/", kLesson,
       RequestKind::kFetch, true, Expect::kBlock, "resource"},
      {"command scheme naming a local port, main frame", "quillonap://a.localhost:50180/?%ele:/", kLesson,
       RequestKind::kMainFrame, false, Expect::kPass, nullptr},
      {"another scheme naming a local port", "ftp://localhost:50175/", kLesson, RequestKind::kOther, false,
       Expect::kPass, nullptr},
  };
  const RequestRule rule = MakeRule();
  for (const RequestCase& c : cases) {
    const RequestVerdict verdict = rule.Judge({c.url, c.initiator, c.kind, c.redirectTyped});
    EXPECT_EQ(verdict.block, c.expect == Expect::kBlock) << c.what;
    EXPECT_EQ(verdict.vouch, c.expect == Expect::kVouch) << c.what;
    EXPECT_EQ(verdict.refusal.empty(), !verdict.block) << c.what;
    if (c.refusalNames) {
      EXPECT_NE(verdict.refusal.find(c.refusalNames), std::string::npos) << c.what;
    }
    EXPECT_EQ(verdict.refusal.find('\n'), std::string::npos) << c.what;
  }
}

TEST(RequestRuleTest, NoPortIsJudgedWhenTheServerHasNone) {
  const RequestRule rule(OriginPolicy({kLesson}), 0, kHttps);
  EXPECT_FALSE(rule.Judge({"http://localhost:0/", kLesson, RequestKind::kOther, false}).block);
  EXPECT_TRUE(rule.Judge({"https://localhost:50180/", kLesson, RequestKind::kOther, false}).block);
}

TEST(RequestRuleTest, AcceptNavigationRequestRefusesRedirectTypedSchemeNavigationsOnly) {
  const RequestRule rule = MakeRule();
  EXPECT_TRUE(rule.Judge(Navigation(kScheme, true)).block);
  EXPECT_FALSE(rule.Judge(Navigation(kScheme, false)).block);
  EXPECT_FALSE(rule.Judge(Navigation("https://lessons.example.org/", true)).block);
  EXPECT_FALSE(rule.Judge(Navigation("quillonapx:1", true)).block);
  // Where the window rule sends what it refuses: cancelled without a line.
  const RequestVerdict stay = rule.Judge(Navigation(kStayUrl, true));
  EXPECT_TRUE(stay.block);

  pemu::DiagCapture capture;
  ReportRefusal(stay);
  EXPECT_EQ(capture.error(), "");
  ReportRefusal(rule.Judge(Navigation(kScheme, true)));
  const std::string line = capture.error();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  // The one line names every way the browser types a redirect, and the fix.
  for (const char* names : {"location.replace()", "src was set after it was inserted", "contentWindow.location",
                            "before its load event", "location.assign()", "HTTP ports"}) {
    EXPECT_NE(line.find(names), std::string::npos) << names;
  }
}

TEST(RequestRuleTest, TheSchemeHandlerRunsCommandsOfAllowedPagesOnly) {
  const RequestRule rule = MakeRule();
  EXPECT_FALSE(rule.Judge(SchemeCommand(kLesson)).block);
  EXPECT_FALSE(rule.Judge(SchemeCommand("https://LESSONS.example.org:443")).block);
  for (const char* initiator : {kEvil, "null", "", "https://lessons.example.org.evil.example"}) {
    const RequestVerdict verdict = rule.Judge(SchemeCommand(initiator));
    EXPECT_TRUE(verdict.block) << initiator;
    EXPECT_NE(verdict.refusal.find("allowedOrigins"), std::string::npos) << initiator;
  }
}

struct WindowCase {
  const char* what;
  const char* shown;
  const char* initiator;
  RequestKind kind;
  bool redirectTyped;
  bool programsOwn;
  bool refused;
};

TEST(RequestRuleTest, OnlyTheLessonPageNavigatesItsWindow) {
  constexpr char kShown[] = "https://lessons.example.org/lesson";
  const WindowCase cases[] = {
      {"a frame of another site replaces the lesson page", kShown, kEvil, RequestKind::kMainFrame, false, false,
       true},
      {"a sandboxed frame does", kShown, "null", RequestKind::kMainFrame, false, false, true},
      // The browser names no initiator for a document of an opaque origin (a
      // data: frame, a sandboxed one): a link, a script, location.replace(),
      // which it types Redirect.
      {"an opaque document follows a link", kShown, "", RequestKind::kMainFrame, false, false, true},
      {"an opaque document replaces the location", kShown, "", RequestKind::kMainFrame, true, false, true},
      {"the lesson page goes on", kShown, kLesson, RequestKind::kMainFrame, false, false, false},
      {"the program loads its start URL", kShown, "", RequestKind::kMainFrame, false, true, false},
      {"the server redirects the program's load", kShown, "", RequestKind::kMainFrame, true, true, false},
      {"an opaque document reloads the window", kShown, "", RequestKind::kMainFrame, false, false, true},
      {"the window shows another site the learner went to", "https://evil.example/", kEvil,
       RequestKind::kMainFrame, false, false, false},
      {"an opaque document there", "https://evil.example/", "", RequestKind::kMainFrame, false, false, false},
      {"a pop-up not yet shown", "", kEvil, RequestKind::kMainFrame, false, false, false},
      {"the window shows the lesson's blob: page", "blob:https://lessons.example.org/4b1c", kEvil,
       RequestKind::kMainFrame, false, false, true},
      {"the window shows another site's blob: page", "blob:https://evil.example/4b1c", kEvil,
       RequestKind::kMainFrame, false, false, false},
      {"another site's frame navigates itself", kShown, kEvil, RequestKind::kSubFrame, false, false, false},
      {"another site's image", kShown, kEvil, RequestKind::kOther, false, false, false},
  };
  const RequestRule rule = MakeRule();
  for (const WindowCase& c : cases) {
    const RequestVerdict verdict = rule.Judge({.url = "https://lessons.example.org/other",
                                               .initiator = c.initiator,
                                               .kind = c.kind,
                                               .redirectTyped = c.redirectTyped,
                                               .programsOwn = c.programsOwn,
                                               .shownUrl = c.shown,
                                               .hook = Hook::kWindowRequest});
    EXPECT_EQ(verdict.block, c.refused) << c.what;
    if (c.refused) {
      EXPECT_NE(verdict.refusal.find(*c.initiator ? c.initiator : "opaque origin"), std::string::npos)
          << c.what << ": " << verdict.refusal;
    }
  }
}

struct RequestlessCase {
  const char* what;
  const char* shown;
  const char* url;
  bool byDocument;
  const char* refusalNames;  // a word of the refusal line; nullptr: not refused
};

TEST(RequestRuleTest, NoDocumentSendsTheLessonWindowToAPageWithoutARequest) {
  constexpr char kShown[] = "https://lessons.example.org/lesson";
  const RequestlessCase cases[] = {
      {"about:blank", kShown, "about:blank", true, "loads again"},
      {"about:srcdoc", kShown, "about:srcdoc", true, "about:"},
      {"the scheme in capitals", kShown, "ABOUT:blank", true, "about:"},
      {"data:", kShown, "data:text/html,<h1>Session expired</h1>", true, "data:"},
      {"another site's blob:", kShown, "blob:https://evil.example/4b1c", true, "https://evil.example"},
      {"another site's filesystem:", kShown, "filesystem:https://evil.example/temporary/x", true,
       "https://evil.example"},
      {"an opaque blob:", kShown, "blob:null/4b1c", true, "no origin"},
      {"the lesson's own blob:", kShown, "blob:https://lessons.example.org/4b1c", true, nullptr},
      {"the lesson's blob: with its default port", kShown, "blob:https://LESSONS.example.org:443/4b1c", true,
       nullptr},
      {"http(s) pages are the interceptor's", kShown, "https://evil.example/", true, nullptr},
      {"the command scheme is the scheme rule's", kShown, "quillonap:x", true, nullptr},
      {"the program's own error page", kShown, "data:text/html;base64,PGh0bWw+", false, nullptr},
      {"a move in history", kShown, "about:blank", false, nullptr},
      {"a window showing another site", "https://evil.example/", "about:blank", true, nullptr},
      {"a new window's first load", "", "about:blank", true, nullptr},
      {"a window showing the lesson's blob: page", "blob:https://lessons.example.org/4b1c", "about:blank", true,
       "loads again"},
      {"a window showing the lesson's filesystem: page", "filesystem:https://lessons.example.org/temporary/x",
       "data:text/html,x", true, "data:"},
      {"a window showing another site's blob: page", "blob:https://evil.example/4b1c", "about:blank", true,
       nullptr},
  };
  const RequestRule rule = MakeRule();
  for (const RequestlessCase& c : cases) {
    const RequestVerdict verdict = rule.Judge(Navigation(c.url, false, c.shown, !c.byDocument));
    EXPECT_EQ(verdict.block, c.refusalNames != nullptr) << c.what;
    if (c.refusalNames) {
      EXPECT_NE(verdict.refusal.find(c.refusalNames), std::string::npos) << c.what << ": " << verdict.refusal;
      EXPECT_EQ(verdict.refusal.find('\n'), std::string::npos) << c.what;
    }
  }
}

TEST(RequestRuleTest, AFrameOfAnotherSiteLoadsNoPageOfAnAllowedOrigin) {
  const RequestCase cases[] = {
      {"another site's frame navigates itself to a lesson page", "https://lessons.example.org/return?next=x", kEvil,
       RequestKind::kSubFrame, false, Expect::kBlock, kEvil},
      {"the same while it loads", "https://lessons.example.org/return", kEvil, RequestKind::kSubFrame, true,
       Expect::kBlock, kEvil},
      {"a sandboxed frame", "https://lessons.example.org:443/x", "null", RequestKind::kSubFrame, false,
       Expect::kBlock, "null"},
      {"the lesson page points its frame at its own page", "https://lessons.example.org/x", kLesson,
       RequestKind::kSubFrame, false, Expect::kPass, nullptr},
      {"a frame of the lesson page redirected to a lesson page", "https://lessons.example.org/x", kLesson,
       RequestKind::kSubFrame, true, Expect::kPass, nullptr},
      {"another site's frame goes on within its site", "https://evil.example/next", kEvil, RequestKind::kSubFrame,
       false, Expect::kPass, nullptr},
      // The browser names no initiator for a frame of an opaque origin (data:,
      // sandboxed): typed a link, or Redirect for location.replace().
      {"an opaque frame navigates itself to a lesson page", "https://lessons.example.org/x", "",
       RequestKind::kSubFrame, false, Expect::kBlock, "opaque origin"},
      {"the same by location.replace()", "https://lessons.example.org/x", "", RequestKind::kSubFrame, true,
       Expect::kBlock, "opaque origin"},
      {"an opaque frame goes on elsewhere", "https://evil.example/x", "", RequestKind::kSubFrame, false,
       Expect::kPass, nullptr},
      {"a new window another site's frame opens", "https://lessons.example.org/x", kEvil, RequestKind::kMainFrame,
       false, Expect::kPass, nullptr},
      {"another site's image of the lesson server", "https://lessons.example.org/x.png", kEvil,
       RequestKind::kOther, false, Expect::kPass, nullptr},
  };
  const RequestRule rule = MakeRule();
  for (const RequestCase& c : cases) {
    const BrowserRequest request{c.url, c.initiator, c.kind, c.redirectTyped};
    const RequestVerdict verdict = rule.Judge(request);
    EXPECT_EQ(verdict.block, c.expect == Expect::kBlock) << c.what;
    if (c.refusalNames) {
      EXPECT_NE(verdict.refusal.find(c.refusalNames), std::string::npos) << c.what << ": " << verdict.refusal;
    }
  }
}

TEST(RequestRuleTest, AMoveInTheWindowsHistoryBringsBackItsOwnPagesOnly) {
  const RequestRule rule = MakeRule();
  constexpr char kShown[] = "https://lessons.example.org/lesson";
  // The browser names the entry's first initiator: none for the program's.
  const struct {
    const char* url;
    const char* initiator;
    bool refused;
  } cases[] = {
      {"https://lessons.example.org/start", "", false},
      {"https://lessons.example.org/start", kLesson, false},
      {"blob:https://lessons.example.org/4b1c", "", false},
      {"https://evil.example/", "", true},
      {"https://evil.example/", kEvil, true},
  };
  for (const auto& c : cases) {
    const RequestVerdict verdict = rule.Judge({.url = c.url,
                                               .initiator = c.initiator,
                                               .kind = RequestKind::kMainFrame,
                                               .historyMove = true,
                                               .shownUrl = kShown,
                                               .hook = Hook::kWindowRequest});
    EXPECT_EQ(verdict.block, c.refused) << c.url << " " << c.initiator;
  }
}

TEST(RequestRuleTest, EachRowThatRefusesHasALineOfItsOwn) {
  const RequestRule rule = MakeRule();
  constexpr char kShown[] = "https://lessons.example.org/lesson";
  const struct {
    BrowserRequest request;
    Refusal refused;
  } rows[] = {
      {{kScheme, kLesson, RequestKind::kOther}, Refusal::kSchemeResource},
      {{kScheme, kLesson, RequestKind::kSubFrame, true}, Refusal::kSchemeRedirect},
      {SchemeCommand("null"), Refusal::kSchemeOrigin},
      {{"http://localhost:50175/", kLesson, RequestKind::kOther}, Refusal::kPortResource},
      {{.url = "https://evil.example/", .kind = RequestKind::kMainFrame, .shownUrl = kShown,
        .hook = Hook::kWindowRequest},
       Refusal::kWindow},
      {Navigation("about:blank", false, kShown), Refusal::kWindowAbout},
      {Navigation("data:text/html,x", false, kShown), Refusal::kWindowRequestless},
      {{"https://lessons.example.org/x", "", RequestKind::kSubFrame}, Refusal::kFrame},
  };
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    const RequestVerdict verdict = rule.Judge(row.request);
    EXPECT_EQ(verdict.refused, row.refused) << row.request.url;
    EXPECT_FALSE(verdict.refusal.empty()) << row.request.url;
    EXPECT_EQ(std::find(lines.begin(), lines.end(), verdict.refusal), lines.end()) << verdict.refusal;
    lines.push_back(verdict.refusal);
  }
}

}  // namespace
