// The stand-in's tasks and queue: work handed to the game thread runs there, in order, when the host
// pumps it; the many-producer queue keeps each producer's order and loses nothing.
#include <gtest/gtest.h>

#include <thread>

#include "Async/Async.h"
#include "Containers/Queue.h"
#include "Core/EditorHost.h"
#include "Framework/Notifications/NotificationManager.h"
#include "Widgets/Notifications/SNotificationList.h"

namespace {

// Two behaviours are exercised here: work passed from a background task back to the game thread,
// and integers passed from four threads through one queue. Game-thread work stays queued until the
// host pumps it, so the first test waits, checks that nothing ran, then pumps. The second joins
// its producers before draining the queue on the test's own thread.
TEST(EditorTasks, GameThreadTasksRunWhenTheHostPumps) {
  EditorHost::BecomeGameThread();
  std::vector<std::string> ran;
  AsyncTask(ENamedThreads::AnyBackgroundThreadNormalTask, [&ran] {
    const std::string worker = EditorHost::CurrentThreadName().ToUtf8();
    AsyncTask(ENamedThreads::GameThread, [&ran, worker] {
      // The first 16 characters are exactly "BackgroundWorker"; whatever follows in the thread's
      // name is cut off before the comparison.
      ran.push_back(worker.substr(0, 16) + " -> " + EditorHost::CurrentThreadName().ToUtf8());
      FSlateNotificationManager::Get().QueueNotification(new FNotificationInfo(FText::FromString(TEXT("done"))));
    });
  });
  EditorHost::WaitForBackgroundTasks();
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(EditorHost::PumpGameThread(), 1);
  EXPECT_EQ(ran, std::vector<std::string>{"BackgroundWorker -> GameThread"});
  const auto shown = EditorHost::TakeNotifications();
  ASSERT_EQ(shown.Num(), 1);
  EXPECT_EQ(shown[0].Thread.ToUtf8(), "GameThread");
  EXPECT_TRUE(IsInGameThread());
}

TEST(EditorTasks, TheManyProducerQueueKeepsEachProducersOrder) {
  TQueue<int32, EQueueMode::Mpsc> queue;
  std::vector<std::thread> producers;
  for (int32 p = 0; p < 4; ++p)
    producers.emplace_back([&queue, p] {
      // The producer and its counter share one number: 200345 is producer 2's item 345. Counters
      // stay below 100000, so division and remainder separate them again.
      for (int32 i = 0; i < 10000; ++i) queue.Enqueue(p * 100000 + i);
    });
  for (auto& t : producers) t.join();
  std::vector<int32> last(4, -1);
  int32 item = 0, count = 0;
  while (queue.Dequeue(item)) {
    const int32 p = item / 100000, i = item % 100000;
    EXPECT_EQ(i, last[p] + 1);
    last[p] = i;
    ++count;
  }
  EXPECT_EQ(count, 40000);
  EXPECT_TRUE(queue.IsEmpty());
}

}  // namespace
