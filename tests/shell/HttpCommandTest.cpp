/*
 * Follows a JSONP command through the server's text handling. SplitGetTarget takes the callback
 * name and the still escaped command out of the request target, IsPlainCallbackName tells whether
 * that name may stand in a script, and WrapReply puts the reply into a call of it.
 */
#include "app/shell/core/HttpCommand.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

TEST(HttpCommandTest, GetTargetSplitsIntoNameAndCommand) {
  // The command lies between the first and the last '&': in "/?cb&A&B&_=1" that leaves A&B.
  const struct {
    const char* target;
    const char* callback;
    const char* command;
  } cases[] = {
      {"/?cb&%3CFlashGame%20Action%3D%27IS_ALIVE%27%2F%3E&_=1", "cb",
       "%3CFlashGame%20Action%3D%27IS_ALIVE%27%2F%3E"},
      {"/?cb&A&B&_=1", "cb", "A&B"},            // the last '&' ends the command
      {"/?cb&command", "cb", ""},                // no '&' after the command
      {"/?cb", "cb", ""},                        // no '&' at all
      {"/", "", ""},
      {"/??&&cb&x&", "cb", "&cb&x"},             // empty pieces are skipped for the name
      {"/path/x?cb&cmd&_", "cb", "cmd"},
      {"?cb&cmd&_", "", "cmd"},                  // no address: no name
      {"/&cmd&_=2", "cmd", "cmd"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    GetCommand get = SplitGetTarget(c.target);
    EXPECT_EQ(get.callback, c.callback) << c.target;
    EXPECT_EQ(get.command, c.command) << c.target;
  }
}

TEST(HttpCommandTest, CallbackNamesArePlain) {
  // The empty name counts as plain; its reply simply starts with the parenthesis.
  for (const char* name : {"", "cb", "jQuery1830_1699=", "$.callbacks.c1", "A_9"}) {
    EXPECT_TRUE(IsPlainCallbackName(name)) << name;
  }
  for (const char* name : {"<script>", "a(b)", "a;b", "a b", "%3Cx%3E", "a\"b", "\xc3\xa9", "a/b"}) {
    EXPECT_FALSE(IsPlainCallbackName(name)) << name;
  }
}

TEST(HttpCommandTest, RepliesAreWrappedAsJsonStrings) {
  EXPECT_EQ(WrapReply("cb", "<FlashGame APReturn='YES' />"),
            "cb({\"value\":\"<FlashGame APReturn='YES' />\"})");
  EXPECT_EQ(WrapReply("", ""), "({\"value\":\"\"})");

  const std::string nasty = "<FlashGame LineIdx='\"x\\\"' />\n\t\x01 \xe6\x97\xa5";
  const std::string body = WrapReply("", nasty);
  ASSERT_EQ(body.front(), '(');
  ASSERT_EQ(body.back(), ')');
  // Without the parentheses the body must be valid JSON that gives back the same bytes.
  const auto json = nlohmann::json::parse(body.substr(1, body.size() - 2));
  EXPECT_EQ(json.at("value").get<std::string>(), nasty);
}

TEST(HttpCommandTest, InvalidUtf8DoesNotThrow) {
  std::string body;
  ASSERT_NO_THROW(body = WrapReply("cb", "a\xff\xfe" "b"));
  // Skips "cb(" in front and the ")" at the end.
  const auto json = nlohmann::json::parse(body.substr(3, body.size() - 4));
  // Each invalid byte becomes its own replacement character, U+FFFD.
  EXPECT_EQ(json.at("value").get<std::string>(), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
}

}  // namespace
