// The SCORE body and its statistics block over graded takes filled from
// tables: element order, list lengths, values equal to the getters, the page's
// number formats, escaping, and the same bytes under any process locale.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <tinyxml2.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/lesson/PhonemePositions.h"
#include "app/lesson/ScoreDetailXml.h"
#include "app/lesson/StatisticsXml.h"
#include "platform/base/Text.h"
#include "tests/lesson/FakeGradedTake.h"
#include "tests/support/ScopedLocale.h"
#include "tests/support/ScratchFolder.h"

namespace {

// ---------------------------------------------------------------------------
// Reading a body back

// Runs xmllint once over the bodies, each wrapped in the reply element: its
// complaints, or "" when every text is well-formed.
std::string XmllintComplaints(const std::vector<std::string>& bodies) {
  // Each body goes into a file of its own, reply0.xml, reply1.xml and so on, and all paths go on
  // one command line, so a whole table of cases costs a single xmllint process.
  ScratchFolder folder;
  std::string command = "xmllint --noout";
  for (size_t i = 0; i < bodies.size(); ++i) {
    const std::string path = folder.Path("reply" + std::to_string(i) + ".xml");
    ScratchFolder::WriteText(path, "<FlashGame>" + bodies[i] + "</FlashGame>");
    // The quotes keep a path with blanks together as one shell argument.
    command += " '" + path + "'";
  }
  // popen reads only standard output, while xmllint writes its complaints to standard error;
  // without the redirection they would be missing from the returned text.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "xmllint could not be started";
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // pclose waits for the child and returns a wait status, not an exit code, so WIFEXITED has to be
  // asked before WEXITSTATUS. The loop above has read to the end of the pipe by then, so the child
  // cannot be stuck on a full one.
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Callers compare the result with "", so a failure that printed nothing still has to return
    // some text.
    return output.empty() ? "xmllint failed (is libxml2-utils installed?)" : output;
  }
  // Output is returned even after exit code 0, so a mere warning also fails the comparison with
  // "".
  return output;
}
// The vector type is spelled out to reach the overload above: a bare {body} could also initialise
// a std::string and select this function again.
std::string XmllintComplaints(const std::string& body) {
  return XmllintComplaints(std::vector<std::string>{body});
}

// A body parsed as the page parses it, by tag name.
class Body {
 public:
  // A body is a row of sibling elements, but XML allows one root only, hence the wrapper.
  // Whitespace is preserved because blanks carry meaning here: a list with empty values at its end
  // is text with trailing blanks, which List() must still see.
  explicit Body(const std::string& body)
      : wrapped_("<FlashGame>" + body + "</FlashGame>"), doc_(true, tinyxml2::PRESERVE_WHITESPACE) {
    doc_.Parse(wrapped_.c_str(), wrapped_.size());
  }

  // A parse error stays in the document and shows up only here. All(), Text() and ChildNames() go
  // through Root() without a null test, so they need a body that parsed.
  bool Parsed() const { return !doc_.Error(); }
  const tinyxml2::XMLElement* Root() const { return doc_.RootElement(); }

  // Every element with this name, in document order.
  std::vector<const tinyxml2::XMLElement*> All(const char* tag) const {
    std::vector<const tinyxml2::XMLElement*> found;
    // The search starts with the children of the root, so the wrapper element itself is not found.
    Collect(Root(), tag, found);
    return found;
  }
  // Wants exactly one element of that name. Otherwise it returns a marker such as "<2 elements
  // phoneme>", so a failed comparison shows the count instead of passing for an empty value. An
  // element without text has a null GetText() and gives "".
  std::string Text(const char* tag) const {
    const auto found = All(tag);
    if (found.size() != 1) return "<" + std::to_string(found.size()) + " elements " + tag + ">";
    const char* text = found[0]->GetText();
    return text != nullptr ? text : "";
  }
  // The blank-separated values of a list element.
  std::vector<std::string> List(const char* tag) const {
    const std::string text = Text(tag);
    std::vector<std::string> values;
    // Empty text means no values at all, not one empty value; the final push_back would otherwise
    // add one.
    if (text.empty()) return values;
    size_t from = 0;
    // Splits at every single blank, so neighbouring blanks give empty values: "b Y" followed by
    // two blanks becomes b, Y and two empty strings. A stray separator therefore changes the
    // length of the list.
    for (size_t blank; (blank = text.find(' ', from)) != std::string::npos; from = blank + 1) {
      values.push_back(text.substr(from, blank - from));
    }
    values.push_back(text.substr(from));
    return values;
  }
  // The names of the children of an element (the root when null).
  std::vector<std::string> ChildNames(const tinyxml2::XMLElement* parent = nullptr) const {
    std::vector<std::string> names;
    if (parent == nullptr) parent = Root();
    for (auto* e = parent->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
      names.push_back(e->Name());
    }
    return names;
  }

 private:
  // Depth first, with an element added before its children are searched; that is what gives
  // document order. The search also goes on below a match, so nested elements of the same name are
  // found too.
  static void Collect(const tinyxml2::XMLElement* e, const char* tag,
                      std::vector<const tinyxml2::XMLElement*>& found) {
    for (auto* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
      if (std::string_view(c->Name()) == tag) found.push_back(c);
      Collect(c, tag, found);
    }
  }

  std::string wrapped_;
  tinyxml2::XMLDocument doc_;
};

// Builds an expected list from a getter. std::to_string writes integers in plain decimal, as the
// lists do, but a callback returning a double would give six decimals.
template <typename F>
std::vector<std::string> Strings(int count, F valueOf) {
  std::vector<std::string> values;
  for (int i = 0; i < count; ++i) values.push_back(std::to_string(valueOf(i)));
  return values;
}

std::vector<std::string> Strings(const std::vector<uint32_t>& values) {
  return Strings(static_cast<int>(values.size()), [&](int i) { return values[i]; });
}

// ---------------------------------------------------------------------------
// A graded take with its tutor and display phonemes

struct Graded {
  // The members are open so that a test can overwrite one column after construction, say
  // soundsLike or syllablePitch. Xml() and Statistics() build their text anew from the present
  // values on each call.
  FakeGradedTake student;
  FakeStudent tutor;
  PhonemePositions positions;

  Graded(LanguageType language, const Words& words) {
    FillGradedTake(student, language, words);
    FillTutor(tutor, language, words);
    // Has to follow FillGradedTake, since the positions are worked out from the filled student.
    // They are not worked out again: a test that later changes the student's tables keeps the
    // display phonemes of the original words.
    positions = BuildPhonemePositions(student, false);
    FillDisplayScores(positions, student);
  }
  // The whole body, with the statistics block inside it. Statistics() gives that block alone, and
  // Body can read either.
  std::string Xml() { return BuildScoreDetailXml(student.Take(), tutor, positions); }
  std::string Statistics() { return BuildStatisticsXml(student.Take(), tutor, positions); }
};

// 11 engine phonemes in 4 syllables, but only 9 display phonemes, as bAI and kEI each shrink from
// three to two. Lists that run over the wrong kind of phoneme thus get a different length.
const Words kEnglish = {{"DIs"}, {"bAI", "kEI"}, {"tu"}};      // AI and EI become Y and e
// The '<' among the display phonemes makes the Mandarin case check that the phoneme list and the
// Name attributes are escaped.
const Words kMandarin = {{"xiau"}, {"guan", "jUan"}, {"ma"}};  // Uan becomes '<'
const Words kJapanese = {{"ka", "sa"}, {"to"}};

// One language of the parameterised tests. words points at one of the tables above, which live as
// long as the program, and tLang is the number expected in t_lang.
struct LanguageCase {
  const char* name;
  LanguageType language;
  const Words* words;
  int tLang;
};
// Found by gtest through the namespace of LanguageCase; without it a failure would print the raw
// bytes of the struct, pointers included.
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

class ScoreDetailLanguageTest : public testing::TestWithParam<LanguageCase> {};

// Compares the names of the direct children of the root, so a missing, an extra or a swapped
// element fails alike. Statistics is nested deeper and is not in the list under its own name.
TEST_P(ScoreDetailLanguageTest, ElementsComeInTheirOrder) {
  Graded g(GetParam().language, *GetParam().words);
  const std::string xml = g.Xml();
  EXPECT_EQ(XmllintComplaints(xml), "");
  const Body body(xml);
  ASSERT_TRUE(body.Parsed()) << xml;
  const std::vector<std::string> expected = {"t_lang",
                                             "sentence_text",
                                             "number_of_syllable",
                                             "number_of_phoneme",
                                             "total_score",
                                             "pronunciation_score",
                                             "pitch_score",
                                             "timing_score",
                                             "intensity_score",
                                             "phoneme",
                                             "sounds_like_phoneme",
                                             "syl_pitch_tips",
                                             "syl_timing_tips",
                                             "syl_intensity_tips",
                                             "syl_timing_pause_tips",
                                             "phon_pronun_prob",
                                             "number_of_words",
                                             "word_start_position",
                                             "syllables_start_position",
                                             "pronun_score_of_phoneme",
                                             "pitch_score_of_syllable",
                                             "timing_score_of_syllable",
                                             "intensity_score_of_word",
                                             "intensity_score_of_syllable",
                                             "word_scores",
                                             "char_count_per_phoneme",
                                             "syllables_stress",
                                             "s_audio_head_offset",
                                             "s_audio_tail_offset",
                                             "t_number_of_samples",
                                             "s_number_of_samples",
                                             "t_phoneme_position",
                                             "s_phoneme_position",
                                             "t_wave_y",
                                             "s_wave_y",
                                             "t_pitch_contour",
                                             "s_pitch_contour",
                                             "t_volume_contour",
                                             "s_volume_contour",
                                             "t_timing_percent",
                                             "t_volume_percent",
                                             "s_timing_percent",
                                             "s_volume_percent",
                                             "ClientData"};
  EXPECT_EQ(body.ChildNames(), expected);
  // The body is a single line without blanks between tags. The second check also catches an
  // element whose whole text is one blank, such as a list of two empty values.
  EXPECT_EQ(xml.find('\n'), std::string::npos);
  EXPECT_EQ(xml.find("> <"), std::string::npos);
  EXPECT_EQ(body.Text("t_lang"), std::to_string(GetParam().tLang));
}

TEST_P(ScoreDetailLanguageTest, ListsHaveTheirCountsAndTheGettersValues) {
  Graded g(GetParam().language, *GetParam().words);
  // The expected values come from the same student the body was built from, so this test checks
  // how values are written and in what order, not whether a grade is right.
  FakeGradedTake& s = g.student;
  const Body body(g.Xml());
  ASSERT_TRUE(body.Parsed());
  const int syllables = s.GetNumOfSyllables(), words = s.GetNumOfWords();
  const int display = static_cast<int>(g.positions.displayPhonemes.size());
  // Japanese writes the sounds-like, probability and position lists per engine phoneme; English
  // and Mandarin write them per display phoneme.
  const bool japanese = GetParam().language == Japanese;

  EXPECT_EQ(body.Text("number_of_syllable"), std::to_string(syllables));
  EXPECT_EQ(body.Text("number_of_phoneme"), std::to_string(display));
  EXPECT_EQ(body.Text("number_of_words"), std::to_string(words));
  EXPECT_EQ(body.Text("phoneme"), pemu::WideToUtf8(g.positions.displayPhonemes));
  EXPECT_EQ(body.Text("total_score"), "81");
  EXPECT_EQ(body.Text("intensity_score"), "85");
  // For kEnglish this means 9 entries, not 11.
  EXPECT_EQ(body.List("sounds_like_phoneme").size(), japanese ? s.phonemes.size() : display);
  EXPECT_EQ(body.List("phon_pronun_prob").size(), japanese ? s.phonemes.size() : display);

  // The tips of the syllables are joined without a blank between them, which is why they are read
  // with Text() and not with List().
  std::string pitchTips, timingTips, intensityTips;
  for (int i = 0; i < syllables; ++i) {
    pitchTips += s.GetSyllablePitchAdvice(i);
    timingTips += s.GetSyllableTimingAdvice(i);
    intensityTips += s.GetSyllableIntensityAdvice(i);
  }
  EXPECT_EQ(body.Text("syl_pitch_tips"), pitchTips);
  EXPECT_EQ(body.Text("syl_timing_tips"), timingTips);
  EXPECT_EQ(body.Text("syl_intensity_tips"), intensityTips);
  EXPECT_EQ(body.List("syl_timing_pause_tips"),
            Strings(syllables, [&](int i) { return s.GetSyllableUnnecessaryPause(i) ? 1 : 0; }));
  EXPECT_EQ(body.List("word_start_position"), Strings(g.positions.wordStarts));
  EXPECT_EQ(body.List("syllables_start_position"), Strings(g.positions.syllableStarts));
  EXPECT_EQ(body.List("pronun_score_of_phoneme"), Strings(g.positions.displayScores));
  EXPECT_EQ(body.List("pitch_score_of_syllable"),
            Strings(syllables, [&](int i) { return s.GetSyllablePitchScore(i); }));
  EXPECT_EQ(body.List("timing_score_of_syllable"),
            Strings(syllables, [&](int i) { return s.GetSyllableTimingScore(i); }));
  EXPECT_EQ(body.List("intensity_score_of_syllable"),
            Strings(syllables, [&](int i) { return s.GetSyllableIntensityScore(i); }));
  EXPECT_EQ(body.List("intensity_score_of_word"),
            Strings(words, [&](int i) { return s.GetWordIntensityScore(i); }));
  EXPECT_EQ(body.List("word_scores"), Strings(words, [&](int i) { return s.GetWordScore(i); }));
  // A display phoneme is one character even where it stands for several engine phonemes, as Y does
  // for AI, so every count is 1.
  EXPECT_EQ(body.List("char_count_per_phoneme"), std::vector<std::string>(display, "1"));
  EXPECT_EQ(body.List("syllables_stress"),
            Strings(syllables, [&](int i) { return s.GetSyllableToneOrStress(i); }));

  EXPECT_EQ(body.Text("s_audio_head_offset"), "1000");
  EXPECT_EQ(body.Text("s_audio_tail_offset"), "1000");
  // The student's take has 2000 samples per engine phoneme and the tutor's 1500, so kEnglish with
  // its 11 gives 22000 and 16500. The different lengths reveal a mix-up of the two sides.
  EXPECT_EQ(body.Text("s_number_of_samples"), std::to_string(2000 * s.phonemes.size()));
  EXPECT_EQ(body.Text("t_number_of_samples"), std::to_string(1500 * s.phonemes.size()));
  // Each phoneme contributes two positions: 18 for the 9 display phonemes of kEnglish.
  const size_t pairs = 2 * (japanese ? s.phonemes.size() : display);
  EXPECT_EQ(body.List("t_phoneme_position").size(), pairs);
  EXPECT_EQ(body.List("s_phoneme_position").size(), pairs);
  // The last position equals t_number_of_samples, so merging engine phonemes into display phonemes
  // must not cut off the end of the take.
  EXPECT_EQ(body.List("t_phoneme_position").back(), std::to_string(1500 * s.phonemes.size()));
  // The waves have 100 points and the contours 128, whatever the length of the take.
  EXPECT_EQ(body.List("t_wave_y"), Strings(100, [&](int k) { return g.tutor.GetWaveY(k); }));
  EXPECT_EQ(body.List("s_wave_y"), Strings(100, [&](int k) { return s.GetWaveY(k); }));
  EXPECT_EQ(body.List("t_pitch_contour"),
            Strings(128, [&](int k) { return g.tutor.GetPitchContour(k); }));
  EXPECT_EQ(body.List("s_pitch_contour"),
            Strings(128, [&](int k) { return s.GetPitchContour(k); }));
  EXPECT_EQ(body.List("t_volume_contour"),
            Strings(128, [&](int k) { return g.tutor.GetIntensityContour(k); }));
  EXPECT_EQ(body.List("s_volume_contour"),
            Strings(128, [&](int k) { return s.GetIntensityContour(k); }));
  // Only the lengths are checked here; ScoreDetailPercents covers the values.
  for (const char* percents :
       {"t_timing_percent", "t_volume_percent", "s_timing_percent", "s_volume_percent"}) {
    EXPECT_EQ(body.List(percents).size(), static_cast<size_t>(syllables)) << percents;
  }
}

TEST_P(ScoreDetailLanguageTest, PhonemeStatisticsFollowTheDisplayPhonemes) {
  Graded g(GetParam().language, *GetParam().words);
  const Body body(g.Xml());
  ASSERT_TRUE(body.Parsed());
  const auto phonemes = body.All("Phoneme");
  const bool japanese = GetParam().language == Japanese;
  const std::wstring& display = g.positions.displayPhonemes;
  // An assertion that stops the test, because the loop below uses the index of one list in the
  // other.
  ASSERT_EQ(phonemes.size(), japanese ? g.student.phonemes.size() : display.size());
  for (size_t d = 0; d < phonemes.size(); ++d) {
    const std::string name =
        japanese ? std::string(1, g.student.phonemes[d]) : pemu::WideToUtf8(display.substr(d, 1));
    EXPECT_STREQ(phonemes[d]->Attribute("Name"), name.c_str());
    // Elements are not merged by name: the two a of "ka sa" give two Phoneme elements, each with a
    // Total of 1.
    EXPECT_STREQ(phonemes[d]->Attribute("Total"), "1");
  }
}

// The last argument names each test after its language; gtest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Languages, ScoreDetailLanguageTest,
                         testing::Values(LanguageCase{"English", English, &kEnglish, 1234},
                                         LanguageCase{"Mandarin", Mandarin, &kMandarin, 1235},
                                         LanguageCase{"Japanese", Japanese, &kJapanese, 1236}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Sentence text

TEST(ScoreDetailSentence, EnglishIsUpperCasedAndEverySpecialCharacterEscaped) {
  Graded g(English, {{"sI"}, {"SIp"}, {"m{n"}});
  // Replaces the written words only; the phonemes still come from the table above. The first word
  // holds all five characters that XML reserves.
  g.student.words = {L"<Sea&Co's\">", L"ship", L"man"};
  const std::string xml = g.Xml();
  // Upper-casing has to come before escaping, or the entity names would be upper-cased too and XML
  // knows no entity LT or AMP. The two quote characters are written as numeric references, the
  // other three by name.
  EXPECT_NE(xml.find("<sentence_text>&lt;SEA&amp;CO&#39;S&#34;&gt; SHIP MAN</sentence_text>"),
            std::string::npos);
  EXPECT_EQ(XmllintComplaints(xml), "");
  EXPECT_EQ(Body(xml).Text("sentence_text"), "<SEA&CO'S\"> SHIP MAN");
}

TEST(ScoreDetailSentence, OtherLanguagesKeepTheirCaseAndUtf8) {
  Graded g(Mandarin, {{"ni"}, {"hau"}});
  // The capital N must survive and the lower-case h must stay so, unlike in English. The two
  // characters outside ASCII take three and two bytes in UTF-8.
  g.student.words = {L"Ni\u4f60", L"h\u00e4o"};
  EXPECT_EQ(Body(g.Xml()).Text("sentence_text"), "Ni\xe4\xbd\xa0 h\xc3\xa4o");
}

// ---------------------------------------------------------------------------
// Sounds-like symbols and their probabilities

TEST(ScoreDetailSoundsLike, ConvertedLikeTheDisplayPhonemesWithRunsWrittenOnce) {
  struct Case {
    const char* name;
    LanguageType language;
    Words words;
    std::string soundsLike;
    std::vector<std::string> expected;
  };
  // Each display phoneme gathers the codes heard for its own engine phonemes. In "b@@" both parts
  // of AI were heard as @, and the run is written once; "xuuu" shrinks to x and u in the same way.
  // ShortAnalysis has codes for three of the five engine phonemes, so t and u get empty values and
  // the list keeps its length. Japanese merges nothing: "kaa" stays three values.
  const Case cases[] = {
      {"Same", English, {{"bAI"}}, "bAI", {"b", "Y"}},
      {"EqualNeighbours", English, {{"bAI"}}, "b@@", {"b", "@"}},
      {"OtherDiphthong", English, {{"bAI"}, {"tu"}}, "bEItu", {"b", "e", "t", "u"}},
      {"MandarinFinal", Mandarin, {{"xiau"}}, "xiaM", {"x", "T"}},
      {"MandarinRun", Mandarin, {{"xiau"}}, "xuuu", {"x", "u"}},
      {"EscapedCode", Mandarin, {{"guan"}}, "gUan", {"g", "<"}},
      {"ShortAnalysis", English, {{"bAI"}, {"tu"}}, "bAI", {"b", "Y", "", ""}},
      {"Japanese", Japanese, {{"ka"}, {"a"}}, "kaa", {"k", "a", "a"}},
  };
  std::vector<std::string> bodies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graded g(c.language, c.words);
    // Only the heard codes change; the display phonemes still follow c.words, and they decide how
    // the codes are grouped.
    g.student.soundsLike = c.soundsLike;
    bodies.push_back(g.Xml());
    EXPECT_EQ(Body(bodies.back()).List("sounds_like_phoneme"), c.expected);
  }
  // All bodies are checked together, after the loop, to start xmllint only once.
  EXPECT_EQ(XmllintComplaints(bodies), "");
}

TEST(ScoreDetailSoundsLike, ProbabilitiesThatAreNotNormalNumbersAreMinusOne) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The smallest subnormal is greater than zero, so a plain test for p > 0 would let it through,
  // as it would infinity.
  const double subnormal = std::numeric_limits<double>::denorm_min();
  Graded japanese(Japanese, {{"ka", "sa", "to"}});
  // The first four are not normal numbers, zero included, and become -1.00. 0.125 lies exactly
  // between two results and is written as 0.12, while 0.876 rounds up to 0.88.
  japanese.student.soundsLikeProb = {0.0, subnormal, inf, nan, 0.125, 0.876};
  EXPECT_EQ(Body(japanese.Xml()).List("phon_pronun_prob"),
            (std::vector<std::string>{"-1.00", "-1.00", "-1.00", "-1.00", "0.12", "0.88"}));

  // English and Mandarin: the mean over the engine phonemes of each display
  // phoneme.
  Graded english(English, {{"bAI"}, {"kEI"}});
  // The display phonemes are b, Y, k and e. Y covers A and I, so its value is (0.2 + 0.4) / 2 =
  // 0.30; k and e have a mean of 0, which is not a normal number and gives -1.00.
  english.student.soundsLikeProb = {0.5, 0.2, 0.4, 0.0, 0.0, 0.0};
  EXPECT_EQ(Body(english.Xml()).List("phon_pronun_prob"),
            (std::vector<std::string>{"0.50", "0.30", "-1.00", "-1.00"}));
}

// ---------------------------------------------------------------------------
// Percents

TEST(ScoreDetailPercents, RelativeToTheLongestAndLoudestSyllable) {
  struct Case {
    const char* name;
    std::vector<int> durations;
    std::vector<double> intensities;
    std::vector<std::string> timing, volume;
  };
  // Plain: 3001 of 4000 is 75.025 and gives 75, and 333 of 1000 gives 33. AllZero has no largest
  // value to divide by and must give zeros. LongTake: 30 000 000 times 100 is 3 000 000 000,
  // beyond a signed 32-bit integer, so the percentage cannot be worked out in int.
  const Case cases[] = {
      {"Plain", {2000, 4000, 3001}, {1000, 333, 0.5}, {"50", "100", "75"}, {"100", "33", "0"}},
      {"AllZero", {0, 0, 0}, {0, 0, 0}, {"0", "0", "0"}, {"0", "0", "0"}},
      {"LongTake",
       {3'000'000, 30'000'000, 1},
       {1e12, 5e11, 1e-3},
       {"10", "100", "0"},
       {"100", "50", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graded g(English, {{"bA", "kI", "tu"}});
    // Both sides get the same numbers, so one expected column serves the tutor's and the student's
    // list.
    g.tutor.syllableDuration = c.durations;
    g.tutor.syllableIntensity = c.intensities;
    g.student.syllableDuration = c.durations;
    g.student.syllableIntensity = c.intensities;
    const Body body(g.Xml());
    EXPECT_EQ(body.List("t_timing_percent"), c.timing);
    EXPECT_EQ(body.List("s_timing_percent"), c.timing);
    EXPECT_EQ(body.List("t_volume_percent"), c.volume);
    EXPECT_EQ(body.List("s_volume_percent"), c.volume);
  }
}

TEST(ScoreDetailPercents, TutorAndStudentListsRunOverTheirOwnSyllables) {
  Graded g(English, {{"bA", "kI", "tu"}});
  // Refills only the tutor, now with two syllables against the student's three. Neither list may
  // borrow the count of the other side.
  FillTutor(g.tutor, English, {{"bA", "kI"}});
  const Body body(g.Xml());
  EXPECT_EQ(body.List("t_timing_percent").size(), 2u);
  EXPECT_EQ(body.List("s_volume_percent").size(), 3u);
}

// ---------------------------------------------------------------------------
// Statistics

std::string AttributeOf(const Body& body, const char* tag, const char* name) {
  const auto found = body.All(tag);
  if (found.size() != 1) return "<" + std::to_string(found.size()) + " " + tag + ">";
  const char* value = found[0]->Attribute(name);
  return value != nullptr ? value : "<none>";
}

TEST(Statistics, BlocksComeInTheirOrder) {
  Graded english(English, kEnglish);
  const Body body(english.Xml());
  const auto statistics = body.All("Statistics");
  ASSERT_EQ(statistics.size(), 1u);
  EXPECT_EQ(body.ChildNames(statistics[0]),
            (std::vector<std::string>{"Pronunciation", "Timing", "Pitch", "Intensity"}));
  EXPECT_EQ(body.ChildNames(body.All("Timing")[0]),
            (std::vector<std::string>{"SpeechRate", "UnnecessaryPause"}));
  EXPECT_EQ(
      body.ChildNames(body.All("Pitch")[0]),
      (std::vector<std::string>{"EndingPitch", "SentenseStress", "WordStress", "PitchContrast"}));
  EXPECT_EQ(AttributeOf(body, "Pronunciation", "PS"), "QEP4");
  // 11 phonemes of 2000 samples: 997 ms; a needless pause before syllable 1.
  EXPECT_EQ(AttributeOf(body, "SpeechRate", "nNumSyllables"), "4");
  // 22000 samples at 22050 per second last 997.73 ms; the fraction is dropped, not rounded.
  EXPECT_EQ(AttributeOf(body, "SpeechRate", "MSec"), "997");
  EXPECT_EQ(AttributeOf(body, "UnnecessaryPause", "Count"), "1");
  EXPECT_EQ(AttributeOf(body, "EndingPitch", "Score"), "53");

  Graded mandarin(Mandarin, kMandarin);
  const Body mandarinBody(mandarin.Xml());
  EXPECT_EQ(AttributeOf(mandarinBody, "Pronunciation", "PS"), "QCP");
  // In Mandarin five Tone elements take the place of EndingPitch, SentenseStress and WordStress;
  // PitchContrast stays last.
  EXPECT_EQ(mandarinBody.ChildNames(mandarinBody.All("Pitch")[0]),
            (std::vector<std::string>{"Tone", "Tone", "Tone", "Tone", "Tone", "PitchContrast"}));
  Graded japanese(Japanese, kJapanese);
  EXPECT_EQ(AttributeOf(Body(japanese.Xml()), "Pronunciation", "PS"), "QJP");
}

TEST(Statistics, DisplayPhonemesAreWrongBelowSixty) {
  Graded g(English, {{"bAI"}, {"tu"}});
  // Overwrites the scores of b, Y, t and u with values on both sides of the limit: 60 still counts
  // as right and 59 as wrong. The score list and the Err attributes both have to follow these
  // display scores.
  g.positions.displayScores = {60, 59, 100, 0};
  const Body body(g.Xml());
  EXPECT_EQ(body.List("pronun_score_of_phoneme"),
            (std::vector<std::string>{"60", "59", "100", "0"}));
  const auto phonemes = body.All("Phoneme");
  ASSERT_EQ(phonemes.size(), 4u);  // one fewer than the 5 engine phonemes
  EXPECT_STREQ(phonemes[1]->Attribute("Name"), "Y");
  std::vector<std::string> errors;
  for (const auto* p : phonemes) errors.push_back(p->Attribute("Err"));
  EXPECT_EQ(errors, (std::vector<std::string>{"0", "1", "0", "1"}));
}

TEST(Statistics, OtherLanguagesCountAPhonemeWrongOnlyWhenItSoundsLikeAnother) {
  Graded g(Japanese, {{"ka", "sa", "to"}});
  // An error needs both a score below 60 and a different symbol. The s at index 2 has 59 and the t
  // at index 4 has 0, yet both sound like themselves and count as right.
  g.student.m_nPhonemePronunScoreArry = {60, 59, 59, 100, 0, 0};
  g.student.soundsLike = "kasato";
  g.student.soundsLike[1] = 'e';  // wrong and low: an error
  g.student.soundsLike[3] = 'e';  // wrong but passing
  g.student.soundsLike[5] = 'e';  // wrong and low
  const Body body(g.Statistics());
  std::vector<std::string> names, errors;
  for (const auto* p : body.All("Phoneme")) {
    names.push_back(p->Attribute("Name"));
    errors.push_back(p->Attribute("Err"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"k", "a", "s", "a", "t", "o"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"0", "1", "0", "0", "0", "1"}));
}

TEST(Statistics, MandarinHasFiveToneClassesEvenWhenAbsent) {
  Graded g(Mandarin, {{"ma", "ma", "ma"}});
  // Tone 3 occurs twice with scores 59 and 60, which makes one error of two, again with 60 as the
  // passing score. Tone 1 occurs once with 10, so one of one. Tones 0, 2 and 4 are written all the
  // same, as 0 of 0.
  g.student.syllableToneOrStress = {3, 3, 1};
  g.student.m_nSyllablePitchScoreArry = {59, 60, 10};
  const Body body(g.Statistics());
  std::vector<std::string> tones;
  for (const auto* t : body.All("Tone")) {
    tones.push_back(std::string(t->Attribute("Type")) + ":" + t->Attribute("Err") + "/" +
                    t->Attribute("Total"));
  }
  EXPECT_EQ(tones, (std::vector<std::string>{"0:0/0", "1:1/1", "2:0/0", "3:1/2", "4:0/0"}));
  EXPECT_TRUE(body.All("EndingPitch").empty());
}

TEST(Statistics, SentenceStressNeedsMoreThanOnePointTwoTimesTheAverage) {
  struct Case {
    const char* name;
    int tutorWordPitch, studentWordPitch;
    int syllablePitch;  // every syllable of both
    int err;
  };
  // A word is stressed when its pitch exceeds 1.2 times the average syllable pitch of its own
  // side, and a word counts as an error when tutor and student disagree. With an average of 100,
  // 120 is not stressed and 121 is. With 150 the limit is 180: the tutor's 180 must stay
  // unstressed although 1.2 has no exact binary form, and the student's 181 makes the one error.
  const Case cases[] = {
      {"BothExactlyOnePointTwo", 120, 120, 100, 0},
      {"StudentJustAbove", 120, 121, 100, 1},
      {"BothAbove", 121, 130, 100, 0},
      {"TutorAboveOnly", 121, 100, 100, 1},
      {"ExactlyOnePointTwoOfOneFifty", 180, 181, 150, 1},
      {"UnvoicedAverageStressesNothing", 500, 100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graded g(English, {{"bA"}, {"kI"}});
    g.tutor.syllablePitch.assign(2, c.syllablePitch);
    g.student.syllablePitch.assign(2, c.syllablePitch);
    // The second word lies exactly at the average on both sides, so it is never stressed and only
    // the first word can add an error.
    g.tutor.wordPitch = {c.tutorWordPitch, c.syllablePitch};
    g.student.wordPitch = {c.studentWordPitch, c.syllablePitch};
    const Body body(g.Statistics());
    EXPECT_EQ(AttributeOf(body, "SentenseStress", "Err"), std::to_string(c.err));
    EXPECT_EQ(AttributeOf(body, "SentenseStress", "Total"), "2");
  }
}

TEST(Statistics, WordStressAgainstATutorWithoutMarksCountsNoErrors) {
  struct Case {
    const char* name;
    std::vector<int> tutorMarks, studentMarks;
    int err;
  };
  // A tutor whose marks are all 0 is not compared at all: the student's 1 and 2 cost nothing. One
  // mark is enough to compare every syllable, so in LiveTutor the last one, 0 against 2, is an
  // error. Total stays at the three syllables in each case.
  const Case cases[] = {
      {"StoredTutor", {0, 0, 0}, {1, 0, 2}, 0},
      {"LiveTutor", {1, 0, 0}, {1, 0, 2}, 1},
      {"AllDiffer", {1, 2, 1}, {0, 0, 0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graded g(English, {{"bA", "kI", "tu"}});
    g.tutor.syllableToneOrStress = c.tutorMarks;
    g.student.syllableToneOrStress = c.studentMarks;
    const Body body(g.Statistics());
    EXPECT_EQ(AttributeOf(body, "WordStress", "Err"), std::to_string(c.err));
    EXPECT_EQ(AttributeOf(body, "WordStress", "Total"), "3");
  }
}

TEST(Statistics, AStudentWithoutSyllablesHasNoEndingPitch) {
  Graded g(English, {{"bA"}, {"kI"}});
  // Empties only the student's tables; the tutor keeps its two syllables and words. There is then
  // no last syllable to take an ending pitch from, which is written as -1, and both stress counts
  // have nothing to compare.
  g.student.syllableStart.clear();
  g.student.wordStart.clear();
  g.student.syllablePitch.clear();
  g.student.syllableToneOrStress.clear();
  const std::string xml = g.Statistics();
  const Body body(xml);
  ASSERT_TRUE(body.Parsed());
  EXPECT_EQ(AttributeOf(body, "EndingPitch", "Score"), "-1");
  EXPECT_EQ(AttributeOf(body, "SpeechRate", "nNumSyllables"), "0");
  EXPECT_EQ(AttributeOf(body, "SentenseStress", "Err"), "0");
  EXPECT_EQ(AttributeOf(body, "WordStress", "Err"), "0");
}

TEST(Statistics, SpeechRateOfALongTakeDoesNotOverflow) {
  // 100 s of speech: 2 205 000 samples, past 32 bits once in milliseconds.
  Graded g(English, {{"bA"}});
  // Two phonemes of 50 s each. 2 205 000 times 1000 is 2 205 000 000, above the signed 32-bit
  // limit of 2 147 483 647; divided by 22050 it gives the 100000 ms.
  g.student.phonemeStart = {0, 1'102'500};
  g.student.phonemeEnd = {1'102'500, 2'205'000};
  EXPECT_EQ(AttributeOf(Body(g.Statistics()), "SpeechRate", "MSec"), "100000");
}

// The contour whose 12 largest values (58) are twice its mean (29).
std::vector<int> TwiceTheMean() {
  // 12 times 58 plus 116 times 26 is 3712, and divided by 128 that is 29. The peaks stand ten
  // points apart, so they have to be picked by value and not as one stretch of the contour.
  std::vector<int> contour(128, 26);
  for (int k = 0; k < 12; ++k) contour[k * 10] = 58;
  return contour;
}

TEST(Statistics, ContrastRatiosOfTheContours) {
  struct Case {
    const char* name;
    std::vector<int> contour;
    float contrast;
    const char* pitchRatio;
    const char* intensityRatio;
  };
  std::vector<int> negative(128, -10);
  // The twelve values of -1 are the largest ones here, and the mean is far below them.
  for (int k = 0; k < 12; ++k) negative[k] = -1;
  // The contrast is 1 minus the mean divided by the mean of the 12 largest values: 1 - 29 / 58 =
  // 0.5 for TopTwiceTheMean. The pitch ratio is the contrast to the power 1.5 (0.353553), the
  // intensity ratio to the power 0.3 (0.812252). AllZero would divide 0 by 0 and is set to 1.
  // Negative gives 1 - 9.15625 = -8.15625, which has no real fractional power, so both ratios are
  // written as 0.
  const Case cases[] = {
      {"Flat", std::vector<int>(128, 77), 0.0f, "0.000000", "0.000000"},
      {"AllZero", std::vector<int>(128, 0), 1.0f, "1.000000", "1.000000"},
      {"TopTwiceTheMean", TwiceTheMean(), 0.5f, "0.353553", "0.812252"},
      {"Negative", negative, 1.0f - (12 * -1.0f + 116 * -10.0f) / 128 / -1.0f, "0.000000",
       "0.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<int, 128> points;
    std::copy(c.contour.begin(), c.contour.end(), points.begin());
    EXPECT_FLOAT_EQ(ContourContrast(points), c.contrast);
    Graded g(English, {{"bA"}});
    // The same contour goes into both, so any difference between the two ratios comes from their
    // formulas.
    g.student.pitchContour = c.contour;
    g.student.intensityContour = c.contour;
    const Body body(g.Statistics());
    EXPECT_EQ(AttributeOf(body, "PitchContrast", "Ratio"), c.pitchRatio);
    EXPECT_EQ(AttributeOf(body, "IntensityContrast", "Ratio"), c.intensityRatio);
  }
}

// ---------------------------------------------------------------------------
// Locale independence

TEST(ScoreDetailLocale, SameBytesUnderGermanAndTurkish) {
  Graded g(English, kEnglish);
  g.student.words = {L"this", L"bike", L"is"};  // a Turkish upper case dots the I
  g.student.intensityContour = TwiceTheMean();
  // Built before any locale is set. The two assertions below make sure that the text really holds
  // what a locale could change: an upper-cased i, and a decimal point that German would write as a
  // comma.
  const std::string expected = g.Xml();
  ASSERT_NE(expected.find("THIS BIKE IS"), std::string::npos);
  ASSERT_NE(expected.find("Ratio='0.812252'"), std::string::npos);
  for (const char* name : {"de_DE.UTF-8", "tr_TR.UTF-8"}) {
    ScopedLocale locale(name);
    // Stops the test when the locale is not installed; the comparison would otherwise run under
    // the old locale and prove nothing.
    ASSERT_TRUE(locale.ok()) << name << ": " << ScopedLocale::kHowToInstall;
    EXPECT_EQ(g.Xml(), expected) << name;
  }
}

// ---------------------------------------------------------------------------
// Whole-recording envelope

TEST(WaveFullY, MeanAbsoluteValueOfEachHundredth) {
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    std::string first3, last;
  };
  std::vector<int16_t> ramp(250);
  // The signs alternate, so the sample at i has the absolute value i, and a mean without absolute
  // values would come out near zero. The index is cast to int before it is negated because size_t
  // is unsigned.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i % 2 ? -int(i) : i);
  // A segment is the sample count divided by 100, without the rest. 99 samples give segments of
  // length 0, which must yield zeros and not a division by zero. In the ramp the first means are
  // 0.5, 2.5 and 4.5, cut to 0, 2 and 4, and the last is (198 + 199) / 2, cut to 198. In Loudest
  // the absolute value 32768 no longer fits into int16_t.
  const Case cases[] = {
      {"FewerThanHundred", std::vector<int16_t>(99, 1000), "0 0 0", "0"},
      {"Empty", {}, "0 0 0", "0"},
      {"RestUnused", ramp, "0 2 4", "198"},  // segments of 2; samples 200 to 249 unused
      {"Loudest", std::vector<int16_t>(300, -32768), "32768 32768 32768", "32768"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = BuildWaveFullY(c.samples);
    // BuildWaveFullY returns the bare list, so it gets an element of its own for List() to find.
    std::vector<std::string> values = Body("<v>" + text + "</v>").List("v");
    ASSERT_EQ(values.size(), 100u);
    EXPECT_EQ(values[0] + " " + values[1] + " " + values[2], c.first3);
    EXPECT_EQ(values[99], c.last);
  }
}

TEST(WaveFullY, LongTakeDoesNotOverflow) {
  // Segments of 70 000 loudest samples sum past 32 bits.
  const std::vector<int16_t> samples(7'000'000, -32768);
  const std::string text = BuildWaveFullY(samples);
  EXPECT_EQ(Body("<v>" + text + "</v>").List("v"), std::vector<std::string>(100, "32768"));
}

}  // namespace
