// Makes a locale the process locale for one scope, both the C locale and the
// C++ global locale, as the desktop shell does with the user's locale, and
// restores the previous ones afterwards. Replies and files must come out the
// same under any of them (a decimal comma, a Turkish dotted capital I).
//
//   ScopedLocale german("de_DE.UTF-8");
//   ASSERT_TRUE(german.ok()) << ScopedLocale::kHowToInstall;
#pragma once

#include <locale.h>

#include <locale>
#include <stdexcept>
#include <string>

class ScopedLocale {
 public:
  static constexpr const char* kHowToInstall =
      "locale not installed: scripts/install-deps.sh generates the test locales";

  explicit ScopedLocale(const char* name) : savedGlobal_(std::locale()) {
    const char* current = setlocale(LC_ALL, nullptr);
    saved_ = current != nullptr ? current : "C";
    try {
      std::locale::global(std::locale(name));  // also sets the C locale
    } catch (const std::runtime_error&) {
      return;
    }
    ok_ = true;
  }
  ~ScopedLocale() {
    std::locale::global(savedGlobal_);
    setlocale(LC_ALL, saved_.c_str());
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  // Whether the locale is installed and in force.
  bool ok() const { return ok_; }

 private:
  std::locale savedGlobal_;
  std::string saved_;
  bool ok_ = false;
};
