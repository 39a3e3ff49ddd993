// What the tests of the lesson's web services share: settings written to a
// scratch file for the test (PEMU_SETTINGS), no proxies, and the loopback
// servers of the HTTP tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/HttpClient.h"
#include "platform/settings/Settings.h"
#include "tests/http/LoopbackServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

class ServiceSettings {
 public:
  ServiceSettings() {
    env_.UnsetProxies();
    env_.Set("PEMU_SETTINGS", folder_.Path("settings.json"));
    Write(nlohmann::json::object());
  }
  ~ServiceSettings() {
    pemu::HttpClient::ResumeAfterAbort();
    env_.Unset("PEMU_SETTINGS");
    pemu::Settings::Reload();
  }
  ServiceSettings(const ServiceSettings&) = delete;
  ServiceSettings& operator=(const ServiceSettings&) = delete;

  // Replaces every setting.
  void Write(const nlohmann::json& settings) {
    ScratchFolder::WriteText(folder_.Path("settings.json"), settings.dump());
    pemu::Settings::Reload();
  }
  const ScratchFolder& folder() const { return folder_; }

 private:
  ScratchFolder folder_;
  ScopedEnv env_;
};
