// Launch arguments from the deep-link service's answers.
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/shell/core/LaunchArguments.h"

namespace {

// An answer whose "data" member is the given JSON text.
std::string Answer(const std::string& data) {
  // The data goes in as a JSON string, not as a nested object, so dump() escapes its quotes. Its
  // content is not checked, which lets DataNotJson pass plain text here; DataNotText has to write
  // its reply by hand.
  return nlohmann::json{{"data", data}, {"session_id", "1"}}.dump();
}

struct LaunchCase {
  const char* name;
  std::string reply;
  // nullopt expects no launch at all. That differs from a launch with an empty value, for which
  // EmptyValue expects the text LaunchKivoArg= instead.
  std::optional<std::string> arguments;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }


class LaunchArgumentsTest : public testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchArgumentsTest, GivesTheArgumentsOrNoLaunch) {
  EXPECT_EQ(LaunchArgumentsFromReply(GetParam().reply), GetParam().arguments);
}

// Space, ampersand, hash and non-ASCII bytes are percent-encoded, while =, :, / and ? stay. The
// output order is fixed: BothKeysInOrder has RedirectUrl first in the reply and last in the
// result. One value of the wrong type refuses the whole reply, as in NumberBesideAString.
INSTANTIATE_TEST_SUITE_P(
    Replies, LaunchArgumentsTest,
    testing::Values(
        LaunchCase{"Plain", Answer(R"({"LaunchKivoArg":"abc"})"), "LaunchKivoArg=abc"},
        LaunchCase{"ValueCannotAddAKeyOrCutTheUrl", Answer(R"({"LaunchKivoArg":"a b&HPort=1#x"})"),
                   "LaunchKivoArg=a%20b%26HPort=1%23x"},
        LaunchCase{"NonAscii", Answer("{\"LaunchKivoArg\":\"\xC3\xA9\"}"), "LaunchKivoArg=%C3%A9"},
        LaunchCase{"BothKeysInOrder",
                   Answer(R"({"RedirectUrl":"https://x.example/a?b=1&c=2","LaunchKivoArg":"l1"})"),
                   "LaunchKivoArg=l1&RedirectUrl=https://x.example/a?b=1%26c=2"},
        LaunchCase{"RedirectUrlOnly", Answer(R"({"RedirectUrl":"https://x.example/"})"),
                   "RedirectUrl=https://x.example/"},
        LaunchCase{"OtherKeysOnly", Answer(R"({"+clicked_branch_link":false})"), std::nullopt},
        LaunchCase{"NoData", R"({"session_id":"1"})", std::nullopt},
        LaunchCase{"DataNotJson", Answer("LaunchKivoArg=abc"), std::nullopt},
        LaunchCase{"DataAnArray", Answer(R"(["LaunchKivoArg","abc"])"), std::nullopt},
        LaunchCase{"DataNotText", R"({"data":{"LaunchKivoArg":"abc"}})", std::nullopt},
        LaunchCase{"NumberValue", Answer(R"({"LaunchKivoArg":12})"), std::nullopt},
        LaunchCase{"NumberBesideAString", Answer(R"({"LaunchKivoArg":"a","RedirectUrl":3})"), std::nullopt},
        LaunchCase{"ReplyNotJson", "<html>", std::nullopt},
        LaunchCase{"EmptyValue", Answer(R"({"LaunchKivoArg":""})"), "LaunchKivoArg="}),
    [](const testing::TestParamInfo<LaunchCase>& info) { return std::string(info.param.name); });

}  // namespace
