/*
 * Exercises the speech building blocks without a service: the audio queue, the replaceable
 * recogniser factory, the scripted recogniser and the event dispatcher. Audio goes into a
 * PushAudioStream on one side and is read on the other, with tags and losses kept in their place
 * among the bytes. The later tests use a second thread, because handlers run on the recogniser's
 * thread and disconnecting has to wait for a handler that is still running.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/speech/PushAudioStream.h"
#include "platform/speech/Recognizer.h"
#include "platform/speech/ScriptedRecognizer.h"

namespace {

using namespace std::chrono_literals;
using namespace pemu::speech;

TEST(PushAudioStreamTest, BytesInOrderUntilClosed) {
  // The capacity is 8 bytes, so the writes of 3 and 5 fill it exactly and a single further byte is
  // refused.
  PushAudioStream stream({22050, 16, 1}, 8);
  const uint8_t a[] = {1, 2, 3}, b[] = {4, 5, 6, 7, 8};
  EXPECT_TRUE(stream.Write(a, 3));
  EXPECT_TRUE(stream.Write(b, 5));
  EXPECT_FALSE(stream.Write(a, 1));  // full: dropped whole
  uint8_t out[16] = {};
  EXPECT_EQ(stream.Read(out, 4, 0ms), 4u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  // The read of 4 made room, so this write fits: 4 bytes left and 3 new ones make 7.
  EXPECT_TRUE(stream.Write(a, 3));  // follows the dropped write
  stream.Close();
  EXPECT_FALSE(stream.Write(a, 1));
  // Closing refuses new bytes but keeps the 7 unread ones; the stream has ended only when they are
  // read too.
  EXPECT_FALSE(stream.Ended());
  PushAudioStream::ReadInfo info;
  // Room for 16 and 7 bytes waiting, yet only 5, 6, 7, 8 come, because the dropped write lies
  // behind them. The next read starts after the gap and is the one that reports the loss.
  EXPECT_EQ(stream.Read(out, 16, 0ms, &info), 4u);  // never across a loss
  EXPECT_FALSE(info.lost);
  EXPECT_EQ(stream.Read(out, 16, 0ms, &info), 3u);
  EXPECT_TRUE(info.lost);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(stream.Ended());
  EXPECT_EQ(stream.Read(out, 16, 1s), 0u);  // an ended stream does not wait
  // 3 + 5 + 3 accepted bytes.
  EXPECT_EQ(stream.BytesWritten(), 11u);   // the dropped bytes are not counted
}

// Writes of the same tag join up: the first read takes 3 bytes out of two writes. The second stops
// after byte 4, although two bytes of tag 8 are waiting.
TEST(PushAudioStreamTest, AReadHoldsBytesOfOneTag) {
  PushAudioStream stream;
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  stream.Write(bytes, 2, 7);
  stream.Write(bytes + 2, 2, 7);
  stream.Write(bytes + 4, 2, 8);
  uint8_t out[16] = {};
  PushAudioStream::ReadInfo info;
  EXPECT_EQ(stream.Read(out, 3, 0ms, &info), 3u);
  EXPECT_EQ(info.tag, 7u);
  EXPECT_EQ(stream.Read(out, 16, 0ms, &info), 1u);
  EXPECT_EQ(info.tag, 7u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(stream.Read(out, 16, 0ms, &info), 2u);
  EXPECT_EQ(info.tag, 8u);
  // The stream is empty but not closed; with a limit of 0 ms the read returns at once.
  EXPECT_EQ(stream.Read(out, 16, 0ms, &info), 0u);
}

TEST(RecognizerFactoryTest, NoBackendNoRecognizer) {
  EXPECT_EQ(CreateRecognizer({}, std::make_shared<PushAudioStream>()), nullptr);
  ScriptedRecognizerFactory factory;
  {
    // Installed for this block only. The same call gives null before it and again after it, so the
    // factory does not leak into other tests.
    ScopedRecognizerFactory installed(factory.Factory());
    const auto recognizer = CreateRecognizer({.language = "ja-JP"}, std::make_shared<PushAudioStream>());
    ASSERT_NE(recognizer, nullptr);
    ASSERT_EQ(factory.Created().size(), 1u);
    EXPECT_EQ(factory.Created()[0]->Config().language, "ja-JP");
    // The config above names no region, so this is the default.
    EXPECT_EQ(factory.Created()[0]->Config().region, "eastus");
  }
  EXPECT_EQ(CreateRecognizer({}, std::make_shared<PushAudioStream>()), nullptr);
}

TEST(RecognizerConcurrency, ScriptFiresOnTheRecognizersThreadAsAudioArrives) {
  auto stream = std::make_shared<PushAudioStream>();
  using Kind = ScriptedRecognizer::Event::Kind;
  // The script's thresholds count all bytes received so far: the first 15 pass 10 but not 20, and
  // the next 15 bring the total to 30 and pass 20.
  ScriptedRecognizer recognizer({}, stream,
                                {{.afterBytes = 10, .event = {.kind = Kind::kRecognizing,
                                                              .result = {ResultReason::kRecognizingSpeech, "he"}}},
                                 {.afterBytes = 20, .event = {.kind = Kind::kRecognized,
                                                              .result = {ResultReason::kRecognizedSpeech, "hello"}}}});
  // The handlers run on the recogniser's thread, so what they record is guarded, also for the
  // checks at the end.
  std::mutex mutex;
  std::vector<std::string> seen;
  std::thread::id eventThread;
  recognizer.Connect({.recognizing = [&](const RecognitionResult& r) {
                        std::lock_guard lock(mutex);
                        seen.push_back("~" + r.text);
                        eventThread = std::this_thread::get_id();
                      },
                      .recognized = [&](const RecognitionResult& r) {
                        std::lock_guard lock(mutex);
                        seen.push_back(r.text);
                      }});
  ASSERT_TRUE(recognizer.StartContinuousRecognition());
  const std::vector<uint8_t> bytes(15, 9);
  stream->Write(bytes.data(), bytes.size());
  ASSERT_TRUE(recognizer.WaitForBytes(15, 10s));
  stream->Write(bytes.data(), bytes.size());
  ASSERT_TRUE(recognizer.WaitForBytes(30, 10s));
  recognizer.StopContinuousRecognition();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"~he", "hello"}));
  EXPECT_NE(eventThread, std::this_thread::get_id());
  EXPECT_EQ(recognizer.Received(), std::vector<uint8_t>(30, 9));
}

TEST(RecognizerConcurrency, DisconnectWaitsForARunningHandler) {
  EventDispatcher events;
  std::promise<void> entered;
  std::atomic<bool> release{false}, finished{false};
  // A second call of this handler would make set_value throw, so the last SessionStopped of the
  // test also proves that the handler is gone.
  events.Connect({.sessionStopped = [&] {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  }});
  std::thread service([&] { events.SessionStopped(); });
  // Without this wait DisconnectAll could run before the handler was entered and would have
  // nothing to wait for.
  entered.get_future().wait();
  auto disconnected = std::async(std::launch::async, [&] {
    events.DisconnectAll();
    return finished.load();
  });
  // Still blocked after 50 ms, since the handler spins until release is set.
  EXPECT_EQ(disconnected.wait_for(50ms), std::future_status::timeout);
  release = true;
  // The value was read right after DisconnectAll returned, so true means that the handler had run
  // to its end by then.
  EXPECT_TRUE(disconnected.get());
  service.join();
  events.SessionStopped();  // nothing connected any more
}

}  // namespace
