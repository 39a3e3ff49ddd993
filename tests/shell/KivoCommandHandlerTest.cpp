#include "app/shell/core/KivoCommandHandler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/core/ShellServices.h"
#include "platform/base/Text.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/ChildWrite.h"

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

// The box names the command as the page sent it, escapes and all, as the log does.
TEST_F(HandlerTest, UnknownActionBoxShowsTheCommandAsReceived) {
  const std::string sent = "%3CFlashGame%20Action%3D%22NO_SUCH%22%20Text%3D%22%C3%A9%25%22%2F%3E";
  Run(sent);
  ASSERT_EQ(boxes_->texts().size(), 1u);
  EXPECT_EQ(boxes_->texts()[0], "Unknown FlashGame xml_cmd_str=<" + sent + ">");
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

// LoadFile reads the file as text: a CR right before a LF (a file written on
// Windows) is part of the line end; any other CR is the line's own.
TEST_F(HandlerTest, LoadFileReadsLineEndsAsText) {
  EnableDeveloperFolder();
  std::filesystem::create_directories(Developer() + "u1/s2");
  const struct {
    const char* text;
    const char* position;
  } cases[] = {
      {"s\r\nt\r\n0 10 20\r\n", "0 10 20"},
      {"s\r\nt\r\n0 10 20", "0 10 20"},
      {"s\nt\n0 10\r20\r\n", "0 10&#13;20"},
      {"s\nt\n0 10 20\r\r\n", "0 10 20&#13;"},
      {"s\nt\n0 10 20\r", "0 10 20&#13;"},
      {"s\r\nt\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    ScratchFolder::WriteText(Developer() + "u1/s2/rec.txt", c.text);
    EXPECT_EQ(Run("<FlashGame Action='LoadFile' StudentFilePath='C:/audio/u1/s2/rec.mp3'/>"),
              std::string("<FlashGame APReturn='LoadFile_OK' PhonemePosition='") + c.position + "'> ")
        << c.text;
  }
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

// Links inside the developer folder to folders and files outside: nothing
// outside is listed, and GradeFile opens nothing outside (a file it opened
// but could not read gives the failure reply; one it did not open, the empty
// reply, and the tutor's box says "open" rather than "load").
TEST_F(HandlerTest, GetFileListAndGradeFileFollowNoLinkOutOfTheFolder) {
  namespace fs = std::filesystem;
  EnableDeveloperFolder();
  const std::string outside = scratch_.Path("outside/");
  fs::create_directories(outside + "Tutor");
  fs::create_directories(outside + "9");
  ScratchFolder::WriteText(outside + "9/secret.mp3", "x");
  ScratchFolder::WriteText(outside + "t.vda", "x");
  fs::create_directories(Developer() + "set/Tutor");
  fs::create_directories(Developer() + "set/0");
  ScratchFolder::WriteText(Developer() + "set/0/a.mp3", "x");
  ScratchFolder::WriteText(Developer() + "set/Tutor/t.vda", "x");
  fs::create_directory_symlink(outside + "9", Developer() + "set/out");
  fs::create_symlink(outside + "9/secret.mp3", Developer() + "set/0/link.mp3");
  fs::create_directory_symlink(outside, Developer() + "link");
  fs::create_directory_symlink(outside, Developer() + "set/0/up");

  const std::string none = "<FlashGame APReturn='GetFileList'></FlashGame>";
  EXPECT_EQ(Run("<FlashGame Action='GetFileList' BasePath='set'/>"),
            "<FlashGame APReturn='GetFileList'><folder name='0'><file>a.mp3</file></folder></FlashGame>");
  for (const std::string base : {"link", "link/", "set/out", "set/0/up"}) {
    EXPECT_EQ(Run("<FlashGame Action='GetFileList' BasePath='" + base + "'/>"), none) << base;
  }

  const std::string failure = "<FlashGame APReturn='SCORE' Score='-1' />";
  const auto grade = [&](const std::string& tutor, const std::string& student) {
    return Run("<FlashGame Action='GradeFile' TutorFilePath='" + tutor + "' StudentFilePath='" + student + "'/>");
  };
  const size_t before = Boxes().size();
  EXPECT_EQ(grade("set/Tutor/t.vda", "set/0/a.mp3"), failure);  // both opened, neither is real
  EXPECT_EQ(grade("set/Tutor/t.vda", "set/0/link.mp3"), "");
  EXPECT_EQ(grade("set/Tutor/t.vda", "set/out/secret.mp3"), "");
  EXPECT_EQ(grade("link/t.vda", "set/0/a.mp3"), failure);
  EXPECT_EQ(grade("set/0/up/t.vda", "set/0/a.mp3"), failure);
  std::vector<std::string> opened, unopened;
  const std::vector<std::string> boxes = Boxes();
  for (size_t i = before; i < boxes.size(); ++i) {
    const std::string& box = boxes[i];
    if (box.find("Not able to load zwv file") != std::string::npos) opened.push_back(box.substr(0, box.find("(")));
    if (box.find("Not able to open zwv file") != std::string::npos) unopened.push_back(box.substr(0, box.find(". ")));
  }
  EXPECT_EQ(opened, std::vector<std::string>(3, "Not able to load zwv file : \"" + Developer() + "set/Tutor/t.vda\"."));
  EXPECT_EQ(unopened, (std::vector<std::string>{"Not able to open zwv file : \"" + Developer() + "link/t.vda\"",
                                                "Not able to open zwv file : \"" + Developer() + "set/0/up/t.vda\""}));
}

// A FIFO where a file is expected is refused at once, never waited on.
TEST_F(HandlerTest, DeveloperCommandsRefuseAnythingButARegularFile) {
  EnableDeveloperFolder();
  std::filesystem::create_directories(Developer() + "u1/s2");
  ASSERT_EQ(::mkfifo((Developer() + "u1/s2/rec.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((Developer() + "take.mp3").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((Developer() + "t.vda").c_str(), 0600), 0);
  ScratchFolder::WriteText(Developer() + "real.mp3", "x");
  EXPECT_EQ(Run("<FlashGame Action='LoadFile' StudentFilePath='C:/audio/u1/s2/rec.mp3'/>"),
            "<FlashGame APReturn='LoadFile_OK' PhonemePosition=''> ");
  EXPECT_EQ(Run("<FlashGame Action='GradeFile' TutorFilePath='t.vda' StudentFilePath='take.mp3'/>"), "");
  EXPECT_EQ(Run("<FlashGame Action='GradeFile' TutorFilePath='t.vda' StudentFilePath='real.mp3'/>"),
            "<FlashGame APReturn='SCORE' Score='-1' />");
  EXPECT_EQ(Run("<FlashGame Action='GradeFile' TutorFilePath='u1' StudentFilePath='u1/s2'/>"), "");  // folders
}

// A folder that WriteFile cannot make raises the one box that names it; a
// link in the way is refused without one.
TEST_F(HandlerTest, AFolderThatCannotBeMadeRaisesItsBox) {
  EnableDeveloperFolder();
  ScratchFolder::WriteText(Developer() + "file", "x");
  std::filesystem::create_directory_symlink(scratch_.Path("elsewhere"), Developer() + "dangling");
  const std::string tooLong(300, 'n');
  const struct {
    std::string student;
    std::string box;  // the folder named, or none
  } cases[] = {
      {"C:/a/u1/s2/rec.mp3", ""},
      {"C:/a/file/s2/rec.mp3", Developer() + "file/"},
      {"C:/a/u1/" + tooLong + "/rec.mp3", Developer() + "u1/" + tooLong + "/"},
      {"C:/a/dangling/s2/rec.mp3", ""},
  };
  for (const auto& c : cases) {
    const size_t before = Boxes().size();
    Run("<FlashGame Action='WriteFile' StudentFilePath='" + c.student + "' PhonemePosition='1'/>");
    const std::vector<std::string> boxes = Boxes();
    if (c.box.empty()) {
      EXPECT_EQ(boxes.size(), before) << c.student;
    } else {
      ASSERT_EQ(boxes.size(), before + 1) << c.student;
      EXPECT_EQ(boxes.back(), "Error: KivoCommandHandler::CreateFolderChain(): Cannot create folder =<" + c.box + ">");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_.Path("elsewhere")));
  EXPECT_TRUE(std::filesystem::exists(Developer() + "u1/s2/rec.txt"));
}

// A start removes what a WriteFile killed half way left where the position
// files lie, and nothing else: not another live process's temporary, not the
// learner's own files, nothing deeper or reached through a link.
TEST_F(HandlerTest, AStartRemovesWhatAKilledWriteFileLeft) {
  EnableDeveloperFolder();
  std::filesystem::create_directories(Developer() + "u1/s2/deep");
  std::filesystem::create_directories(scratch_.Path("outside/s9"));
  const std::string stale = KilledWrite(Developer() + "u1/s2/rec.txt");
  const std::vector<std::string> kept = {
      KilledWrite(Developer() + "u1/s2/deep/rec.txt"), KilledWrite(scratch_.Path("outside/s9/rec.txt")),
      Developer() + "u1/s2/.notes.2024.tmp", Developer() + "u1/s2/.rec.txt.123456.tmp",
      Developer() + "u1/s2/KivoAutoRecord1.mp3.backup"};
  ASSERT_FALSE(stale.empty());
  ChildWrite live = BeginWriteInAChild(Developer() + "u1/s2/live.txt");
  ASSERT_FALSE(live.temporary.empty());
  for (size_t i = 2; i < kept.size(); ++i) ScratchFolder::WriteText(kept[i], "half");
  std::filesystem::create_directory_symlink(scratch_.Path("outside"), Developer() + "u2");

  ShellServicesOptions options;
  options.http.firstPort = 0;
  options.https = {.firstPort = 0, .secure = true};
  { ShellServices start(std::move(options)); }
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live.temporary));
  for (const std::string& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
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
