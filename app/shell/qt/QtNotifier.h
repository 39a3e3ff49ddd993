// Message boxes as Qt dialogs: modal on the GUI thread, and posted to the GUI
// thread's event loop, without waiting, from every other thread.
#pragma once

#include "Notifier.h"

namespace pemu {

class QtNotifier : public Notifier {
 public:
  BoxAnswer Show(const MessageBox& box) override;
  void Post(const MessageBox& box) override;
};

}  // namespace pemu
