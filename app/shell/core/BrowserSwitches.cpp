#include "app/shell/core/BrowserSwitches.h"

#include <algorithm>

#include "app/shell/core/ChannelPolicy.h"
#include "platform/base/Diagnostics.h"

namespace {

constexpr std::string_view kDisableFeatures = "disable-features";
constexpr std::string_view kRendererPrefix = "renderer-cmd-prefix";
constexpr std::string_view kSiteIsolationTrials = "--disable-site-isolation-trials";
constexpr const char* kFeaturesOff[] = {"IsolateOrigins", "site-per-process"};

// The value of "--name=value", or nullptr for any other switch.
const char* ValueOf(const std::string& flag, std::string_view name) {
  if (flag.size() < name.size() + 3 || flag.compare(0, 2, "--") != 0 ||
      flag.compare(2, name.size(), name) != 0 || flag[2 + name.size()] != '=') {
    return nullptr;
  }
  return flag.c_str() + name.size() + 3;
}

void AppendListItems(std::vector<std::string>& list, std::string_view items) {
  while (!items.empty()) {
    const size_t comma = items.find(',');
    const std::string_view item = items.substr(0, comma);
    if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) {
      list.emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
}

std::string JoinList(const std::vector<std::string>& list) {
  std::string joined;
  for (const std::string& item : list) joined += (joined.empty() ? "" : ",") + item;
  return joined;
}

bool IsPlainOriginText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' ||
           c == '/' || c == '[' || c == ']';
  });
}

}  // namespace

std::vector<std::string> SecureOrigins(const std::vector<std::string>& configured) {
  std::vector<std::string> origins;
  for (const std::string& entry : configured) {
    const std::optional<WebOrigin> origin = WebOrigin::Of(entry);
    if (!origin || origin->Scheme() != "http" || !IsPlainOriginText(origin->Text())) {
      pemu::DiagError() << "The setting " << kSecureOriginsKey
                        << " holds an entry that is not a plain http origin; it is left out.\n";
      continue;
    }
    if (std::find(origins.begin(), origins.end(), origin->Text()) == origins.end()) {
      origins.push_back(origin->Text());
    }
  }
  return origins;
}

std::vector<std::string> SplitBrowserFlags(std::string_view flags) {
  std::vector<std::string> parts;
  std::string part;
  bool inPart = false, quoted = false;
  for (char c : flags) {
    if (c == '"') {
      quoted = !quoted;
      inPart = true;
    } else if (c == ' ' && !quoted) {
      if (inPart) parts.push_back(std::move(part));
      part.clear();
      inPart = false;
    } else {
      part += c;
      inPart = true;
    }
  }
  if (inPart) parts.push_back(std::move(part));
  return parts;
}

MergedBrowserSwitches MergeBrowserSwitches(std::string_view prior,
                                           const BrowserSwitchOptions& options) {
  std::vector<std::string> kept;
  std::vector<std::string> featuresOff, secureOrigins;
  std::string rendererPrefix;
  bool trialsOff = false;
  for (std::string& flag : SplitBrowserFlags(prior)) {
    if (const char* value = ValueOf(flag, kDisableFeatures)) {
      AppendListItems(featuresOff, value);
    } else if (const char* value = ValueOf(flag, kSecureOriginSwitch)) {
      AppendListItems(secureOrigins, value);
    } else if (const char* value = ValueOf(flag, kRendererPrefix)) {
      rendererPrefix = value;
    } else {
      trialsOff = trialsOff || flag == kSiteIsolationTrials;
      kept.push_back(std::move(flag));
    }
  }
  if (!trialsOff) kept.emplace_back(kSiteIsolationTrials);
  for (const char* feature : kFeaturesOff) AppendListItems(featuresOff, feature);
  kept.push_back("--" + std::string(kDisableFeatures) + "=" + JoinList(featuresOff));
  for (const std::string& origin : options.secureOrigins) AppendListItems(secureOrigins, origin);
  if (!secureOrigins.empty()) {
    kept.push_back("--" + std::string(kSecureOriginSwitch) + "=" + JoinList(secureOrigins));
  }
  if (!secureOrigins.empty() && !options.rendererWrapper.empty()) {
    rendererPrefix = options.rendererWrapper;
  }
  if (!rendererPrefix.empty()) kept.push_back("--" + std::string(kRendererPrefix) + "=" + rendererPrefix);

  MergedBrowserSwitches merged{.flags = {}, .secureOrigins = JoinList(secureOrigins)};
  for (const std::string& flag : kept) {
    if (!merged.flags.empty()) merged.flags += ' ';
    merged.flags += flag.find(' ') == std::string::npos ? flag : "\"" + flag + "\"";
  }
  return merged;
}
