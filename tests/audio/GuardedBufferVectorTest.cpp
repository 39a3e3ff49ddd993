/*
 * Checks a queue of sample buffers that a producer fills while readers walk it through iterators.
 * Reading past the last buffer of an open queue blocks until AddTail brings another or
 * SetNoMoreBufferToAdd(true) ends the take, so the single-threaded tests complete the queue before
 * they read beyond its end. Samples mostly count upwards, which makes a lost, repeated or
 * misplaced one show as a wrong number. Recycling takes read buffers out for reuse but keeps their
 * slots, so indexes stay stable; the lower of two recycle ends sets how far it may go.
 */
#include "audio/GuardedBufferVector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "audio/GuardedBufferVectorIterator.h"
#include "tests/audio/AudioTestUtil.h"

namespace {

using namespace std::chrono_literals;
using Iterator = CGuardedBufferVectorIterator;

// The samples are often a temporary that dies with the caller's statement, so the buffer must hold
// its own copy. The caller gives the new buffer to the queue.
CWaveBuffer* MakeBuffer(const std::vector<short>& samples) {
  auto* buffer = new CWaveBuffer;
  buffer->CopyBuffer(reinterpret_cast<const BYTE*>(samples.data()), static_cast<DWORD>(samples.size() * 2));
  return buffer;
}

// A queue of `count` buffers of `per` samples counting up from 0.
void Fill(CGuardedBufferVector& queue, int count, int per) {
  // Fill(queue, 2, 4) adds 0 to 3 and 4 to 7. Each call starts again from 0, and a `per` of 0 adds
  // buffers without samples.
  for (int k = 0; k < count; ++k) queue.AddTail(MakeBuffer(audiotest::Ramp(per, k * per)));
}

TEST(Queue, CompleteQueueAnswersAtOnce) {
  CGuardedBufferVector queue;
  Fill(queue, 2, 4);
  queue.SetNoMoreBufferToAdd(true);
  EXPECT_NE(queue.GetAt(1), nullptr);
  EXPECT_EQ(queue.GetAt(2), nullptr);
  EXPECT_EQ(queue[7], nullptr);
  EXPECT_EQ(queue.GetNumBuffers(), 2u);
}

TEST(Queue, RemoveAllOnlyWhenComplete) {
  CGuardedBufferVector queue;
  Fill(queue, 3, 4);
  EXPECT_FALSE(queue.RemoveAllBuffers());
  EXPECT_EQ(queue.GetNumBuffers(), 3u);
  queue.SetNoMoreBufferToAdd(true);
  EXPECT_TRUE(queue.RemoveAllBuffers());
  EXPECT_EQ(queue.GetNumBuffers(), 0u);
}

TEST(Queue, ReadsAcrossBufferBoundaries) {
  CGuardedBufferVector queue;
  Fill(queue, 2, 3);
  queue.AddTail(new CWaveBuffer);  // an empty buffer is passed over
  Fill(queue, 1, 0);
  queue.AddTail(MakeBuffer({6, 7}));
  queue.SetNoMoreBufferToAdd(true);

  std::unique_ptr<Iterator> it(queue.GetIterator());
  ASSERT_TRUE(it->Valid());
  short s = -1;
  // A new iterator stands before the first sample: it is valid, but has nothing to give until
  // GetNextData moves it.
  EXPECT_FALSE(it->GetData(s));
  EXPECT_EQ(it->GetLocalIndex(), -1);
  std::vector<short> read;
  std::vector<int> local;
  while (it->GetNextData(s)) {
    read.push_back(s);
    local.push_back(it->GetLocalIndex());
    // GetData reads the current sample again without moving, here through its int form.
    int again = 0;
    ASSERT_TRUE(it->GetData(again));
    EXPECT_EQ(again, s);
  }
  EXPECT_EQ(read, (std::vector<short>{0, 1, 2, 3, 4, 5, 6, 7}));
  // The local index restarts in each buffer, and the two empty ones leave no trace in it.
  EXPECT_EQ(local, (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1}));
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(it->GetDataSize(), 0u);
}

TEST(Queue, IntFormSignExtends) {
  CGuardedBufferVector queue;
  // Zero extension would turn -1 into 65535 and -32768 into 32768.
  queue.AddTail(MakeBuffer({-32768, -1}));
  queue.SetNoMoreBufferToAdd(true);
  Iterator it(&queue);
  int v = 0;
  ASSERT_TRUE(it.GetNextData(v));
  EXPECT_EQ(v, -32768);
  ASSERT_TRUE(it.GetNextData(v));
  EXPECT_EQ(v, -1);
}

TEST(Queue, SetToLastAndTimeStamp) {
  CGuardedBufferVector queue;
  Fill(queue, 3, 2048);
  Iterator it(&queue);
  // The queue is still open: SetToLast takes the last buffer present and does not wait for more.
  // The time stamp counts the samples before the position, (4096 + 2047) / 22050, about 0.279
  // seconds.
  ASSERT_TRUE(it.SetToLast());
  EXPECT_EQ(it.GetGlobalIndex(), 2u);
  EXPECT_EQ(it.GetLocalIndex(), 2047);
  EXPECT_EQ(it.GetDataSize(), 2u);
  EXPECT_DOUBLE_EQ(it.GetTimeStamp(), (2.0 * 2048 + 2047) / 22050);

  CGuardedBufferVector empty;
  empty.SetNoMoreBufferToAdd(true);
  Iterator none(&empty);
  EXPECT_TRUE(none.SetToLast());
  EXPECT_EQ(none.GetGlobalIndex(), 0u);
  EXPECT_FALSE(none.Valid());
  EXPECT_DOUBLE_EQ(none.GetTimeStamp(), -1.0);

  Iterator unbound;
  EXPECT_FALSE(unbound.Valid());
  EXPECT_FALSE(unbound.SetToLast());
  EXPECT_FALSE(unbound.SetToBegin());
}

TEST(Queue, CopiesOwnTheirPositionAndOutliveTheSource) {
  CGuardedBufferVector queue;
  Fill(queue, 2, 4);
  queue.SetNoMoreBufferToAdd(true);
  auto* source = queue.GetIterator();
  short s;
  // Three reads leave the source on value 2, the third sample of buffer 0.
  for (int i = 0; i < 3; ++i) source->GetNextData(s);
  Iterator copy(*source);
  Iterator assigned;
  assigned = *source;
  EXPECT_TRUE(copy == *source);
  source->GetNextData(s);  // moving the source must not move the copies
  EXPECT_TRUE(copy < *source);
  delete source;

  ASSERT_TRUE(copy.GetData(s));
  EXPECT_EQ(s, 2);
  ASSERT_TRUE(copy.GetNextData(s));
  EXPECT_EQ(s, 3);
  ASSERT_TRUE(assigned.GetNextData(s));
  EXPECT_EQ(s, 3);
  ASSERT_TRUE(assigned.GetNextData(s));
  EXPECT_EQ(s, 4);
  EXPECT_EQ(assigned.GetGlobalIndex(), 1u);
  EXPECT_TRUE(copy < assigned);
  EXPECT_FALSE(assigned < copy);
}

TEST(Queue, OrderNeedsTwoValidIteratorsOfOneQueue) {
  CGuardedBufferVector a, b;
  Fill(a, 1, 4);
  Fill(b, 1, 4);
  a.SetNoMoreBufferToAdd(true);
  b.SetNoMoreBufferToAdd(true);
  Iterator ia(&a), ib(&b), invalid;
  short s;
  ib.GetNextData(s);
  EXPECT_FALSE(ia < ib);
  EXPECT_FALSE(ib < ia);
  EXPECT_FALSE(ia < invalid);
  EXPECT_FALSE(invalid < ia);
  // An invalid iterator is not equal even to itself.
  EXPECT_FALSE(invalid == invalid);
  Iterator before(&a);
  ia.GetNextData(s);
  EXPECT_TRUE(before < ia);  // before the first sample comes first
  ia.Invalidate();
  EXPECT_FALSE(ia.Valid());
  EXPECT_EQ(ia.GetBufferVector(), nullptr);
}

TEST(Queue, RecyclesInOrderBelowBothEnds) {
  CGuardedBufferVector queue;
  Fill(queue, 5, 4);
  std::vector<CWaveBuffer*> original;
  // The pointers are noted first, because a recycled slot gives nullptr afterwards.
  for (size_t k = 0; k < 5; ++k) original.push_back(queue.GetAt(k));

  queue.ResetRecyleCounters();
  EXPECT_EQ(queue.GetRecycledBuffer(), nullptr);  // end 0 is still 0
  queue.SetRecycleEnd(0, 3);
  // Recycled buffers belong to the caller, so they are held here until the test ends.
  std::vector<std::unique_ptr<CWaveBuffer>> taken;
  for (CWaveBuffer* b; (b = queue.GetRecycledBuffer()) != nullptr;) taken.emplace_back(b);
  ASSERT_EQ(taken.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(taken[k].get(), original[k]);
    EXPECT_EQ(queue.GetAt(k), nullptr);
  }
  EXPECT_EQ(queue.GetNumBuffers(), 5u);  // the slots stay

  // The lower end decides: with ends 5 and 4 only buffer 3 is released.
  queue.SetRecycleEnd(1, 4);
  queue.SetRecycleEnd(0, 5);
  CWaveBuffer* fourth = queue.GetRecycledBuffer();
  EXPECT_EQ(fourth, original[3]);
  EXPECT_EQ(queue.GetRecycledBuffer(), nullptr);  // end 1 holds buffer 4 back
  delete fourth;

  // A reader that fell behind the recycling finds the slot empty.
  queue.SetNoMoreBufferToAdd(true);
  Iterator behind(&queue);
  EXPECT_FALSE(behind.Valid());
}

// Readers blocked on an open queue, woken by the producer.
TEST(QueueConcurrency, BlockedReaderWakesOnAddTail) {
  CGuardedBufferVector queue;
  Fill(queue, 1, 2);
  Iterator it(&queue);
  short s;
  // These two reads use up the only buffer, so the next one has to wait.
  it.GetNextData(s);
  it.GetNextData(s);
  auto next = std::async(std::launch::async, [&] {
    short v = 0;
    const bool ok = it.GetNextData(v);
    return std::make_pair(ok, v);
  });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  queue.AddTail(MakeBuffer({42, 43}));
  const auto [ok, value] = next.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, 42);
}

TEST(QueueConcurrency, BlockedReadersWakeOnCompletion) {
  CGuardedBufferVector queue;
  // On an empty open queue, creating the iterator already blocks, just as GetAt(0) does.
  auto first = std::async(std::launch::async, [&] { return std::unique_ptr<Iterator>(queue.GetIterator()); });
  auto second = std::async(std::launch::async, [&] { return queue.GetAt(0); });
  // Both readers must be parked before the queue completes: a reader that
  // arrives after the reopening rightly waits for the new take.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (queue.WaitingReaders() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  if (queue.WaitingReaders() != 2) {
    queue.SetNoMoreBufferToAdd(true);  // lets the readers end before the futures are destroyed
    FAIL() << "the readers never both waited";
  }
  // Completed and at once reopened by a new take: the waiting readers still
  // learn that their take has ended.
  queue.SetNoMoreBufferToAdd(true);
  // Waiters that merely looked at the flag again on waking would find the queue open and go back
  // to sleep.
  queue.SetNoMoreBufferToAdd(false);
  EXPECT_FALSE(first.get()->Valid());
  EXPECT_EQ(second.get(), nullptr);
}

// One producer reusing buffers, two readers each holding one recycle end;
// every sample must arrive once, in order.
TEST(QueueConcurrency, ProducerAndReadersAgreeOnEverySample) {
  constexpr int kBuffers = 3000;
  constexpr int kPer = 256;
  CGuardedBufferVector queue(64);
  queue.ResetRecyleCounters();
  // After a reset, end 1 does not hold recycling back until it is set. Setting it to 0 keeps the
  // producer off buffers that the second reader has not reached.
  queue.SetRecycleEnd(1, 0);

  std::atomic<int> recycled{0};
  std::thread producer([&] {
    for (int k = 0; k < kBuffers; ++k) {
      CWaveBuffer* buffer = queue.GetRecycledBuffer();
      if (buffer) {
        ++recycled;
      } else {
        buffer = new CWaveBuffer;
      }
      const std::vector<short> samples = audiotest::Ramp(kPer, k * kPer);
      buffer->CopyBuffer(reinterpret_cast<const BYTE*>(samples.data()), kPer * 2);
      queue.AddTail(buffer);
      if (k % 100 == 0) std::this_thread::yield();
    }
    queue.SetNoMoreBufferToAdd(true);
  });

  auto reader = [&](int which) {
    Iterator it(&queue);
    uint64_t checksum = 0;
    // Sixteen bits wrap together with the ramp, which repeats every 256 buffers (256 * 256 =
    // 65536).
    uint16_t expected = 0;
    size_t count = 0;
    size_t lastIndex = 0;
    short s;
    while (it.GetNextData(s)) {
      if (static_cast<uint16_t>(s) != expected) return std::make_pair(count, uint64_t{0});
      ++expected;
      ++count;
      checksum = checksum * 31 + static_cast<uint16_t>(s);
      // The end moves only once a sample of a later buffer has been read: the first sample of
      // buffer 5 releases buffers 0 to 4, while 5 itself stays in use.
      if (it.GetGlobalIndex() != lastIndex) {
        lastIndex = it.GetGlobalIndex();
        queue.SetRecycleEnd(which, lastIndex);  // every buffer before this one is read
      }
    }
    return std::make_pair(count, checksum);
  };
  auto a = std::async(std::launch::async, reader, 0);
  auto b = std::async(std::launch::async, reader, 1);
  producer.join();

  uint64_t expectedSum = 0;
  // The sum depends on order, so swapped samples change it. It covers 3000 * 256 = 768000 samples
  // and wraps at 64 bits on both sides.
  for (int i = 0; i < kBuffers * kPer; ++i) expectedSum = expectedSum * 31 + static_cast<uint16_t>(i);
  for (auto* result : {&a, &b}) {
    const auto [count, checksum] = result->get();
    EXPECT_EQ(count, static_cast<size_t>(kBuffers * kPer));
    EXPECT_EQ(checksum, expectedSum);
  }
  // Without any reuse the test would pass without having exercised recycling.
  EXPECT_GT(recycled.load(), 0);
}

}  // namespace
