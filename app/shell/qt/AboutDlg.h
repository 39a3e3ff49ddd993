// The about box: a caption, the product's name, its version and the year of
// publication (settings of the installation), and an OK button.
#pragma once

#include <QDialog>

class AboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit AboutDlg(QWidget* parent = nullptr);
};
