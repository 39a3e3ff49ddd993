// The custom scheme's reply script run in a real page: KivoProtocolRtn gets
// each reply exactly, whatever quotes, backslashes, line breaks or non-ASCII
// characters it holds. Runs on Qt's offscreen platform.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "app/shell/core/ReplyScript.h"
#include "platform/base/Text.h"

namespace {

// The longest that one wait may last, in milliseconds; a wait ends sooner when its answer comes.
constexpr int kWaitMs = 20000;

// Runs script in the page's main world and returns its value, as JSON text.
QVariant Evaluate(QWebEnginePage& page, const QString& script) {
  // runJavaScript answers later through its callback, so a local event loop turns it into a plain
  // call. If the time runs out first, the result stays an invalid QVariant.
  QVariant result;
  QEventLoop loop;
  QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
  page.runJavaScript(script, [&](const QVariant& value) {
    result = value;
    loop.quit();
  });
  loop.exec();
  return result;
}

// False when the load failed or never finished in time. The signal is connected before setHtml
// starts the load, so its end can't be missed.
bool Load(QWebEnginePage& page, const QString& html) {
  bool ok = false;
  QEventLoop loop;
  QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
  QObject::connect(&page, &QWebEnginePage::loadFinished, &loop, [&](bool finished) {
    ok = finished;
    loop.quit();
  });
  // The base address gives the page an ordinary http origin; names under .invalid never resolve,
  // so no real server is involved.
  page.setHtml(html, QUrl(QStringLiteral("http://lesson.invalid/")));
  loop.exec();
  return ok;
}

// The page is declared after its profile and so destroyed before it, as Qt WebEngine requires.
TEST(ReplyScriptPageTest, KivoProtocolRtnGetsEachReplyExactly) {
  QWebEngineProfile profile;
  QWebEnginePage page(&profile);
  ASSERT_TRUE(Load(page, QStringLiteral("<html><body><script>var got = [];"
                                        "function KivoProtocolRtn(reply) { got.push(reply); }"
                                        "</script></body></html>")));
  const std::wstring replies[] = {
      L"<FlashGame APReturn='IS_ALIVE' Port='0' ProcessID='7' />",
      L"\"", L"\\", L"\r", L"\n", L"\u2028", L"\u2029", L"\u00e9",
      L"a\"b\\c\r\nd\u2028e\u00e9f\U0001F600",
      L"</script><script>got.push('injected')</script>",
      L"",
  };
  for (const std::wstring& reply : replies) {
    Evaluate(page, QString::fromStdString(ReplyScript(reply)));
  }
  const QVariantList got = Evaluate(page, QStringLiteral("got")).toList();
  // The count also shows that the reply holding script tags arrived as text: had it run,
  // "injected" would be an extra entry.
  ASSERT_EQ(got.size(), static_cast<qsizetype>(std::size(replies)));
  for (size_t i = 0; i < std::size(replies); ++i) {
    EXPECT_EQ(got[static_cast<qsizetype>(i)].toString().toStdString(), pemu::WideToUtf8(replies[i]))
        << "reply " << i;
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  // Made after the variables above are set, because Qt picks its platform here, and before the
  // tests, which need its event handling.
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
