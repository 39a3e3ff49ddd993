/*
 * Recognises speech by sending each phrase as one streamed HTTP POST. Run, on its own thread,
 * skips silence with StartPhrase, then RecognizePhrase posts a body that a Phrase makes on demand:
 * stream bytes become samples in chunk_, then resampled bytes behind a WAV header. Samples left in
 * chunk_ carry over to the next phrase. running_ and cancel_ stop the work, while idle_ and
 * bytesRead_, changed under mutex_, tell WaitForResults when the written audio has been dealt
 * with.
 */
#include "platform/speech/RestRecognizer.h"

#include <soxr.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/base/Diagnostics.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpUrl.h"
#include "platform/settings/Settings.h"
#include "platform/speech/RestRecognitionReply.h"
#include "platform/base/SampleRate.h"

namespace pemu::speech {
namespace {

constexpr std::chrono::milliseconds kReadSlice{20};  // how often a waiting read looks at a stop
constexpr std::size_t kReadBytes = 8192;
constexpr std::int64_t kMaxReplyBytes = std::int64_t{1} << 20;
constexpr std::string_view kContentType = "audio/wav; codecs=audio/pcm; samplerate=16000";

// True for a non-empty text of ASCII letters, digits and the characters in extra. It keeps
// separators and line breaks out of values that go into a URL or a header line.
bool IsToken(std::string_view text, std::string_view extra) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

// Appends the lowest byte first: the value 16 in 4 bytes gives 10 00 00 00 in hex.
void PutLe(std::string& to, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) to += static_cast<char>(value >> (8 * i) & 0xff);
}

// A RIFF WAVE header for 16 kHz mono 16-bit PCM of unknown length (the
// largest lengths, as streaming writers give them).
std::string StreamingWavHeader() {
  std::string header = "RIFF";
  PutLe(header, 0xffffffffu, 4);
  header += "WAVEfmt ";
  PutLe(header, 16, 4);
  PutLe(header, 1, 2);  // PCM
  PutLe(header, 1, 2);  // mono
  PutLe(header, RestRecognizer::kServiceRate, 4);
  // Bytes per second: 16000 samples of 2 bytes make 32000. The next two fields are the bytes per
  // sample frame and the bits per sample.
  PutLe(header, RestRecognizer::kServiceRate * 2, 4);
  PutLe(header, 2, 2);
  PutLe(header, 16, 2);
  header += "data";
  // The RIFF length also counts 36 bytes besides the samples: 4 for "WAVE", 24 for the fmt chunk
  // and 8 for the data chunk's own header.
  PutLe(header, 0xffffffffu - 36, 4);
  return header;
}

}  // namespace

// One phrase: its request body, taken from the stream as it is recorded, and
// resampled to the service's rate.
class RestRecognizer::Phrase {
 public:
  // Both limits are counted in samples at the stream's rate, because Take counts before
  // resampling. out_ starts with the header, so the first Fill returns at once without waiting for
  // audio.
  Phrase(RestRecognizer& owner, std::uint64_t tag)
      : owner_(owner),
        tag_(tag),
        endZeros_(static_cast<std::int64_t>(owner.stream_->Format().samplesPerSecond * kPhraseEndSeconds)),
        maxSamples_(static_cast<std::int64_t>(owner.stream_->Format().samplesPerSecond * kMaxPhraseSeconds)),
        out_(StreamingWavHeader()) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    soxr_error_t error = nullptr;
    resampler_ = soxr_create(owner.stream_->Format().samplesPerSecond, kServiceRate, 1, &error, &io,
                             &quality, nullptr);
    if (error) resampler_ = nullptr;
  }
  ~Phrase() { soxr_delete(resampler_); }
  Phrase(const Phrase&) = delete;
  Phrase& operator=(const Phrase&) = delete;

  std::uint64_t Tag() const { return tag_; }
  bool Lost() const { return lost_; }

  // The request body: the WAV header, then the resampled phrase; 0 at its
  // end, -1 when the phrase is dropped (audio lost, stop).
  std::ptrdiff_t Fill(char* buffer, std::size_t capacity) {
    // Loops because one Produce may add nothing, when no audio came within the slice or the
    // resampler still holds its samples back.
    while (outAt_ == out_.size()) {
      out_.clear();
      outAt_ = 0;
      // Tested before flushed_, so that a phrase with lost audio is broken off and not finished as
      // if it were whole.
      if (lost_ || stopped_ || !resampler_) return -1;
      if (flushed_) return 0;
      Produce();
    }
    const std::size_t n = std::min(capacity, out_.size() - outAt_);
    std::memcpy(buffer, out_.data() + outAt_, n);
    outAt_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }

  // Takes the rest of the phrase from the stream without sending it.
  void Drain() {
    while (!ended_ && !stopped_) Take(nullptr);
  }

 private:
  // Takes the next samples of the phrase into `into` (when given), waiting a
  // read slice for them; sets ended_ at the phrase's end.
  void Take(std::vector<std::int16_t>* into) {
    if (!owner_.running_) {
      stopped_ = true;
      return;
    }
    // No bytes within the slice ends the phrase only when the stream is closed and empty;
    // otherwise the caller tries again, and a stop is noticed in between.
    if (owner_.chunkAt_ == owner_.chunk_.size() && !owner_.ReadChunk(kReadSlice)) {
      ended_ = owner_.stream_->Ended();
      return;
    }
    if (owner_.chunkTag_ != tag_) {  // a new take: its audio starts the next phrase
      ended_ = true;
      return;
    }
    if (owner_.chunkLost_) {  // the phrase has a hole: the service must not hear it
      owner_.chunkLost_ = false;
      lost_ = true;
    }
    const std::vector<std::int16_t>& chunk = owner_.chunk_;
    while (owner_.chunkAt_ < chunk.size() && !ended_) {
      const std::int16_t sample = chunk[owner_.chunkAt_++];
      if (into) into->push_back(sample);
      zeroRun_ = sample == 0 ? zeroRun_ + 1 : 0;
      // Only exact zeros count as silence, and a single other sample restarts the run. With
      // endZeros_ at 3, the samples 5 0 0 7 0 0 0 end the phrase at the last one.
      ended_ = ++taken_ >= maxSamples_ || zeroRun_ >= endZeros_;
    }
  }

  // Does one step: takes and resamples a piece of audio or, in the call after the phrase has
  // ended, flushes the resampler.
  void Produce() {
    std::vector<std::int16_t> input;
    if (ended_) {
      flushed_ = true;  // the resampler's last samples
    } else {
      Take(&input);
      // Nothing came yet: going back to Fill lets it see a stop or a loss before the next wait.
      if (input.empty() && !ended_) return;
    }
    // An estimate of the resampled size. The extra 256 samples also give the flush, which has no
    // input, a buffer to write to.
    std::vector<std::int16_t> output(input.size() * kServiceRate / pemu::kSampleRate + 256);
    std::size_t offered = 0;
    for (;;) {
      std::size_t used = 0, made = 0;
      // A null input tells soxr that no more samples follow.
      soxr_process(resampler_, flushed_ ? nullptr : input.data() + offered, input.size() - offered,
                   &used, output.data(), output.size(), &made);
      out_.append(reinterpret_cast<const char*>(output.data()), made * 2);
      offered += used;
      // A full buffer may mean that more output is waiting, so the loop ends only after a call
      // that left room and once the input is used up.
      if (made < output.size() && offered == input.size()) break;
    }
  }

  RestRecognizer& owner_;
  const std::uint64_t tag_;
  const std::int64_t endZeros_;
  const std::int64_t maxSamples_;
  soxr_t resampler_ = nullptr;
  std::string out_;  // body bytes not yet handed to the request
  std::size_t outAt_ = 0;
  std::int64_t taken_ = 0;
  std::int64_t zeroRun_ = 0;
  // ended_ means that no more input belongs to the phrase, flushed_ that the resampler has been
  // told so too.
  bool ended_ = false;
  bool flushed_ = false;
  bool lost_ = false;
  bool stopped_ = false;
};

RestRecognizer::Options RestRecognizer::Options::FromSettings() {
  Options options;
  options.endpoint = Settings::GetString(kSpeechEndpointKey, kDefaultSpeechEndpoint);
  options.keyHeader = Settings::GetString(kSpeechKeyHeaderKey, kDefaultSpeechKeyHeader);
  // A setting of zero or less becomes 1 ms.
  options.stallTimeout = std::chrono::milliseconds(
      std::max<std::int64_t>(1, Settings::GetInt(kSpeechRequestTimeoutKey, options.stallTimeout.count())));
  return options;
}

RestRecognizer::RestRecognizer(SpeechConfig config, std::shared_ptr<PushAudioStream> stream)
    : RestRecognizer(std::move(config), std::move(stream), Options()) {}

RestRecognizer::RestRecognizer(SpeechConfig config, std::shared_ptr<PushAudioStream> stream,
                               Options options)
    : config_(std::move(config)), stream_(std::move(stream)), options_(std::move(options)) {}

// Destroying a std::thread that is still joinable would terminate the program, so the thread is
// stopped and joined first.
RestRecognizer::~RestRecognizer() { StopContinuousRecognition(); }

void RestRecognizer::Connect(RecognizerEvents events) { events_.Connect(std::move(events)); }

void RestRecognizer::DisconnectAll() { events_.DisconnectAll(); }

// Builds the request URL, or gives an empty string when the settings cannot make an https one. An
// endpoint ending in "/x?a=1" becomes "/x?a=1&language=en-US&format=simple"; a language that is
// empty or not a plain token is left out.
std::string RestRecognizer::PhraseUrl() const {
  if (!IsToken(config_.region, "-")) return {};
  std::string url = options_.endpoint;
  // The loop ends because the region, checked above, holds no brace and so cannot bring the
  // placeholder back.
  for (std::size_t at; (at = url.find("{region}")) != std::string::npos;) {
    url.replace(at, 8, config_.region);
  }
  const std::optional<HttpUrl> parts = ParseHttpUrl(url);
  // A '#' would turn the query appended below into part of the fragment, which is not sent to the
  // server.
  if (!parts || parts->scheme != "https" || url.find('#') != std::string::npos) return {};
  url += url.find('?') == std::string::npos ? "?" : "&";
  if (IsToken(config_.language, "-")) url += "language=" + config_.language + "&";
  return url + "format=simple";
}

bool RestRecognizer::StartContinuousRecognition() {
  const AudioFormat& format = stream_->Format();
  const char* problem = nullptr;
  if (PhraseUrl().empty()) {
    problem = "the speech endpoint is not an https URL, or the region is not a plain name";
  } else if (!IsToken(options_.keyHeader, "-_") || !IsToken(config_.subscriptionKey, "-_.")) {
    problem = "no usable speech key or key header in the settings";
  } else if (format.bitsPerSample != 16 || format.channels != 1 || format.samplesPerSecond <= 0) {
    problem = "the audio is not 16-bit mono";
  }
  startProblem_ = problem ? problem : "";
  if (problem) {
    if (options_.logProblems) DiagError() << "RestRecognizer: " << problem << "\n";
    return false;
  }
  // Run leaves running_ set when the stream ends, so a new start needs StopContinuousRecognition
  // first.
  if (running_) return false;
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::thread(&RestRecognizer::Run, this);
  return true;
}

void RestRecognizer::StopContinuousRecognition() {
  {
    // Changing running_ under the lock keeps WaitForResults from missing the wake-up between its
    // test and its wait.
    std::lock_guard lock(mutex_);
    running_ = false;
    cancel_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Cleared only after the join, so that a request still under way cannot miss it and the next
  // start does not begin cancelled.
  cancel_ = false;
}

bool RestRecognizer::WaitForResults(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] {
    // Both tests are needed: bytes may still lie unread in the stream while idle_ is true, and
    // bytes already read may belong to a phrase awaiting its answer. A stopped recogniser also
    // gives true.
    return !running_ || (idle_ && bytesRead_ >= stream_->BytesWritten());
  });
}

void RestRecognizer::Run() {
  while (running_) {
    if (!StartPhrase()) {
      // False from StartPhrase may just mean silence or no audio yet, so only the end of the
      // stream leaves the loop.
      if (stream_->Ended()) break;
      continue;
    }
    RecognizePhrase();
    // The chunk may already hold the start of the next phrase; the recogniser is idle only when
    // zeros alone remain.
    SetIdle(std::all_of(chunk_.begin() + static_cast<std::ptrdiff_t>(chunkAt_), chunk_.end(),
                        [](std::int16_t s) { return s == 0; }));
  }
  SetIdle(true);
  // Still running here means that the stream ended by itself; a requested stop sends no event.
  if (running_) events_.SessionStopped();
}

// Replaces chunk_ with the next samples, so it is called only once the old ones are used up. A
// time-out leaves the chunk as it was.
bool RestRecognizer::ReadChunk(std::chrono::milliseconds limit) {
  std::uint8_t bytes[kReadBytes];
  PushAudioStream::ReadInfo info;
  const std::size_t n = stream_->Read(bytes, sizeof bytes, limit, &info);
  if (n == 0) return false;
  if (info.lost) oddByte_ = -1;  // its other half was lost
  chunk_.clear();
  chunkAt_ = 0;
  std::size_t i = 0;
  // A read may split a sample. A kept byte 0x34 followed by 0x12 gives 0x1234.
  if (oddByte_ >= 0) {
    chunk_.push_back(static_cast<std::int16_t>(oddByte_ | bytes[0] << 8));
    oddByte_ = -1;
    i = 1;
  }
  for (; i + 1 < n; i += 2) chunk_.push_back(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8));
  if (i < n) oddByte_ = bytes[i];
  chunkTag_ = info.tag;
  chunkLost_ = info.lost;
  const bool speech = std::any_of(chunk_.begin(), chunk_.end(), [](std::int16_t s) { return s != 0; });
  {
    // Both change under one lock, so that a waiter cannot see the last speech bytes counted while
    // idle_ is still true.
    std::lock_guard lock(mutex_);
    bytesRead_ += n;
    if (speech) idle_ = false;
  }
  changed_.notify_all();
  return true;
}

// Waits a read slice for the first sample of a phrase: true when one is next
// in the chunk; the zeros before it are dropped.
bool RestRecognizer::StartPhrase() {
  // The first non-zero sample stays in the chunk, where the Phrase takes it as its own first
  // sample.
  if (chunkAt_ == chunk_.size() && !ReadChunk(kReadSlice)) return false;
  while (chunkAt_ < chunk_.size() && chunk_[chunkAt_] == 0) ++chunkAt_;
  if (chunkAt_ == chunk_.size()) return false;
  chunkLost_ = false;  // a loss before the phrase costs it nothing
  return true;
}

void RestRecognizer::RecognizePhrase() {
  Phrase phrase(*this, chunkTag_);
  HttpOptions options;
  options.headers = {options_.keyHeader + ": " + config_.subscriptionKey, "Accept: application/json"};
  options.followRedirects = false;  // the request carries the key
  options.connectTimeout = options_.connectTimeout;
  options.stallTimeout = options_.stallTimeout;
  options.maxBodyBytes = kMaxReplyBytes;
  options.cancel = &cancel_;
  // The body is pulled through Fill while the phrase is still being recorded, so this call lasts
  // until the phrase has ended or the request fails.
  const HttpResponse response = HttpClient::PostStream(
      PhraseUrl(), kContentType, [&](char* to, std::size_t n) { return phrase.Fill(to, n); }, options);
  if (!running_) return;
  // Tested before the response's error, because Fill itself broke the request off and the loss is
  // the real reason.
  if (phrase.Lost()) {
    events_.Canceled({CancellationReason::kError, 0, "audio was lost; the phrase is dropped"});
  } else if (!response.error.empty()) {
    events_.Canceled({CancellationReason::kError, 0, response.error});
  } else {
    const RestRecognitionReply reply = ParseRestRecognitionReply(response.status, response.body);
    switch (reply.kind) {
      case RestRecognitionReply::Kind::kRecognized:
        events_.Recognized({ResultReason::kRecognizedSpeech, reply.text, phrase.Tag()});
        break;
      case RestRecognitionReply::Kind::kNoMatch:
        events_.Recognized({ResultReason::kNoMatch, {}, phrase.Tag()});
        break;
      case RestRecognitionReply::Kind::kCanceled:
        events_.Canceled({CancellationReason::kError, reply.errorCode, reply.details});
        break;
    }
  }
  // The request can finish before the phrase does, for example when it is refused early. Without
  // this the rest of the phrase would be sent as a new one.
  phrase.Drain();
}

void RestRecognizer::SetIdle(bool idle) {
  {
    std::lock_guard lock(mutex_);
    idle_ = idle;
  }
  changed_.notify_all();
}

RecognizerFactory RestRecognizerFactory() {
  return [](const SpeechConfig& config, std::shared_ptr<PushAudioStream> stream) {
    // The program sets up a recogniser for every detection pass: the caller
    // decides how often a problem of the settings is told.
    RestRecognizer::Options options = RestRecognizer::Options::FromSettings();
    // StartContinuousRecognition still keeps the reason in startProblem_ when it logs nothing.
    options.logProblems = false;
    return std::make_shared<RestRecognizer>(config, std::move(stream), std::move(options));
  };
}

}  // namespace pemu::speech
