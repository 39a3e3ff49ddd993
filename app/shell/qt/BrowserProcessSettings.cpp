#include "app/shell/qt/BrowserProcessSettings.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <QByteArray>
#include <QWebEngineUrlScheme>

#include "app/shell/core/BrowserSwitches.h"
#include "app/shell/core/ChannelPolicy.h"
#include "platform/base/Diagnostics.h"
#include "platform/folders/Folders.h"
#include "platform/settings/Settings.h"

void RegisterCommandScheme() {
  QWebEngineUrlScheme scheme(QByteArray(kCommandScheme.data(), kCommandScheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void DisableBrowserSandbox() { qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1"); }

namespace {

// The wrapper's path, when it can be used: Chromium splits the prefix at
// blanks, so a path with one cannot be given.
std::string RendererWrapper() {
  const std::string folder = pemu::ExecutableFolder();
  const std::string path = folder + std::string(kRendererWrapperName);
  if (folder.empty() || path.find(' ') != std::string::npos || ::access(path.c_str(), X_OK) != 0) {
    pemu::DiagError() << "The renderer wrapper " << path
                      << " cannot be used: pages of the secure origins are not secure contexts.\n";
    return {};
  }
  return path;
}

}  // namespace

void ApplyBrowserSwitches() {
  BrowserSwitchOptions options;
  options.secureOrigins = SecureOrigins(pemu::Settings::GetStringList(kSecureOriginsKey));
  if (!options.secureOrigins.empty()) options.rendererWrapper = RendererWrapper();
  const std::string variable(kBrowserFlagsVariable);
  const char* prior = std::getenv(variable.c_str());
  const MergedBrowserSwitches merged = MergeBrowserSwitches(prior ? prior : "", options);
  ::setenv(variable.c_str(), merged.flags.c_str(), 1);
  ::setenv(std::string(kRendererSecureOriginsVariable).c_str(), merged.secureOrigins.c_str(), 1);
}
