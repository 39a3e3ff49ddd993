// The script that hands a custom-scheme reply to the page: its argument reads
// back as the reply exactly (the page test in tests/shellqt runs it in a
// real page).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/shell/core/ReplyScript.h"
#include "platform/base/Text.h"

namespace {

TEST(ReplyScriptTest, TheArgumentIsTheReplyExactly) {
  const std::wstring replies[] = {
      L"<FlashGame APReturn='IS_ALIVE' Port='0' ProcessID='7' />",
      L"a\"b\\c\rd\ne\u2028f\u2029g\u00e9h\t\x01",
      L"</script><script>alert(1)</script>",
      L"",
  };
  for (const std::wstring& reply : replies) {
    const std::string script = ReplyScript(reply);
    ASSERT_EQ(script.rfind("KivoProtocolRtn(\"", 0), 0u) << script;
    ASSERT_EQ(script.back(), ')');
    // Printable ASCII only: nothing in it ends a line or a string in a script.
    for (unsigned char c : script) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << script;
    const std::string literal = script.substr(16, script.size() - 17);
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), pemu::WideToUtf8(reply));
  }
}

}  // namespace
