#include "app/shell/core/KivoCommandHandler.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/Text.h"
#include "tests/shell/ShellTestSupport.h"

namespace {

// A handler of the HTTP server on port 50175, and the developer folder.
class HandlerTest : public ShellTest {
 protected:
  std::string Developer() const { return scratch_.Path("dev/"); }
  void EnableDeveloperFolder() {
    std::filesystem::create_directories(Developer());
    WriteSettings("{\"developerFolder\": \"" + Developer() + "\"}");
  }
  std::string Run(const std::string& command, std::int32_t* delay = nullptr) {
    std::int32_t ignored = -99;
    return pemu::WideToUtf8(handler_->HandleCommand(pemu::Utf8ToWide(command), delay ? delay : &ignored));
  }

  std::unique_ptr<KivoCommandHandler> handler_ = std::make_unique<KivoCommandHandler>(50175);
};

const std::string kIsAlive = "<FlashGame APReturn='IS_ALIVE' Port='50175' ProcessID='" +
                             std::to_string(KivoCommandHandler::ProcessTag()) + "' />";

TEST_F(HandlerTest, CommandPipeline) {
  const std::string parseError = "Error in KivoCommandHandler::HandleCommand()";
  const struct {
    const char* name;
    std::string command;
    std::string reply;
    bool logged;
    bool box;
  } cases[] = {
      {"empty", "", "", false, false},
      {"IS_ALIVE", "<FlashGame Action='IS_ALIVE' />", kIsAlive, true, false},
      {"percent-encoded", "%3CFlashGame%20Action%3D%22IS_ALIVE%22%2F%3E", kIsAlive, true, false},
      {"with declaration and blanks", "<?xml version='1.0'?>\t <FlashGame Action='IS_ALIVE'/> ", kIsAlive,
       true, false},
      {"root in other letter case", "<flashgame Action='IS_ALIVE'/>", parseError, false, false},
      {"plain text", "IS_ALIVE", parseError, false, false},
      {"broken XML", "<FlashGame Action='IS_ALIVE'", parseError, false, false},
      {"two roots' second", "<Other/><FlashGame Action='IS_ALIVE'/>", parseError, false, false},
      {"action in lower case", "<FlashGame Action='is_alive'/>", "", true, true},
      {"no action", "<FlashGame/>", "", true, true},
      {"entity reference", "<FlashGame Action='IS&#95;ALIVE'/>", "", true, true},
      {"LOG", "<FlashGame Action='LOG' Verbose='3'/>", "<FlashGame APReturn= 'LOG_OK' />", true, false},
      {"SetSentenceFormat", "<FlashGame Action='SetSentenceFormat'/>", "", true, false},
      {"SetPhonemeFormat", "<FlashGame Action='SetPhonemeFormat'/>",
       "<FlashGame APReturn= 'SetPhonemeFormat_OK' />", true, true},
  };
  for (const auto& c : cases) {
    const size_t linesBefore = LogLines().size();
    const size_t boxesBefore = boxes_->texts().size();
    std::int32_t delay = -1;
    EXPECT_EQ(Run(c.command, &delay), c.reply) << c.name;
    EXPECT_EQ(delay, 0) << c.name;
    const std::vector<std::string> lines = LogLines();
    if (c.logged) {
      ASSERT_EQ(lines.size(), linesBefore + 2) << c.name;
      EXPECT_EQ(lines[linesBefore], "Web to App: " + c.command) << c.name;
      EXPECT_EQ(lines[linesBefore + 1], "App to Web: " + c.reply) << c.name;
    } else {
      EXPECT_EQ(lines.size(), linesBefore) << c.name;
    }
    EXPECT_EQ(boxes_->texts().size(), boxesBefore + (c.box ? 1 : 0)) << c.name;
  }
  EXPECT_EQ(boxes_->texts()[0], "Unknown FlashGame xml_cmd_str=<<FlashGame Action='is_alive'/>>");
}

// The learner reads the command the page sent, not its transport encoding.
TEST_F(HandlerTest, UnknownActionBoxShowsTheCommandDecoded) {
  Run("%3CFlashGame%20Action%3D%22NO_SUCH%22%20Text%3D%22%C3%A9%25%22%2F%3E");
  ASSERT_EQ(boxes_->texts().size(), 1u);
  EXPECT_EQ(boxes_->texts()[0], "Unknown FlashGame xml_cmd_str=<<FlashGame Action=\"NO_SUCH\" Text=\"\u00e9%\"/>>");
}

TEST_F(HandlerTest, LongCommandsAndRepliesAreLoggedInPart) {
  const std::string padding(1 << 20, 'x');
  const std::string command = "<FlashGame Action='IS_ALIVE' Pad='" + padding + "'/>";
  EXPECT_EQ(Run(command), kIsAlive);
  const std::vector<std::string> lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  const std::string& logged = lines[lines.size() - 2];
  EXPECT_LE(logged.size(), 4200u);
  EXPECT_EQ(logged.rfind("Web to App: <FlashGame Action='IS_ALIVE' Pad='xxx", 0), 0u);
  EXPECT_NE(logged.find(" ... (" + std::to_string(command.size()) + " bytes)"), std::string::npos) << logged.substr(4000);
  EXPECT_EQ(lines.back(), "App to Web: " + kIsAlive);
}

TEST_F(HandlerTest, ViewHandlerReportsPortZero) {
  KivoCommandHandler view(0);
  std::int32_t delay = 0;
  EXPECT_EQ(view.HandleCommand(L"<FlashGame Action='IS_ALIVE'/>", &delay),
            L"<FlashGame APReturn='IS_ALIVE' Port='0' ProcessID='" +
                std::to_wstring(KivoCommandHandler::ProcessTag()) + L"' />");
}

TEST_F(HandlerTest, DeveloperCommandsAreOffWithoutTheFolder) {
  std::filesystem::create_directories(scratch_.Path("x/Tutor"));
  const std::vector<std::string> before = ScratchFolder::Names(scratch_.path());
  for (const std::string& command : std::vector<std::string>{
           "<FlashGame Action='GetFileList' BasePath='" + scratch_.Path("x") + "'/>",
        "<FlashGame Action='WriteFile' StudentFilePath='a/b/c/d.mp3' PhonemePosition='1'/>",
        "<FlashGame Action='LoadFile' StudentFilePath='a/b/c/d.mp3'/>"}) {
    EXPECT_EQ(Run(command), "") << command;
  }
  WriteSettings("{\"developerFolder\": \"relative/dev\"}");
  EXPECT_EQ(Run("<FlashGame Action='GetFileList' BasePath=''/>"), "");
  EXPECT_EQ(ScratchFolder::Names(scratch_.path()), before);
}

TEST_F(HandlerTest, GetFileListListsMp3RecordingsBelowTheDeveloperFolder) {
  EnableDeveloperFolder();
  namespace fs = std::filesystem;
  for (const char* folder : {"set/Tutor", "set/0", "set/1", "set/empty", "set/0/sub"}) {
    fs::create_directories(Developer() + folder);
  }
  for (const char* file : {"set/0/a.mp3", "set/0/b.MP3", "set/0/x.Mp3", "set/0/a.mp3.mp3",
                           "set/0/c.wav", "set/1/it's <1>.mp3", "set/Tutor/t.mp3", "set/top.mp3"}) {
    ScratchFolder::WriteText(Developer() + file, "x");
  }
  const std::string expected =
      "<FlashGame APReturn='GetFileList'>"
      "<folder name='0'><file>a.mp3</file><file>b.MP3</file></folder>"
      "<folder name='1'><file>it&#39;s &lt;1&gt;.mp3</file></folder>"
      "<folder name='Tutor'><file>t.mp3</file></folder>"
      "</FlashGame>";
  EXPECT_EQ(Run("<FlashGame Action='GetFileList' BasePath='set'/>"), expected);
  EXPECT_EQ(Run("<FlashGame Action='GetFileList' BasePath='set/'/>"), expected);
  EXPECT_EQ(Run("<FlashGame Action='GetFileList' BasePath='set\\'/>"), expected);

  const std::string none = "<FlashGame APReturn='GetFileList'></FlashGame>";
  EXPECT_EQ(Run("<FlashGame Action='GetFileList' BasePath='set/0'/>"), none);  // no Tutor
  fs::create_directories(scratch_.Path("outside/Tutor"));
  fs::create_directories(scratch_.Path("outside/9"));
  ScratchFolder::WriteText(scratch_.Path("outside/9/secret.mp3"), "x");
  for (const std::string& base : std::vector<std::string>{"..", "../outside", "set/../../outside", scratch_.Path("outside"),
                                 "\\..\\outside", "C:\\outside", "./set"}) {
    EXPECT_EQ(Run("<FlashGame Action='GetFileList' BasePath='" + base + "'/>"), none) << base;
  }
}

TEST_F(HandlerTest, WriteFileAndLoadFileShareTheDeveloperFolder) {
  EnableDeveloperFolder();
  const std::string write =
      "<FlashGame Action='WriteFile' StudentFilePath='C:\\audio\\u1\\s2\\rec.mp3' "
      "TutorFilePath='t/0.vda' PhonemePosition='0 10 &amp; 20'/>";
  const std::string file = Developer() + "u1/s2/rec.txt";
  EXPECT_EQ(Run(write), "<FlashGame APReturn='WriteFile_OK' FilePath='" + file + "'> ");
  EXPECT_EQ(ScratchFolder::ReadText(file), "C:\\audio\\u1\\s2\\rec.mp3\nt/0.vda\n0 10 &amp; 20\n");
  EXPECT_EQ(Run("<FlashGame Action='LoadFile' StudentFilePath='/home/x/u1/s2/rec.mp3'/>"),
            "<FlashGame APReturn='LoadFile_OK' PhonemePosition='0 10 &amp;amp; 20'> ");

  // Folder names with a dot are made; '&' and quotes arrive unchanged and are escaped.
  EXPECT_EQ(Run("<FlashGame Action='WriteFile' StudentFilePath='x/v1.2/a&b/it\"s.wav'/>"),
            "<FlashGame APReturn='WriteFile_OK' FilePath='" + Developer() + "v1.2/a&amp;b/it&#34;s.txt'> ");
  EXPECT_TRUE(std::filesystem::exists(Developer() + "v1.2/a&b/it\"s.txt"));
}

TEST_F(HandlerTest, WriteFileAndLoadFileRefuseSymbolicLinks) {
  namespace fs = std::filesystem;
  EnableDeveloperFolder();
  const std::string outside = scratch_.Path("outside/");
  fs::create_directories(outside + "s2");
  ScratchFolder::WriteText(outside + "s2/rec.txt", "mine\nmine\nsecret\n");
  fs::create_directories(Developer() + "u2/s2");
  // A link to a folder outside as the first and as the second folder, and as
  // the file itself.
  fs::create_directory_symlink(outside, Developer() + "u1");
  fs::create_directory_symlink(outside + "s2", Developer() + "u2/s3");
  fs::create_symlink(outside + "s2/rec.txt", Developer() + "u2/s2/rec.txt");
  for (const std::string relative : {"u1/s2/rec", "u1/new/rec", "u2/s3/rec", "u2/s2/rec"}) {
    const std::string student = "C:/audio/" + relative + ".mp3";
    EXPECT_EQ(Run("<FlashGame Action='WriteFile' StudentFilePath='" + student + "' PhonemePosition='1 2'/>"),
              "<FlashGame APReturn='WriteFile_OK' FilePath='" + Developer() + relative + ".txt'> ")
        << relative;
    EXPECT_EQ(Run("<FlashGame Action='LoadFile' StudentFilePath='" + student + "'/>"),
              "<FlashGame APReturn='LoadFile_OK' PhonemePosition=''> ")
        << relative;
  }
  EXPECT_EQ(ScratchFolder::Names(outside + "s2"), std::vector<std::string>{"rec.txt"});
  EXPECT_FALSE(fs::exists(outside + "new"));
  EXPECT_EQ(ScratchFolder::ReadText(outside + "s2/rec.txt"), "mine\nmine\nsecret\n");
  EXPECT_TRUE(fs::is_symlink(Developer() + "u2/s2/rec.txt"));
}

TEST_F(HandlerTest, StudentPathsThatAreNotUsed) {
  EnableDeveloperFolder();
  const std::vector<std::string> before = ScratchFolder::Names(scratch_.path());
  for (const std::string path : {"s2\\rec.mp3", "u1\\s2\\rec.mp3", "a/../../rec.mp3", "a/./s/rec.mp3",
                                 "a/u/../rec.mp3", "a/u//rec.mp3", "a/u/s/", "a/u/s/.mp3", ""}) {
    EXPECT_EQ(Run("<FlashGame Action='WriteFile' StudentFilePath='" + path + "' PhonemePosition='1'/>"),
              "<FlashGame APReturn='WriteFile_OK' FilePath=''> ")
        << path;
    EXPECT_EQ(Run("<FlashGame Action='LoadFile' StudentFilePath='" + path + "'/>"),
              "<FlashGame APReturn='LoadFile_OK' PhonemePosition=''> ")
        << path;
  }
  EXPECT_TRUE(ScratchFolder::Names(Developer()).empty());
  EXPECT_EQ(ScratchFolder::Names(scratch_.path()), before);
}

}  // namespace
