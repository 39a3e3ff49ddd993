// The program's one top-level window: the tool bar (Refresh, GoHome,
// ServerList), the browser view and the status bar with the version. It is at
// least 1024 x 768, has no menu, opens a deep-link session whenever it
// becomes active, and closing it (its close box, SIGTERM) runs the view's
// ordered shut-down first; a close that comes while a page command runs
// waits for the command to end.
#pragma once

#include <QMainWindow>

class WebView;

inline constexpr char kMainWindowTitle[] = "Rovozed-Irovivi-Rorazere";

class MainFrame : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainFrame(WebView* view, QWidget* parent = nullptr);

  WebView* view() const { return view_; }

 signals:
  // The frame has closed (its view shut down): the program ends.
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  WebView* view_;
  bool closePending_ = false;
};
