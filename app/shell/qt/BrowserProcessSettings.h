// What the embedded browser's process needs before it starts: the custom
// scheme registered before the application object exists, the sandbox off,
// and our Chromium switches (BrowserSwitches.h) in the environment before the
// first profile is made, which is when Qt WebEngine reads them.
#pragma once

#include <string_view>

#include "app/shell/core/RequestRule.h"  // kCommandScheme

inline constexpr std::string_view kRendererWrapperName = "Pemu10Renderer";

// Before QApplication.
void RegisterCommandScheme();
void DisableBrowserSandbox();

// Before the first QWebEngineProfile: merges our switches into
// QTWEBENGINE_CHROMIUM_FLAGS and hands the secure origins to the renderer
// wrapper beside the executable.
void ApplyBrowserSwitches();
