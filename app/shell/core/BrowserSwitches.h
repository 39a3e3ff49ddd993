// The embedded browser's Chromium switches. Qt WebEngine reads them from the
// environment value QTWEBENGINE_CHROMIUM_FLAGS when its first profile is made;
// MergeBrowserSwitches adds ours to what that value already held:
//   --disable-site-isolation-trials
//   --disable-features=<prior list>,IsolateOrigins,site-per-process
//   --unsafely-treat-insecure-origin-as-secure=<prior list>,<secure origins>
//   --renderer-cmd-prefix=<wrapper>
// The last two only when there are secure origins. On Qt 6.4 the secure-origin
// switch reaches only the browser process, so renderers are started through
// the wrapper (Pemu10Renderer), which appends the list it finds in
// kRendererSecureOriginsVariable to their command line.
//
// The value is split as Qt splits it: at blanks, with double quotes grouping
// a switch that holds blanks (--host-resolver-rules="MAP *.test 127.0.0.1").
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kBrowserFlagsVariable = "QTWEBENGINE_CHROMIUM_FLAGS";
inline constexpr std::string_view kRendererSecureOriginsVariable = "PEMU_RENDERER_SECURE_ORIGINS";
inline constexpr std::string_view kSecureOriginSwitch = "unsafely-treat-insecure-origin-as-secure";

struct BrowserSwitchOptions {
  std::vector<std::string> secureOrigins;  // "http://host[:port]", as SecureOrigins() gives them
  std::string rendererWrapper;             // absolute path without blanks; empty: none
};

// The secureOrigins setting: plain-HTTP origins ("http://" and a host name or
// address, an optional port, nothing after it). Other entries are left out
// with a diagnostic: an entry could otherwise add switches of its own.
std::vector<std::string> SecureOrigins(const std::vector<std::string>& configured);

// Qt's reading of the value: blank-separated, double quotes group and vanish.
std::vector<std::string> SplitBrowserFlags(std::string_view flags);

struct MergedBrowserSwitches {
  std::string flags;          // the new QTWEBENGINE_CHROMIUM_FLAGS value
  std::string secureOrigins;  // the comma-separated list, for the renderer wrapper; may be empty
};

MergedBrowserSwitches MergeBrowserSwitches(std::string_view prior, const BrowserSwitchOptions& options);
