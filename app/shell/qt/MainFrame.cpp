#include "app/shell/qt/MainFrame.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>

#include "app/shell/core/StartUrl.h"
#include "app/shell/qt/AboutDlg.h"
#include "app/shell/qt/WebView.h"

MainFrame::MainFrame(WebView* view, QWidget* parent) : QMainWindow(parent), view_(view) {
  setWindowTitle(QString::fromLatin1(kMainWindowTitle));
  setMinimumSize(1024, 768);
  setCentralWidget(view_);

  QToolBar* tools = addToolBar(QStringLiteral("Tools"));
  tools->setMovable(false);
  tools->setFloatable(false);
  tools->setContextMenuPolicy(Qt::PreventContextMenu);  // no hiding it by a right click
  tools->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  tools->addAction(style()->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Refresh"), view_,
                   &WebView::Refresh);
  tools->addAction(style()->standardIcon(QStyle::SP_DirHomeIcon), QStringLiteral("GoHome"), view_,
                   &WebView::GoHome);
  tools->addAction(style()->standardIcon(QStyle::SP_FileDialogListView), QStringLiteral("ServerList"),
                   view_, &WebView::ServerList);

  auto* version = new QLabel(QString::fromLatin1(kVersionText.data(), kVersionText.size()));
  statusBar()->addPermanentWidget(version);

  // F5 reloads the main page, whatever pop-up was opened last; F1 shows the
  // about box. No document commands: they would set the view up again.
  auto* reload = new QShortcut(QKeySequence(Qt::Key_F5), this);
  connect(reload, &QShortcut::activated, view_, &WebView::Reload);
  auto* about = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(about, &QShortcut::activated, this, [this] { AboutDlg(this).exec(); });

  connect(view_, &WebView::idle, this, [this] {
    if (closePending_) close();
  });
}

void MainFrame::closeEvent(QCloseEvent* event) {
  if (view_->Busy()) {  // a command's box is open: close once it has ended
    closePending_ = true;
    event->ignore();
    return;
  }
  view_->ShutDown();
  event->accept();
  emit closed();
}

void MainFrame::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) view_->ReopenDeepLinkSession();
}
