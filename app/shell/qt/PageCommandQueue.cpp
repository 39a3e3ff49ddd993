#include "app/shell/qt/PageCommandQueue.h"

#include <QString>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include "app/shell/core/ReplyScript.h"
#include "app/shell/core/ShellServices.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"

PageCommandQueue::PageCommandQueue(ShellServices* services, std::function<QWebEnginePage*()> mainPage,
                                   QObject* parent)
    : QObject(parent), services_(services), mainPage_(std::move(mainPage)) {
  poll_.setInterval(DelayedReply::kPollInterval);
  connect(&poll_, &QTimer::timeout, this, &PageCommandQueue::PollHeld);
}

void PageCommandQueue::Enqueue(QByteArray command) {
  if (stopped_) return;
  if (waiting_.size() >= kMaxWaiting) {
    pemu::DiagError() << "Custom-scheme command dropped: " << kMaxWaiting << " commands are waiting.\n";
    return;
  }
  waiting_.push_back(std::move(command));
  QMetaObject::invokeMethod(this, &PageCommandQueue::Drain, Qt::QueuedConnection);
}

void PageCommandQueue::Drain() {
  if (running_ || stopped_ || !services_->TakesCommands()) return;
  running_ = true;
  // Shut-down may close the channels from another thread while a command runs.
  while (!waiting_.empty() && !stopped_ && services_->TakesCommands()) {
    const QByteArray command = std::move(waiting_.front());
    waiting_.pop_front();
    Run(command);
  }
  running_ = false;
  emit idle();
}

void PageCommandQueue::Stop() {
  stopped_ = true;
  waiting_.clear();
  held_.clear();
  poll_.stop();
}

void PageCommandQueue::Run(const QByteArray& command) {
  PageCommandHandler* handler = services_->SchemeHandler();
  if (handler == nullptr) return;
  const std::uint64_t generation = DelayedReply::Generation();
  std::int32_t delayMs = 0;
  const std::wstring reply = handler->HandleCommand(
      pemu::Utf8ToWide(std::string_view(command.constData(), static_cast<size_t>(command.size()))),
      &delayMs);
  std::string script = ReplyScript(reply);
  if (delayMs < 1) {
    Deliver(script);
    return;
  }
  held_.push_back({DelayedReply(generation, std::chrono::milliseconds(delayMs), DelayedReply::Clock::now()),
                   std::move(script)});
  if (!poll_.isActive()) poll_.start();
}

void PageCommandQueue::Deliver(const std::string& script) {
  if (stopped_) return;
  QWebEnginePage* page = mainPage_();
  if (page == nullptr) return;  // no main page (yet or any more): the reply has nowhere to go
  page->runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld);
}

void PageCommandQueue::PollHeld() {
  const auto now = DelayedReply::Clock::now();
  std::vector<std::string> due;
  std::erase_if(held_, [&](Held& held) {
    switch (held.reply.Poll(now)) {
      case DelayedReply::State::kWait: return false;
      case DelayedReply::State::kDeliver: due.push_back(std::move(held.script)); return true;
      case DelayedReply::State::kDrop: return true;
    }
    return true;
  });
  if (held_.empty()) poll_.stop();
  for (const std::string& script : due) Deliver(script);
}
