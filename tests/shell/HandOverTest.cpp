// The hand-over message of a second start.
#include <gtest/gtest.h>

#include "app/shell/core/HandOver.h"

namespace {

using Status = HandOverDecoder::Status;

TEST(HandOverTest, RoundTripInPiecesOfAnySize) {
  // An empty argument and bytes outside ASCII have to survive the trip unchanged.
  const std::vector<std::string> commandLine = {"/opt/pemu/Pemu10", "myapp://open?x=1&y=\xC3\xA9", "",
                                                "--flag"};
  const std::string message = EncodeHandOver(commandLine).value();
  // Pieces of one and of three bytes also split the four-byte length at the front.
  for (size_t piece : {size_t{1}, size_t{3}, message.size()}) {
    HandOverDecoder decoder;
    Status status = Status::kIncomplete;
    for (size_t at = 0; at < message.size(); at += piece) {
      // Checked before each piece, so a decoder that reports completion too early fails.
      EXPECT_EQ(status, Status::kIncomplete) << piece;
      status = decoder.Feed(std::string_view(message).substr(at, piece));
    }
    // Stops the test here, since the arguments mean something only after a complete message.
    ASSERT_EQ(status, Status::kComplete) << piece;
    EXPECT_EQ(decoder.arguments(), commandLine);
  }
}

TEST(HandOverTest, SizeLimit) {
  const std::string program = "/opt/pemu/Pemu10";
  // The 2 stands for the NUL behind each of the two arguments, so the body is exactly at the limit
  // and one more letter exceeds it.
  const std::string fits(kMaxHandOverBytes - program.size() - 2, 'a');
  EXPECT_TRUE(EncodeHandOver({program, fits}).has_value());
  EXPECT_FALSE(EncodeHandOver({program, fits + "a"}).has_value());
  // A NUL inside an argument would read as its end and split it in two.
  EXPECT_FALSE(EncodeHandOver({program, std::string("a\0b", 3)}).has_value());
}

TEST(HandOverTest, BrokenMessagesAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    Status status;
  };
  const std::string ok = EncodeHandOver({"p", "myapp://x"}).value();
  // The length comes lowest byte first and does not count itself: 03 00 00 00 announces the three
  // bytes "abc". Too few bytes only mean waiting, while a bad length or a surplus byte is final.
  // Length zero is a complete message.
  const Case cases[] = {
      {"short header", std::string("\x05\x00", 2), Status::kIncomplete},
      {"short body", ok.substr(0, ok.size() - 1), Status::kIncomplete},
      {"too long", std::string("\x01\x00\x01\x00", 4), Status::kInvalid},
      {"length far beyond", std::string("\xFF\xFF\xFF\xFF", 4), Status::kInvalid},
      {"bytes after the message", ok + "x", Status::kInvalid},
      {"last argument without NUL", std::string("\x03\x00\x00\x00" "abc", 7), Status::kInvalid},
      {"empty", std::string("\x00\x00\x00\x00", 4), Status::kComplete},
  };
  for (const Case& c : cases) {
    HandOverDecoder decoder;
    EXPECT_EQ(decoder.Feed(c.bytes), c.status) << c.what;
  }
  HandOverDecoder decoder;
  ASSERT_EQ(decoder.Feed(ok), Status::kComplete);
  // A finished decoder takes nothing more, even when the surplus comes in a later piece.
  EXPECT_EQ(decoder.Feed("more"), Status::kInvalid);
}

TEST(HandOverTest, DeepLinkStartsNameTheSchemeInAnArgument) {
  EXPECT_TRUE(IsDeepLinkStart({"Pemu10", "myapp://lesson/1"}));
  EXPECT_TRUE(IsDeepLinkStart({"Pemu10", "--open=myapp://x"}));
  EXPECT_FALSE(IsDeepLinkStart({"Pemu10"}));
  EXPECT_FALSE(IsDeepLinkStart({"/tmp/myapp://Pemu10"}));  // the program's own path does not count
  // The match is exact in letter case and needs both slashes.
  EXPECT_FALSE(IsDeepLinkStart({"Pemu10", "MYAPP://x", "myapp:/x"}));
}

}  // namespace
