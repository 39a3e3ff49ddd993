// A page of the embedded browser, the main page or a pop-up, with the
// decisions the program takes for every page: pop-ups become top-level views
// with pages like this one; permission requests are denied; certificate
// errors are refused unless they concern the secure local server's own
// certificate (LocalCertificateTrust.h); a failed main-frame load other than
// an aborted one (-3) is replaced by a plain "Failed to download URL" page,
// with the host's note (the likely fix) when it has one; each main-frame
// load starts at zoom 100 %; a renderer that dies shows a box. Its
// navigations are judged by the request rule (RequestRule.h): the page
// gathers the facts only it has, its mark on the navigations it starts
// itself and the page it is judged as showing, and undoes a refused about:
// page once it is in.
#pragma once

#include <optional>
#include <string>

#include <QDateTime>
#include <QUrl>
#include <QWebEnginePage>

class RequestRule;
class WindowInterceptor;

// What a page asks of the view that hosts it.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // A new top-level view for a pop-up; returns its page, or null.
  virtual QWebEnginePage* OpenPopup() = 0;
  // The secure local server's port; 0 when it has none.
  virtual int HttpsPort() const = 0;
  // True once shut-down has begun (renderers that end then are no crash).
  virtual bool ShuttingDown() const = 0;
  // The channels' request rule.
  virtual const RequestRule* Rule() const = 0;
  // A load of page failed (not an aborted one); returns the text added to
  // its failed-load page (the likely fix); empty: none.
  virtual std::string LoadFailed(const QWebEnginePage* page, const QWebEngineLoadingInfo& info) = 0;
};

class BrowserPage : public QWebEnginePage {
  Q_OBJECT

 public:
  BrowserPage(QWebEngineProfile* profile, PageHost* host, QObject* parent = nullptr);

  // The page shown in place of a failed load; `note` (plain text, lines
  // apart by "\n") follows in a paragraph of its own when not empty.
  static QString LoadErrorPage(const QString& failedUrl, const QString& errorText, int errorCode,
                               const std::string& note = {});

  // The window's own navigations: a load, a reload. Marked as the program's
  // own, since the browser names no initiator for them, nor for a document
  // of an opaque origin.
  void LoadOwn(const QUrl& url);
  void ReloadOwn();
  // True when a main-frame request of url (a redirect leg when redirect) is
  // a leg of the navigation the window itself started; a redirect leg to
  // another URL only until that navigation commits.
  bool IsOwnLeg(const QUrl& url, bool redirect) const;
  // What the rules judge the window as showing: the last page that loaded
  // in it, or whose load failed into the failed-load page; never a refused
  // about: page nor the program's own data: pages. Before any, its
  // committed entry.
  std::string JudgedUrl() const;

 protected:
  QWebEnginePage* createWindow(WebWindowType type) override;
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

 private:
  void OnLoadingChanged(const QWebEngineLoadingInfo& info);
  void OnAboutPageLoad(const QWebEngineLoadingInfo& info);
  void OnCertificateError(QWebEngineCertificateError error);
  // Qt keeps a page's interceptor with its web contents, which a pop-up's
  // page takes over after createWindow: installed again then.
  void InstallWindowInterceptor();

  // The window's current history entry, as far as it tells a commit: a
  // navigation that commits makes a new entry current or visits the current
  // one again (a reload); its pending legs leave it as it was.
  struct HistoryMark {
    int index = -1;
    int count = 0;
    QUrl url;
    QDateTime visited;
    bool operator==(const HistoryMark&) const = default;
  };
  HistoryMark CurrentEntry() const;

  // The program's own navigation: marked when it asks, started once its
  // first leg is seen, loading once the browser reports its start; it ends
  // with the load of its latest leg.
  struct OwnNavigation {
    QUrl url;              // its first leg
    QUrl lastUrl;          // its latest leg
    bool started = false;
    bool loading = false;
    HistoryMark before;    // the current entry as its first leg was seen
  };
  bool TakeOwnLeg(const QUrl& url, NavigationType type);
  void FollowOwnNavigation(const QWebEngineLoadingInfo& info);
  void FollowShownPage(const QWebEngineLoadingInfo& info);
  void JudgeAboutPage(const QUrl& url);
  void ReturnFromAboutPage();

  PageHost* host_;
  WindowInterceptor* windowInterceptor_;
  std::optional<OwnNavigation> own_;
  // What JudgedUrl gives once a page has loaded.
  QUrl shown_;
  // The page a refused about: page replaced, until the window shows a page
  // again: the window returns to it.
  QUrl returnTo_;
  // The about: load judged when it started, so that its end is not judged
  // again: Qt reports no start for a load that begins while another is
  // under way.
  QUrl judgedAbout_;
  int failedReturns_ = 0;
  bool returnQueued_ = false;
};
