#include "app/shell/qt/QtNotifier.h"

#include <atomic>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QMetaObject>

#include "app/shell/qt/MessageLog.h"
#include "platform/base/Diagnostics.h"

namespace pemu {
namespace {

std::atomic<bool> g_closing{false};

void WriteToDiagnostics(const MessageBox& box) {
  DiagError() << "Message box after shut-down began: " << box.text
              << (box.text.empty() || box.text.back() != '\n' ? "\n" : "");
}

QMessageBox::Icon ToQt(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::kInformation: return QMessageBox::Information;
    case BoxIcon::kWarning: return QMessageBox::Warning;
    case BoxIcon::kError: return QMessageBox::Critical;
    case BoxIcon::kNone: break;
  }
  return QMessageBox::NoIcon;
}

QMessageBox::StandardButton ToQt(BoxAnswer answer) {
  switch (answer) {
    case BoxAnswer::kCancel: return QMessageBox::Cancel;
    case BoxAnswer::kYes: return QMessageBox::Yes;
    case BoxAnswer::kNo: return QMessageBox::No;
    case BoxAnswer::kOk: break;
  }
  return QMessageBox::Ok;
}

QMessageBox::StandardButtons ToQt(BoxButtons buttons) {
  switch (buttons) {
    case BoxButtons::kOkCancel: return QMessageBox::Ok | QMessageBox::Cancel;
    case BoxButtons::kYesNo: return QMessageBox::Yes | QMessageBox::No;
    case BoxButtons::kOk: break;
  }
  return QMessageBox::Ok;
}

QMessageBox* MakeBox(const MessageBox& box) {
  auto* dialog = new QMessageBox(ToQt(box.icon), QString::fromStdString(box.caption),
                                 QString::fromStdString(box.text), ToQt(box.buttons));
  dialog->setTextFormat(Qt::PlainText);  // texts may carry URLs and page input
  dialog->setDefaultButton(ToQt(box.defaultAnswer));
  return dialog;
}

}  // namespace

void QtNotifier::CloseAll() {
  g_closing = true;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QDialog*>(window); dialog != nullptr && dialog->isVisible()) {
      dialog->done(QDialog::Rejected);
    }
  }
}

void QtNotifier::StopNewBoxes() { g_closing = true; }

bool QtNotifier::Closing() { return g_closing; }

BoxAnswer QtNotifier::Show(const MessageBox& box) {
  if (g_closing) {
    WriteToDiagnostics(box);
    return box.defaultAnswer;
  }
  if (MessageLog::Active()) {
    MessageLog::RecordBox(box);
    return box.defaultAnswer;
  }
  QMessageBox* dialog = MakeBox(box);
  int clicked = dialog->exec();
  delete dialog;
  switch (clicked) {
    case QMessageBox::Cancel: return BoxAnswer::kCancel;
    case QMessageBox::Yes: return BoxAnswer::kYes;
    case QMessageBox::No: return BoxAnswer::kNo;
    case QMessageBox::Ok: return BoxAnswer::kOk;
    default: return box.defaultAnswer;  // closed without a button
  }
}

void QtNotifier::Post(const MessageBox& box) {
  if (g_closing) {
    WriteToDiagnostics(box);
    return;
  }
  if (MessageLog::Active()) {
    MessageLog::RecordBox(box);
    return;
  }
  if (qApp == nullptr) return;
  QMetaObject::invokeMethod(
      qApp,
      [box] {
        if (g_closing) return WriteToDiagnostics(box);
        QMessageBox* dialog = MakeBox(box);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
      },
      Qt::QueuedConnection);
}

void QtNotifier::ChooseSaveFile(QWidget* parent, const QString& question, const QString& suggested,
                                QObject* context, std::function<void(std::optional<QString>)> answered) {
  const auto answerNothing = [context, &answered] {
    QMetaObject::invokeMethod(context, [answered] { answered(std::nullopt); }, Qt::QueuedConnection);
  };
  if (g_closing) return answerNothing();
  if (MessageLog::Active()) {
    MessageLog::RecordChooser(question.toStdString(), suggested.toStdString());
    return answerNothing();
  }
  auto* dialog = new QFileDialog(parent, question, suggested);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  QObject::connect(dialog, &QDialog::finished, context, [dialog, answered](int result) {
    const QStringList chosen = dialog->selectedFiles();
    dialog->deleteLater();
    if (result == QDialog::Accepted && !chosen.isEmpty() && !chosen.first().isEmpty()) {
      answered(chosen.first());
    } else {
      answered(std::nullopt);
    }
  });
  dialog->open();
}

}  // namespace pemu
