/*
 * Loads pronunciation dictionaries from text files and answers lookups and sentence parsing from
 * them. Load reads a file into a new Content through ReadContent, ReadWord and ReadAPronunEntry,
 * then swaps it in under the mutex. A published Content is never changed: each query takes the
 * current one with Snapshot and works on it without the lock, mostly through a SentenceReader. A
 * reload therefore does not disturb queries under way or words already handed out. GetDictionary
 * holds one dictionary per language, and LoadDictionaries fills them.
 */
#include "engine/lexicon/SonexDictionary.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "engine/lexicon/NumberWords.h"
#include "engine/lexicon/PhonemeSet.h"
#include "engine/lexicon/SentenceReader.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"

namespace {

using Content = SonexDictionary::Content;

// Phoneme codes of the dictionary files.

// What each byte of a file's pronunciation stands for; a byte without an entry
// stands for itself, an empty entry is dropped.
struct CodeTable {
  // The pointers are not owned; the tables below use string literals, which live as long as the
  // program.
  std::array<const char*, 256> expansion{};
};

CodeTable MakeCodeTable(std::initializer_list<std::pair<char, const char*>> codes) {
  CodeTable table;
  // The cast matters where char is signed: a byte above 127 would otherwise give a negative index.
  for (const auto& [code, phonemes] : codes) table.expansion[static_cast<unsigned char>(code)] = phonemes;
  return table;
}

const CodeTable& CodesOfKind(int kind) {
  // The same byte can differ by language, so a code string means nothing without its kind: 'W'
  // becomes "AU" here but "au" in the Mandarin table.
  static const CodeTable english = MakeCodeTable(
      {{'R', "3"}, {'W', "AU"}, {'Y', "AI"}, {'e', "EI"}, {'o', "@U"}, {'y', "OI"}});
  static const CodeTable mandarin = MakeCodeTable({
      {'<', "Uan"}, {'>', "un"},  {'A', "an"},  {'B', "in"},  {'D', "iM"},  {'F', "UE"},
      {'G', "ia"},  {'H', "uaM"}, {'T', "iaM"}, {'{', "uan"}, {'I', "oM"},  {'J', "un"},
      {'K', "uai"}, {'L', "ua"},  {'M', "@M"},  {'N', "@n"},  {'O', "ou"},  {'P', "aM"},
      {'Q', "iE"},  {'}', "u@i"}, {'W', "au"},  {'X', "ioM"}, {'Y', "iai"}, {'[', "uo"},
      {']', "io"},  {'e', "Ei"},  {'v', "iEn"}, {'w', "iau"}, {'y', "ai"},  {'#', ""},
  });
  static const CodeTable japanese = MakeCodeTable({{'M', "n"}, {'N', "n"}});
  static const CodeTable none;
  switch (kind) {
    case SonexDictionary::kKindEnglish: return english;
    case SonexDictionary::kKindMandarin: return mandarin;
    case SonexDictionary::kKindJapanese: return japanese;
  }
  return none;
}

const CPhonemeSet* PhonemeSetOfKind(int kind) {
  switch (kind) {
    case SonexDictionary::kKindEnglish: return GetPhonemeSet(English);
    case SonexDictionary::kKindMandarin: return GetPhonemeSet(Mandarin);
    case SonexDictionary::kKindJapanese: return GetPhonemeSet(Japanese);
  }
  // ReadAPronunEntry relies on this null to refuse entries of an unknown kind.
  return nullptr;
}

int KindOfTag(std::string_view tag) {
  if (tag == "EN_QEP5") return SonexDictionary::kKindEnglish;
  if (tag == "TW_QCP") return SonexDictionary::kKindMandarin;
  if (tag == "JP_QJP") return SonexDictionary::kKindJapanese;
  return SonexDictionary::kKindNone;
}

// Expands a pronunciation syllable by syllable and moves each syllable start
// to where its syllable begins in the expansion. The starts must be valid for
// the code string.
std::string ExpandCodes(int kind, std::string_view code, std::vector<int>& starts) {
  // English "helo" with starts 0 and 2 becomes "hEIl@U" with starts 0 and 3: 'e' has grown to two
  // phonemes before the second syllable begins.
  const CodeTable& codes = CodesOfKind(kind);
  std::string phonemes;
  phonemes.reserve(2 * code.size());
  size_t syllable = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    // One cursor is enough because the starts rise strictly. A start that matched no byte would
    // stop it, leaving the later ones unmoved.
    if (syllable < starts.size() && starts[syllable] == static_cast<int>(i)) {
      starts[syllable++] = static_cast<int>(phonemes.size());
    }
    const char* expansion = codes.expansion[static_cast<unsigned char>(code[i])];
    if (expansion) {
      phonemes += expansion;
    } else {
      phonemes += code[i];
    }
  }
  return phonemes;
}

// Syllables start at 0, strictly increase and lie below the phoneme count.
bool ValidSyllableStarts(const std::vector<int>& starts, size_t length) {
  if (starts.empty() || starts.size() > SonexDictionary::kMaxSyllables || starts[0] != 0) return false;
  for (size_t i = 1; i < starts.size(); ++i) {
    if (starts[i] <= starts[i - 1]) return false;
  }
  // The starts rise from 0, so none is negative and the cast cannot wrap.
  return static_cast<size_t>(starts.back()) < length;
}

// ---------------------------------------------------------------------------
// Reading the file.

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Blank-separated fields of one line.
class FieldReader {
 public:
  // Only views are kept and returned, so the text behind the line must outlive the reader and its
  // fields.
  explicit FieldReader(std::string_view line) : m_line(line) {}

  // Returns an empty field once the line is used up, which callers treat as a missing value.
  std::string_view Next() {
    while (m_pos < m_line.size() && IsBlank(m_line[m_pos])) ++m_pos;
    const size_t start = m_pos;
    while (m_pos < m_line.size() && !IsBlank(m_line[m_pos])) ++m_pos;
    return m_line.substr(start, m_pos - start);
  }
  // Begins right after the last field read, with the blanks still in front.
  std::string_view Rest() const { return m_line.substr(m_pos); }

 private:
  std::string_view m_line;
  size_t m_pos = 0;
};

bool ParseInt(std::string_view field, int& value) {
  const char* end = field.data() + field.size();
  const auto [stop, error] = std::from_chars(field.data(), end, value);
  // The whole field must be a number, so "12x" fails. A field with no number at its start leaves
  // value as it was, and callers that ignore the result depend on the 0 they set before.
  return !field.empty() && error == std::errc() && stop == end;
}

// Lines of a file's text without their LF or CRLF ends.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : m_rest(text) {}

  bool Next(std::string_view& line) {
    // A final line without a line end is still returned, but a closing line end adds no empty line
    // after it.
    if (m_rest.empty()) return false;
    const size_t end = m_rest.find('\n');
    line = m_rest.substr(0, end);
    m_rest = end == std::string_view::npos ? std::string_view() : m_rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++m_number;
    return true;
  }
  int Number() const { return m_number; }  // of the last line read
  size_t CountRemaining() const {
    // Counts line ends, plus one for an unfinished last line: "a\nb" gives 2.
    return static_cast<size_t>(std::count(m_rest.begin(), m_rest.end(), '\n')) +
           (!m_rest.empty() && m_rest.back() != '\n');
  }

 private:
  std::string_view m_rest;
  int m_number = 0;
};

bool ReadWholeFile(const std::string& path, std::string& text) {
  // Binary mode keeps the bytes as they are on every platform; LineReader removes the CR of CRLF
  // ends itself.
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

struct LoadCounts {
  int droppedPronunciations = 0;
  int droppedWords = 0;
};

// Reads one word and its pronunciation lines, starting from its word line.
// Invalid pronunciations are counted and left out.
DictWord ReadWord(int kind, std::string_view wordLine, LineReader& lines, LoadCounts& counts) {
  FieldReader fields(wordLine);
  DictWord word(pemu::Utf8ToWide(fields.Next()));
  int numPronunciations = 0;
  // A missing count stays 0, so the word gets no pronunciation and ReadContent drops it.
  ParseInt(fields.Next(), numPronunciations);
  std::string_view line = wordLine;
  std::string_view entry = fields.Rest();
  for (int k = 0; k < numPronunciations; ++k) {
    // The first pronunciation stands on the word line behind the count, and each further one has a
    // line of its own. Lines of invalid entries are used up as well, so the next word is still
    // found at its own line.
    if (k > 0) {
      if (!lines.Next(line)) break;
      entry = line;
    }
    DictPronunciation pronunciation;
    if (line.size() <= SonexDictionary::kMaxLineLength &&
        SonexDictionary::ReadAPronunEntry(kind, entry, pronunciation) == 0) {
      word.AddPronunciation(std::move(pronunciation));
    } else {
      ++counts.droppedPronunciations;
    }
  }
  return word;
}

// Fills content from a dictionary file's text; false when the file must be
// rejected as a whole.
bool ReadContent(std::string_view text, const std::string& path, Content& content) {
  LineReader lines(text);
  std::string_view header;
  lines.Next(header);
  FieldReader fields(header);
  // The header's first field is skipped; the version, the phoneme set tag and the word count
  // follow.
  fields.Next();
  const std::string_view version = fields.Next();
  const std::string_view tag = fields.Next();
  // A wrong version is only reported and reading goes on; an unknown tag rejects the file.
  if (version.empty() || version[0] < '1' || version[0] > '5') {
    pemu::DiagError() << "Error: Wrong Sonex Dictionary version\n";
  }
  content.kind = KindOfTag(tag);
  if (content.kind == SonexDictionary::kKindNone) {
    pemu::DiagError()
        << "Error: Unknown Sonex Dictionary phoneme set in SonexDictionary::SonexDictionary()\n";
    return false;
  }
  int declared = 0;
  ParseInt(fields.Next(), declared);
  // The header's count is only a claim: never reserve more than the file holds.
  content.words.reserve(std::min(static_cast<size_t>(std::max(declared, 0)), lines.CountRemaining()));

  LoadCounts counts;
  std::wstring previous;
  std::string_view line;
  // n counts words, not lines, so blank lines between words are free. Lines after the declared
  // number of words are not read, and a file that ends early is accepted with what it has.
  for (int n = 0; n < declared && lines.Next(line);) {
    if (FieldReader(line).Next().empty()) continue;  // blank line
    ++n;
    const int lineNumber = lines.Number();
    DictWord word = ReadWord(content.kind, line, lines, counts);
    // Equal texts fail too, so a word occurs only once. SentenceReader::Lookup needs this order
    // for its binary search.
    if (n > 1 && !(previous < word.GetText())) {
      pemu::DiagError() << "Error: Sonex Dictionary <" << path << "> is out of order at line "
                        << lineNumber << "\n";
      return false;
    }
    // Set before the drop test, so words without a pronunciation take part in the order check too.
    previous = word.GetText();
    if (word.GetNumOfPronunciations() == 0) {
      ++counts.droppedWords;
    } else {
      content.words.push_back(std::move(word));
    }
  }
  if (counts.droppedPronunciations > 0 || counts.droppedWords > 0) {
    pemu::DiagError() << "SonexDictionary: dropped " << counts.droppedPronunciations
                      << " invalid pronunciations and " << counts.droppedWords
                      << " words without one from <" << path << ">\n";
  }
  return true;
}

}  // namespace

// Starting with an empty Content means Snapshot never returns null, even before the first Load.
SonexDictionary::SonexDictionary() : m_content(std::make_shared<const Content>()) {}

SonexDictionary::~SonexDictionary() = default;

std::shared_ptr<const SonexDictionary::Content> SonexDictionary::Snapshot() const {
  // The lock covers only the copy of the pointer; the copy then keeps the content alive while the
  // caller reads it.
  std::lock_guard lock(m_mutex);
  return m_content;
}

bool SonexDictionary::Load(const std::string& path) {
  std::string text;
  // No return is needed on failure: the text stays empty, has no tag and is rejected by
  // ReadContent.
  if (!ReadWholeFile(path, text)) {
    pemu::DiagError() << "Error: Fail to open Sonex Dictionary <" << path << ">\n";
  }
  auto content = std::make_shared<Content>();
  const bool loaded = ReadContent(text, path, *content);
  // Drops whatever was read before the rejection. A failed load thus leaves the dictionary empty
  // and does not keep its former words.
  if (!loaded) content = std::make_shared<Content>();
  const size_t numWords = content->words.size();
  {
    // Reading is finished by now, so queries wait only for the pointer swap.
    std::lock_guard lock(m_mutex);
    m_content = std::move(content);
  }
  if (loaded) {
    pemu::DiagError() << "SonexDictionary: " << numWords << "\twords loaded from <" << path << ">\n";
  }
  return loaded;
}

int SonexDictionary::GetNumOfWords() const { return static_cast<int>(Snapshot()->words.size()); }

int SonexDictionary::GetPhonemeSetKind() const { return Snapshot()->kind; }

std::shared_ptr<const DictWord> SonexDictionary::GetWord(int i) const {
  auto content = Snapshot();
  if (i < 0 || static_cast<size_t>(i) >= content->words.size()) return nullptr;
  // The address is taken before content is moved into the result, which points at the word but
  // keeps the whole content alive.
  const DictWord* word = &content->words[static_cast<size_t>(i)];
  return std::shared_ptr<const DictWord>(std::move(content), word);
}

std::shared_ptr<const DictWord> SonexDictionary::LookupWord(std::wstring_view text) const {
  return SentenceReader(Snapshot()).Lookup(text);
}

int SonexDictionary::ParseSentence(std::wstring_view sentence, ParsedSentence& result) const {
  // The result holds either the complete sentence or nothing: old words go first, and a failed
  // parse is cleared as well.
  result.Release();
  const int status = SentenceReader(Snapshot()).Parse(sentence, result);
  if (status != kParseOk) result.Release();
  return status;
}

std::wstring SonexDictionary::GetNextToken(std::wstring_view text, int& position,
                                           bool& isNumber) const {
  return SentenceReader(Snapshot()).NextToken(text, position, isNumber);
}

int SonexDictionary::GetNextIndexOfVaildChar(std::wstring_view text, int position) const {
  return SentenceReader(Snapshot()).NextValid(text, position);
}

std::unique_ptr<DictWord> SonexDictionary::AllocateSpecifiedWord(std::wstring_view token) const {
  return SentenceReader(Snapshot()).SpecifiedWord(token);
}

int SonexDictionary::LookupDigits(std::wstring_view token, ParsedSentence& result) const {
  // Unlike ParseSentence, this adds to the words already in result and leaves them there when it
  // fails.
  return SentenceReader(Snapshot()).Digits(token, result);
}

int SonexDictionary::ReadNumber(std::wstring_view digits, ParsedSentence& result) const {
  return SentenceReader(Snapshot()).Number(digits, result);
}

std::vector<std::wstring> SonexDictionary::IntegerToWords(std::wstring_view digits) {
  return IntegerWords(digits);
}

// An entry holds an unused field, the syllable count, one digit per syllable, one start per
// syllable and the code string. English "? 2 10 0 2 helo" gives marks 1 and 0, starts 0 and 3 and
// phonemes "hEIl@U". out is written only on success.
int SonexDictionary::ReadAPronunEntry(int kind, std::string_view entry, DictPronunciation& out) {
  const CPhonemeSet* set = PhonemeSetOfKind(kind);
  if (!set) return -1;
  FieldReader fields(entry);
  fields.Next();  // not used
  int numSyllables = 0;
  if (!ParseInt(fields.Next(), numSyllables) || numSyllables > kMaxSyllables) return -1;
  std::vector<int> starts, marks;
  if (numSyllables <= 0) {
    // A Japanese entry may give 0 syllables; it then has no digits or starts, the code follows at
    // once, and the whole word is one syllable with mark 1.
    if (kind != kKindJapanese) return -1;
    starts = {0};
    marks = {1};
  } else {
    const std::string_view digits = fields.Next();
    if (static_cast<int>(digits.size()) != numSyllables) return -1;
    for (char d : digits) {
      if (d < '0' || d > '9') return -1;
      marks.push_back(d - '0');
    }
    starts.resize(numSyllables);
    for (int& start : starts) {
      if (!ParseInt(fields.Next(), start)) return -1;
    }
  }
  const std::string_view code = fields.Next();
  if (code.empty()) {
    pemu::DiagError() << "Error, empty pronunciation in SonexDictionary::ReadAPronunEntry()\n";
    return -1;
  }
  // ExpandCodes needs starts that are valid for the code string, so they are checked before it
  // runs.
  if (!ValidSyllableStarts(starts, code.size())) return -1;
  std::string phonemes = ExpandCodes(kind, code, starts);
  // The Mandarin table has already dropped every '#'. For the other kinds only a leading one is
  // removed; one further in fails the symbol check below.
  if (!phonemes.empty() && phonemes[0] == '#') {
    // The mark goes; the syllables after the first move back with it.
    phonemes.erase(0, 1);
    for (size_t i = 1; i < starts.size(); ++i) --starts[i];
  }
  // The starts are checked again because dropped bytes can make syllables empty: Mandarin "a#o"
  // with starts 0, 1 and 2 becomes "ao" with 0, 1 and 1, and is refused.
  if (phonemes.size() > kMaxLineLength || !ValidSyllableStarts(starts, phonemes.size()) ||
      !std::all_of(phonemes.begin(), phonemes.end(), [set](char c) { return set->Contains(c); })) {
    return -1;
  }
  out = DictPronunciation(std::move(phonemes), std::move(starts), std::move(marks));
  return 0;
}

// ---------------------------------------------------------------------------

SonexDictionary* GetDictionary(LanguageType language) {
  // All three are created empty on the first call and last until the process ends; callers do not
  // own them.
  static SonexDictionary english, mandarin, japanese;
  switch (language) {
    case English: return &english;
    case Mandarin: return &mandarin;
    case Japanese: return &japanese;
  }
  return nullptr;
}

int LoadDictionaries(const std::string& folder) {
  struct DictionaryFile {
    LanguageType language;
    const char* name;
  };
  static constexpr DictionaryFile kFiles[] = {{English, "QEN-UTF8Order.txt"},
                                              {Mandarin, "QCN-UTF8Order.txt"},
                                              {Japanese, "QJP-UTF8Order.txt"}};
  static constexpr size_t kMaxPath = 1024;
  // All paths are checked before any loading, so -1 means that no dictionary was touched.
  for (const DictionaryFile& file : kFiles) {
    if (folder.size() + std::strlen(file.name) >= kMaxPath) {
      pemu::DiagError() << "Error: dictionary folder path too long <" << folder << ">\n";
      return -1;
    }
  }
  int loaded = 0;
  // The names are joined without a separator, so folder must end with one. Each successful load
  // adds 1, giving 0 to 3, and a failed file does not stop the others.
  for (const DictionaryFile& file : kFiles) loaded += GetDictionary(file.language)->Load(folder + file.name);
  return loaded;
}
