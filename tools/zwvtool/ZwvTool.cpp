// zwvtool: makes lesson sentence files (.vda) and sentence packages (.vdas),
// and prints them. Test fixtures and sample lessons are made with it.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/stored/AlignInfo.h"
#include "engine/stored/SavedAlignedAudio.h"
#include "platform/base/SampleRate.h"
#include "platform/base/Text.h"
#include "platform/zwv5/SentenceFile.h"
#include "platform/zwv5/WavFile.h"
#include "platform/zwv5/ZWV5.h"
#include "tools/zwvtool/SentencePackFile.h"

namespace {

// Goes to standard output when help is asked for, and to standard error when the command is absent
// or unknown.
constexpr char kUsage[] =
    "Usage:\n"
    "  zwvtool write OUT.vda --wav IN.wav --sentence TEXT [options]\n"
    "      Writes a sentence file from a 16-bit mono 22050 Hz WAV file.\n"
    "      --l2type N       language: 0 English (default), 1 Mandarin, 3 Japanese;\n"
    "                       any integer is written as given\n"
    "      --align-info F   the tutor's stored alignment: the raw bytes of file F\n"
    "                       (a 2544-byte align-info block)\n"
    "      --version N      file format version, 0 to 255. Default: 5 with\n"
    "                       --align-info; 4 without it, whose tutor Pemu10 aligns\n"
    "                       itself at RENEW with its installed models. Pemu10\n"
    "                       refuses version 5 and later without --align-info\n"
    "      --teacher ID     teacher identifier (default empty)\n"
    "      --date N         recording date, an unsigned number (default 0)\n"
    "      --sub-type N     language sub-type (default 0)\n"
    "      --audio-type N   original audio type (default 1, WAV)\n"
    "  zwvtool pack OUT.vdas [--version N] FILE.vda=I[,I...] ...\n"
    "      Writes a sentence package: each sentence file with the sentence\n"
    "      indexes (0 to 32767) that use it; version 0 to 255 (default 1).\n"
    "  zwvtool dump FILE\n"
    "      Prints a sentence file or package. A sentence file's align-info block,\n"
    "      when valid for its language, is decoded on standard error.\n"
    "  zwvtool --help\n"
    "      Prints this text.\n";

using Bytes = std::vector<unsigned char>;

// The newest version without a stored alignment: the program aligns and
// analyses its tutor against its sentence.
constexpr uint8_t kVersionAlignedByProgram = zwv5::kFirstVersionWithAlignInfo - 1;

// Returns the exit status so that a command can report and stop in one statement, as in "return
// Fail(...)". The tests look for the prefix.
int Fail(const std::string& message) {
  std::cerr << "zwvtool: " << message << "\n";
  return 1;
}

// Takes the text only when all of it is one number that fits T. For uint8_t, "255" is accepted,
// while "256" is out of range, "12x" leaves a character over and an empty text has no digits.
// Leading spaces and a plus sign are refused too, as std::from_chars does not skip them.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads sentence files, packages and align-info blocks alike, all with the same size argument. A
// failed open and a failed read both give nullopt, so callers can only say that the file cannot be
// read. The unique_ptr closes the file on each return and does not call fclose on a null pointer.
std::optional<Bytes> ReadFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  Bytes bytes;
  if (!file || zwv5::ReadRestOfFile(file.get(), zwv5::kMaxSentenceFileBytes, bytes) != ZWV_OK) {
    return std::nullopt;
  }
  return bytes;
}

// Replaces an existing file. A short write still leaves a file behind, but the result is then
// false.
bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose stands first so that it runs even after a short write. Its result counts because
  // buffered bytes may only reach the disk, and fail, at this point.
  return (std::fclose(file) == 0) && written;
}

// Types without a language here, such as 2 or 9, give nullopt. That is not an error: Write warns
// when a block comes with such a type, and DumpAlignInfo prints nothing.
std::optional<LanguageType> LanguageOf(int32_t l2Type) {
  switch (l2Type) {
    case ZWVFile::L2English: return English;
    case ZWVFile::L2Mandarin: return Mandarin;
    case ZWVFile::L2Japanese: return Japanese;
  }
  return std::nullopt;
}

// --- write -----------------------------------------------------------------

int Write(const std::vector<std::string>& args) {
  // The output file is opened only in the last step, after the options, the WAV file and the block
  // have been checked, so a refused command leaves an existing file as it was.
  if (args.empty()) return Fail("write: no output file given");
  const std::string& out = args[0];
  zwv5::SentenceFileContents c;
  std::string wav, alignInfoPath;
  bool haveSentence = false;
  bool haveVersion = false;
  // Options are taken as name and value pairs after the output name. A value is used as it stands,
  // even when it looks like an option: in "--wav --sentence x", "--sentence" becomes the WAV path
  // and "x" is then reported as an option that needs a value.
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) return Fail("write: " + option + " needs a value");
    const std::string& value = args[i + 1];
    bool ok = true;
    // Parses the value as the type of the field it is given, so the field itself sets the accepted
    // range. remove_reference is needed because decltype(field) is a reference type here. On
    // failure the field keeps its value and ok stops the command after the option chain.
    auto number = [&](auto& field) {
      const auto v = ParseNumber<std::remove_reference_t<decltype(field)>>(value);
      ok = v.has_value();
      if (ok) field = *v;
    };
    if (option == "--wav") {
      wav = value;
    } else if (option == "--sentence") {
      c.sentence = pemu::Utf8ToWide(value);
      haveSentence = true;
    } else if (option == "--teacher") {
      c.teacherId = pemu::Utf8ToWide(value);
    } else if (option == "--align-info") {
      alignInfoPath = value;
    } else if (option == "--l2type") {
      number(c.l2Type);
    } else if (option == "--sub-type") {
      number(c.subL2Type);
    } else if (option == "--audio-type") {
      number(c.originalAudioType);
    } else if (option == "--version") {
      number(c.version);
      haveVersion = true;
    } else if (option == "--date") {
      number(c.date);
    } else {
      return Fail("write: unknown option " + option);
    }
    if (!ok) return Fail("write: bad value for " + option + ": " + value);
  }
  // The sentence has its own flag, so an empty text passed to --sentence counts as given, while an
  // empty --wav value counts as missing.
  if (wav.empty() || !haveSentence) return Fail("write: --wav and --sentence are required");

  zwv5::WavAudio audio;
  const zwv5::WavResult read = zwv5::ReadWavFile(wav.c_str(), audio);
  if (read == zwv5::WAV_ERR_OPEN) return Fail("cannot read " + wav);
  // WAV_OK alone is not enough: the channel count and the rate are checked here as well, so the
  // message covers every failure except a file that could not be opened.
  if (read != zwv5::WAV_OK || audio.channels != 1 || audio.sampleRate != pemu::kSampleRate) {
    return Fail(
        wav +
        ": not a 16-bit mono 22050 Hz WAV file (sox IN -r 22050 -c 1 -b 16 OUT.wav converts)");
  }
  c.samples = std::move(audio.samples);

  // A version-5 file without its stored alignment is one the program
  // refuses; without the block the default is the version it aligns itself.
  if (!haveVersion && alignInfoPath.empty()) c.version = kVersionAlignedByProgram;
  if (alignInfoPath.empty() && c.version >= zwv5::kFirstVersionWithAlignInfo) {
    std::cerr << "zwvtool: warning: version " << int{c.version}
              << " without --align-info: Pemu10 refuses this file at RENEW (ErrCode 902);"
                 " give --align-info, or leave out --version to write version "
              << kVersionAlignedByProgram << "\n";
  }
  if (!alignInfoPath.empty()) {
    // Reached with a low version only when --version asked for it, since the lower default applies
    // only without a block. For example, "--version 4 --align-info nihao.bin" ends here with
    // status 1.
    if (c.version < zwv5::kFirstVersionWithAlignInfo) {
      return Fail("write: an align-info block needs version 5 or later");
    }
    auto block = ReadFile(alignInfoPath);
    if (!block) return Fail("cannot read " + alignInfoPath);
    c.alignInfo = std::move(*block);
    const auto language = LanguageOf(c.l2Type);
    // The order matters. IsValidAlignInfo gets a bare pointer and cannot see the length, so the
    // size is tested first, and the language must exist before it is dereferenced. A Mandarin
    // block with the default L2 type 0 gets as far as the last test and causes the warning.
    if (c.alignInfo.size() < aligninfo::kSize || !language ||
        !IsValidAlignInfo(c.alignInfo.data(), *language)) {
      std::cerr << "zwvtool: warning: the align-info block is not valid for L2Type " << c.l2Type
                << "; readers will reject it\n";
    }
  }
  if (!WriteFile(out, zwv5::EncodeSentenceFile(c))) return Fail("cannot write " + out);
  return 0;
}

// --- pack ------------------------------------------------------------------

int Pack(const std::vector<std::string>& args) {
  // Builds the whole package in memory and writes it at the end, so a bad argument anywhere leaves
  // no partial package.
  if (args.empty()) return Fail("pack: no output file given");
  zwvtool::SentencePack pack;
  size_t i = 1;
  // --version is recognised only directly after the output name and with a value behind it;
  // elsewhere it is taken for a file argument and fails for lack of "=". Versions above 1 are let
  // through so that tests can make packages the decoder refuses.
  if (args.size() > 2 && args[1] == "--version") {
    const auto v = ParseNumber<uint8_t>(args[2]);
    if (!v) return Fail("pack: bad value for --version: " + args[2]);
    pack.version = *v;
    i = 3;
  }
  int slots = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Searching from the end lets the path itself contain "=": "a=b.vda=0" names the file
    // "a=b.vda".
    const size_t eq = arg.rfind('=');
    if (eq == std::string::npos) return Fail("pack: " + arg + ": expected FILE.vda=I[,I...]");
    zwvtool::SentencePackEntry entry;
    auto file = ReadFile(arg.substr(0, eq));
    if (!file) return Fail("cannot read " + arg.substr(0, eq));
    entry.sentenceFile = std::move(*file);
    std::string_view list = std::string_view(arg).substr(eq + 1);
    // For "0,2" the first pass reads 0 and leaves "2"; the second finds no comma, so the whole
    // rest is the number and the list becomes empty. An empty list gives an entry without indexes,
    // and a trailing comma is accepted, but "0,,2" fails on the empty number.
    while (!list.empty()) {
      const size_t comma = std::min(list.find(','), list.size());
      const auto index = ParseNumber<int16_t>(list.substr(0, comma));
      if (!index || *index < 0) return Fail("pack: bad sentence index in " + arg);
      entry.sentenceIndexes.push_back(*index);
      // The sum is an int, so index 32767 gives 32768 without overflow.
      slots = std::max(slots, *index + 1);
      list.remove_prefix(std::min(comma + 1, list.size()));
    }
    pack.entries.push_back(std::move(entry));
  }
  // Must come before encoding, which stores the count in 16 bits and does not check it.
  if (pack.entries.size() > zwvtool::kMaxPackFiles)
    return Fail("pack: more than 1000 sentence files");
  // The decoder refuses a count above 1000, so a highest index of 1500, which gives 1501 slots, is
  // stored as 1000.
  pack.secondCount = static_cast<int16_t>(std::min(slots, zwvtool::kMaxPackFiles));
  if (!WriteFile(args[0], zwvtool::EncodeSentencePack(pack)))
    return Fail("cannot write " + args[0]);
  return 0;
}

// --- dump ------------------------------------------------------------------

void PrintSentenceFile(const zwv5::SentenceFileContents& c, const std::string& indent) {
  // The version is a one-byte type, which the stream would print as a character without the
  // conversion to int. The length in milliseconds is rounded down; 11025 samples at 22050 Hz give
  // 500.
  std::cout << indent << "version: " << int{c.version} << "\n"
            << indent << "original audio type: " << c.originalAudioType << "\n"
            << indent << "L2Type: " << c.l2Type << "\n"
            << indent << "sub-type: " << c.subL2Type << "\n"
            << indent << "reserved: " << c.reserved1 << " " << c.reserved2 << "\n"
            << indent << "date: " << c.date << "\n"
            << indent << "teacher: " << pemu::WideToUtf8(c.teacherId) << "\n"
            << indent << "sentence: " << pemu::WideToUtf8(c.sentence) << "\n"
            << indent << "samples: " << c.samples.size() << " (" << c.samples.size() * 1000 / pemu::kSampleRate
            << " ms)\n";
  // Version 5 and later get this line even when the block is empty, so a missing alignment shows
  // as 0 bytes.
  if (c.version >= zwv5::kFirstVersionWithAlignInfo) {
    std::cout << indent << "align info: " << c.alignInfo.size() << " bytes\n";
  }
}

// Decodes the block the way the program does: through the record and a
// stored tutor alignment.
void DumpAlignInfo(const std::string& path, int32_t l2Type) {
  // Opens the file a second time because the record loads from a FILE, not from the bytes that
  // Dump holds. Each failure returns silently: the summary is already printed, and the dump still
  // ends with 0.
  const auto language = LanguageOf(l2Type);
  if (!language) return;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  ZWVFile record;
  if (!file || record.LoadFromZWVFile(file.get()) != ZWV_OK) return;
  SavedAlignedAudio tutor(*language);
  if (tutor.LoadFromZWV(&record) == 0) tutor.DumpData();
}

int Dump(const std::vector<std::string>& args) {
  if (args.size() != 1) return Fail("dump: give one file");
  const auto bytes = ReadFile(args[0]);
  if (!bytes) return Fail("cannot read " + args[0]);

  zwv5::SentenceFileContents c;
  // The sentence format is tried first. Success or ZWV_ERR_CORRUPT settles the matter; any other
  // error leads on to the package decoder, whose reason then appears in the final message.
  const ZWVErrorType result = zwv5::DecodeSentenceFile(*bytes, c);
  if (result == ZWV_OK) {
    std::cout << args[0] << ": sentence file\n";
    PrintSentenceFile(c, "  ");
    // The decoded block goes to standard error, so the summary must leave the buffer first to stay
    // ahead of it when both streams share one file.
    std::cout.flush();
    if (c.alignInfo.size() >= aligninfo::kSize) DumpAlignInfo(args[0], c.l2Type);
    return 0;
  }
  if (result == ZWV_ERR_CORRUPT)
    return Fail(args[0] + ": corrupt sentence file (error " + std::to_string(result) + ")");

  zwvtool::SentencePack pack;
  const std::string error = zwvtool::DecodeSentencePack(*bytes, pack);
  if (!error.empty()) return Fail(args[0] + ": neither a sentence file nor a package: " + error);
  std::cout << args[0] << ": sentence package\n"
            << "  version: " << int{pack.version} << "\n"
            << "  files: " << pack.entries.size() << "\n"
            << "  second count: " << pack.secondCount << "\n";
  for (size_t i = 0; i < pack.entries.size(); ++i) {
    const auto& e = pack.entries[i];
    std::cout << "  entry " << i << ": " << e.sentenceFile.size() << " bytes, sentences";
    for (int16_t index : e.sentenceIndexes) std::cout << " " << index;
    std::cout << "\n";
    zwv5::SentenceFileContents entry;
    // A bad entry is reported in its place and the loop goes on, so the exit status stays 0.
    // Entries get the summary only; their align-info blocks are not decoded.
    const ZWVErrorType r = zwv5::DecodeSentenceFile(e.sentenceFile, entry);
    if (r == ZWV_OK) {
      PrintSentenceFile(entry, "    ");
    } else {
      std::cout << "    not a valid sentence file (error " << r << ")\n";
    }
  }
  return 0;
}

}  // namespace

// Ends with 2 when the command is absent or unknown; otherwise the status is that of the command,
// 0 or 1.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string command = args[0];
  // Removes the command name, so that args[0] is the output or input file in each command
  // function.
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "write") return Write(args);
  if (command == "pack") return Pack(args);
  if (command == "dump") return Dump(args);
  std::cerr << "zwvtool: unknown command " << command << "\n" << kUsage;
  return 2;
}
