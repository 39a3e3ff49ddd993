// The engine model update against a lesson server on https loopback: the
// request, what each offer does to the user folder and to the engine, and
// every answer that must leave the files as they were.
#include "app/lesson/EngineModelUpdate.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/lesson/ModelUpdateReply.h"
#include "platform/notifier/Notifier.h"
#include "tests/lesson/ModelUpdateFixtures.h"

namespace {

using namespace model_update;

// The version every type is loaded with when nothing was downloaded.
void ExpectInstalledVersionsLoaded(const std::vector<int>& except = {}) {
  // Type n carries version 5 + n in the fixture files, so GXTC, type 3, must be live as 8. The sm
  // files are passed over here, and a test that expects another version of a type names it in
  // `except` and checks it on its own.
  for (int type = 0; type < kNumModelFileTypes; ++type) {
    if (IsSmModelFile(type) || std::count(except.begin(), except.end(), type)) continue;
    EXPECT_EQ(LiveVersion(type), 5 + type) << kModelFileNames[type];
  }
}

// The expected tag is the process id modulo 32767, plus 1, so it stays within 1 to 32767 and is
// not 0 for any positive id. 32767 leaves 0 and gives 1, 32768 leaves 1 and gives 2, and 32766
// gives the top value 32767.
TEST(ModelUpdateKey, IsTheProcessTag) {
  const struct {
    int64_t pid;
    int32_t key;
  } cases[] = {{32767, 1}, {32768, 2}, {1, 2}, {32766, 32767}, {4194304, 4194304 % 32767 + 1}};
  for (const auto& c : cases) EXPECT_EQ(ProcessTagOf(c.pid), c.key) << c.pid;
  // The key is that of the running process. The server's answer must carry a checksum made from
  // it.
  EXPECT_EQ(ModelUpdateKey(), ProcessTagOf(::getpid()));
}

// The text runs from the first opening brace to the last closing one, so nested objects stay
// whole. No opening brace gives no text, whereas "} {", where the closing brace comes first, gives
// an empty text. The two cases with a zero byte pass their length, because a plain literal would
// end at that byte.
TEST(ModelUpdateReplyText, CutsTheAnswerToItsJson) {
  const struct {
    std::string answer;
    std::optional<std::string> text;
  } cases[] = {
      {"<string>{\"a\":{}}</string>", "{\"a\":{}}"},
      {"no brace", std::nullopt},
      {"", std::nullopt},
      {"} {", ""},
      {std::string("{\"a\":1}\0}", 9), "{\"a\":1}"},    // the answer ends at its first zero byte
      {std::string("\0{\"a\":1}", 8), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractModelReplyText(c.answer), c.text) << c.answer;
}

TEST_F(ModelUpdateTest, FirstStartCopiesTheInstalledFilesAndReportsTheirVersions) {
  // The file goes before the update runs, so there is nothing to copy to the user folder and no
  // version to read.
  std::filesystem::remove(data_ + "PMSM.sm");  // not installed: reported as version 0
  Offer(Json::array());
  Update();

  ASSERT_EQ(server_.Requests().size(), 1u);
  const std::string key = std::to_string(ModelUpdateKey());
  // The body is compared byte for byte, so the order of keys, the order of types and the versions
  // written as text are all fixed here. Versions run from 5 for type 0 to 15 for type 10, with 0
  // in place of 12 for the removed PMSM.
  EXPECT_EQ(server_.Requests()[0],
            "Versions={\"key\":" + key +
                ",\"models\":[{\"name\":\"KVFC\",\"ver\":\"5\"},{\"name\":\"GXFC\",\"ver\":\"6\"},"
                "{\"name\":\"PMFC\",\"ver\":\"7\"},{\"name\":\"GXTC\",\"ver\":\"8\"},"
                "{\"name\":\"UGC\",\"ver\":\"9\"},{\"name\":\"KVSM\",\"ver\":\"10\"},"
                "{\"name\":\"GXSM\",\"ver\":\"11\"},{\"name\":\"PMSM\",\"ver\":\"0\"},"
                "{\"name\":\"KVPC\",\"ver\":\"13\"},{\"name\":\"GXPC\",\"ver\":\"14\"},"
                "{\"name\":\"PMPC\",\"ver\":\"15\"}]}");
  for (int type = 0; type < kNumModelFileTypes; ++type) {
    // SmJapanese is PMSM, removed above, so there is no pair of files to compare.
    if (type == SmJapanese) continue;
    EXPECT_EQ(UserFile(type), ScratchFolder::ReadText(data_ + std::string(kModelFileNames[type])));
  }
  EXPECT_FALSE(std::filesystem::exists(user_ + "PMSM.sm"));
  ExpectInstalledVersionsLoaded();
  EXPECT_TRUE(server_.Downloads().empty());
}

// One offer for GXTC (or KVSM) and what becomes of it.
struct OfferCase {
  // This is also the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* what;
  int type;
  // The server goes on serving the good bytes. Only the entry that describes them is altered,
  // which ties each outcome to one field.
  std::function<Json(LessonServer&, Json offer)> change;  // of the served offer
  bool replaced;
  // 0 means the entry was refused before anything was fetched. 1 with `replaced` false means the
  // file was asked for and the result thrown away.
  int downloads;
  // GoogleTest prints this name in a failure instead of the raw bytes of the struct.
  friend void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.what; }
};

class OfferTest : public ModelUpdateTest, public testing::WithParamInterface<OfferCase> {
 protected:
  // Serves the new file and offers it as the case has it.
  void OfferNewFile(const std::string& bytes) {
    Offer(Json::array({GetParam().change(server_, Served(GetParam().type, bytes))}));
  }
};

TEST_P(OfferTest, ReplacesTheFileOnlyWhenTheDownloadIsGood) {
  const OfferCase& c = GetParam();
  // The user folder is filled first, so that `old` can be read and the update has an existing file
  // to replace or keep.
  CopyMissingModelFiles(pemu::Utf8ToWide(user_), pemu::Utf8ToWide(data_));
  const std::string old = UserFile(c.type);
  // Version 42 lies outside the installed range of 5 to 15, so a live 42 can only come from the
  // download.
  const std::string fresh = ModelBytes(c.type, 42);
  OfferNewFile(fresh);
  Update();

  EXPECT_EQ(UserFile(c.type), c.replaced ? fresh : old);
  // A new model file is readable by all, as the installed one it replaces.
  struct stat info {};
  ASSERT_EQ(stat((user_ + std::string(kModelFileNames[c.type])).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(static_cast<int>(server_.Downloads().size()), c.downloads);
  // For the sm files only the bytes on disk are compared, not a live version.
  if (!IsSmModelFile(c.type)) {
    EXPECT_EQ(LiveVersion(c.type), c.replaced ? 42 : 5 + c.type);
  }
  // An offer for one type must leave every other type at its installed version.
  ExpectInstalledVersionsLoaded({c.type});
  ExpectOnlyModelFiles();  // no temporary left
}

// A size that is missing, negative or text stops the entry before the download. A size that is a
// number but off by one byte shows only once the file has arrived, so those rows expect one
// download and no replacement.
const OfferCase kOfferCases[] = {
    {"GxtcWithItsSize", ToneClassifierMandarin, [](auto&, Json o) { return o; }, true, 1},
    {"KvsmWithItsSize", SmEnglish, [](auto&, Json o) { return o; }, true, 1},
    {"SizeOneByteMore", ToneClassifierMandarin,
     [](auto&, Json o) { o["size"] = o["size"].get<int>() + 1; return o; }, false, 1},
    {"SizeOneByteLess", ToneClassifierMandarin,
     [](auto&, Json o) { o["size"] = o["size"].get<int>() - 1; return o; }, false, 1},
    {"SizeAsText", ToneClassifierMandarin, [](auto&, Json o) { o["size"] = "12"; return o; }, false, 0},
    {"SizeMinusOne", ToneClassifierMandarin, [](auto&, Json o) { o["size"] = -1; return o; }, false, 0},
    {"NoSize", ToneClassifierMandarin, [](auto&, Json o) { o.erase("size"); return o; }, false, 0},
    {"HttpUrl", ToneClassifierMandarin,
     [](auto&, Json o) {
       std::string url = o["url"];
       // Dropping the five letters of "https" keeps the rest of the address, so the entry differs
       // from a good one only in its scheme.
       o["url"] = "http" + url.substr(5);
       return o;
     },
     false, 0},
    {"MissingFile", ToneClassifierMandarin,
     [](LessonServer& server, Json o) {
       // The request itself is counted, so a file the server does not have still makes one
       // download.
       o["url"] = server.Url("/models/nothing.mdl");
       return o;
     },
     false, 1},
    {"NameOfAnotherCase", ToneClassifierMandarin, [](auto&, Json o) { o["name"] = "gxtc"; return o; },
     false, 0},
};

INSTANTIATE_TEST_SUITE_P(Offers, OfferTest, testing::ValuesIn(kOfferCases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(ModelUpdateTest, MalformedDownloadKeepsAndLoadsTheOldFile) {
  CopyMissingModelFiles(pemu::Utf8ToWide(user_), pemu::Utf8ToWide(data_));
  std::string frame = ModelBytes(FrameClassifierEnglish, 42);
  frame[frame.size() / 2] = '!';  // a marker byte of a weight row, or a weight
  std::string torn = ModelBytes(PhonClassifierEnglish, 42);
  torn.resize(torn.size() / 2);
  // Every entry states the true size of what is served, so the size check passes and the content
  // has to be refused: a valid model of another type, a model cut in half, and 300 zero bytes.
  Offer(Json::array({Served(FrameClassifierEnglish, ModelBytes(FrameClassifierMandarin, 42)),
                     Served(PhonClassifierEnglish, torn),
                     Served(UtteranceGoodness, std::string(300, '\0'))}));
  Update();
  // All three were fetched, so the refusal comes after the transfer and before the old file is
  // touched.
  EXPECT_EQ(server_.Downloads().size(), 3u);
  for (int type : {FrameClassifierEnglish, PhonClassifierEnglish, UtteranceGoodness}) {
    EXPECT_EQ(UserFile(type), ScratchFolder::ReadText(data_ + std::string(kModelFileNames[type])));
  }
  ExpectInstalledVersionsLoaded();
  ExpectOnlyModelFiles();
}

TEST_F(ModelUpdateTest, FirstEntryOfANameCountsAndOthersAreSkipped) {
  CopyMissingModelFiles(pemu::Utf8ToWide(user_), pemu::Utf8ToWide(data_));
  const std::string fresh = ModelBytes(ToneClassifierMandarin, 42);
  Json good = Served(ToneClassifierMandarin, fresh);
  Json bad = good;
  // Name and size stay those of the good entry. Only the address makes this one unusable.
  bad["url"] = "http://127.0.0.1:1/never";
  // The first three entries are no object, no object, and an object whose name is no text. They
  // must be stepped over without ending the walk, and then `good` comes before `bad`.
  Offer(Json::array({5, "GXTC", Json{{"name", 3}}, good, bad}));
  Update();
  EXPECT_EQ(UserFile(ToneClassifierMandarin), fresh) << diagnostics_;
  EXPECT_EQ(LiveVersion(ToneClassifierMandarin), 42);

  // Now the unusable entry comes first and uses up the name, so the valid version 43 behind it is
  // not taken and 42 from the first update stays.
  Offer(Json::array({bad, Served(ToneClassifierMandarin, ModelBytes(ToneClassifierMandarin, 43))}));
  Update();
  EXPECT_EQ(LiveVersion(ToneClassifierMandarin), 42);
}

// Answers that are not the lesson server's: nothing is downloaded and every
// file is loaded from the user folder.
TEST_F(ModelUpdateTest, AnswersWithoutTheProofChangeNothing) {
  CopyMissingModelFiles(pemu::Utf8ToWide(user_), pemu::Utf8ToWide(data_));
  const Json models = Json::array({Served(ToneClassifierMandarin, ModelBytes(ToneClassifierMandarin, 42))});
  const struct {
    const char* what;
    std::function<std::string(int32_t)> answer;
  } cases[] = {
      {"wrong checksum", [&](int32_t key) {
         // The answer needs the checksum derived from the key of this request. One more than that,
         // the bare key, or the right number as text all fail.
         return Json{{"checksum", Checksum(key) + 1}, {"models", models}}.dump();
       }},
      {"checksum of the key alone", [&](int32_t key) {
         return Json{{"checksum", key}, {"models", models}}.dump();
       }},
      {"checksum as text", [&](int32_t key) {
         return Json{{"checksum", std::to_string(Checksum(key))}, {"models", models}}.dump();
       }},
      {"no checksum", [&](int32_t) { return Json{{"models", models}}.dump(); }},
      {"not an object", [&](int32_t key) { return Json::array({Checksum(key), models}).dump(); }},
      {"not JSON", [&](int32_t) { return std::string("{checksum: 1}"); }},
      {"no brace", [&](int32_t) { return std::string("Server Error"); }},
      {"zero byte inside", [&](int32_t key) {
         std::string text = Json{{"checksum", Checksum(key)}, {"models", models}}.dump();
         // The zero byte ends the text before "models", which leaves an opening brace with no
         // closing one.
         text.insert(text.find("\"models\""), std::string(1, '\0'));
         return text;
       }},
  };
  for (const auto& c : cases) {
    server_.answer = c.answer;
    Update();
    EXPECT_TRUE(server_.Downloads().empty()) << c.what;
    // 8 is the installed version of this type, 5 + 3.
    EXPECT_EQ(UserFile(ToneClassifierMandarin), ModelBytes(ToneClassifierMandarin, 8)) << c.what;
    ExpectInstalledVersionsLoaded();
  }
  // Text around the JSON, and after a zero byte that follows it, is ignored.
  server_.answer = [&](int32_t key) {
    // The same models with the right checksum are accepted, which shows that the cases above
    // failed for their proof and not for their offer. The last brace would spoil the JSON if the
    // text were not cut at the zero byte first.
    return "<string xmlns=\"x\">" + Json{{"checksum", Checksum(key)}, {"models", models}}.dump() +
           "</string>" + std::string(1, '\0') + "}";
  };
  Update();
  EXPECT_EQ(LiveVersion(ToneClassifierMandarin), 42) << diagnostics_;
}

TEST_F(ModelUpdateTest, CorruptUserFileIsReplacedFromTheInstalledFiles) {
  CopyMissingModelFiles(pemu::Utf8ToWide(user_), pemu::Utf8ToWide(data_));
  const std::string installed = UserFile(FrameClassifierJapanese);
  // One file is cut to a third and another emptied. The offer is empty too, so the repair can only
  // come from the installed files.
  ScratchFolder::WriteText(user_ + "PMFC.mdl", installed.substr(0, installed.size() / 3));
  ScratchFolder::WriteText(user_ + "GXPC.mdl", "");
  Offer(Json::array());
  Update();
  EXPECT_EQ(UserFile(FrameClassifierJapanese), installed);
  EXPECT_EQ(UserFile(PhonClassifierMandarin),
            ScratchFolder::ReadText(data_ + "GXPC.mdl"));
  ExpectInstalledVersionsLoaded();
  ExpectOnlyModelFiles();
}

TEST_F(ModelUpdateTest, WithoutAUserFolderTheInstalledFilesAreLoaded) {
  Offer(Json::array({Served(ToneClassifierMandarin, ModelBytes(ToneClassifierMandarin, 42))}));
  pemu::DiagCapture quiet;
  // Called directly, since the user folder has to be empty here. The offer stands ready, yet no
  // request may go out and the models load straight from the installed folder.
  UpdateEngineModels(L"", pemu::Utf8ToWide(data_));
  EXPECT_TRUE(server_.Requests().empty());
  ExpectInstalledVersionsLoaded();
  EXPECT_TRUE(ScratchFolder::Names(user_).empty());
}

TEST_F(ModelUpdateTest, OnlyAnHttpsServerIsAsked) {
  Offer(Json::array({Served(ToneClassifierMandarin, ModelBytes(ToneClassifierMandarin, 42))}));
  auto plain = Settings();
  const std::string url = server_.Url("");
  plain["lessonServer"] = "http" + url.substr(5);
  settings_.Write(plain);
  Update();
  auto unconfigured = Settings();
  // Without this setting no request is sent, even though the server address is good again.
  unconfigured.erase("modelUpdateChecksumOffset");
  settings_.Write(unconfigured);
  Update();
  EXPECT_TRUE(server_.Requests().empty());
  ExpectInstalledVersionsLoaded();
}

TEST_F(ModelUpdateTest, UnparsableServerAddressShowsTheBox) {
  auto recorder = std::make_shared<pemu::RecordingNotifier>();
  // The recorder has to be in place before the update, so that the box is caught as text.
  pemu::ScopedNotifier installed(recorder);
  auto broken = Settings();
  // An address without a host. The path is appended directly, which gives the three slashes in the
  // expected message.
  broken["lessonServer"] = "https://";
  broken["supportAddress"] = "help@example.org";
  settings_.Write(broken);
  Update();
  EXPECT_EQ(recorder->texts(),
            std::vector<std::string>{"Error: Cannot parse URL <https:///VardaWeb/VardaAgent.asmx/"
                                     "CheckEngineModels> in KVRecorder::UploadAFileByHTTP() \n"
                                     "Please email this message to help@example.org\n"});
  // The failed request does not stop the loading of the models.
  ExpectInstalledVersionsLoaded();
}

}  // namespace
