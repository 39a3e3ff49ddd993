#include "app/shell/qt/AboutDlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include "app/shell/core/StartUrl.h"
#include "platform/settings/Settings.h"

AboutDlg::AboutDlg(QWidget* parent) : QDialog(parent) {
  auto text = [](std::string_view key, std::string_view fallback) {
    auto* label = new QLabel(QString::fromStdString(pemu::Settings::GetString(key, fallback)));
    label->setTextFormat(Qt::PlainText);
    return label;
  };
  setWindowTitle(QString::fromStdString(pemu::Settings::GetString("aboutCaption", "About Pemu 10")));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text("aboutProduct", "Pemu 10"));
  layout->addWidget(text("aboutVersion", kVersionText));
  layout->addWidget(text("aboutYear", ""));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
}
