// The service client against a scripted protocol-1 service: the handshake and its refusals, replies
// matched to requests, time-outs, callbacks called once whatever happens, the back-off and stopping.
#include "NorvaneDaemonClient.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "Core/EditorHost.h"
#include "NorvaneService_testutil.h"

namespace norvane::plugin_test {
namespace {

// Every reply a callback got, in order, with the thread it ran on.
struct Replies {
  // Callbacks run on the client's own thread or on the caller's, while the test thread reads, so
  // both vectors are filled together under this lock.
  std::mutex mutex;
  std::vector<FNorvaneReply> got;
  std::vector<std::string> threads;
  FNorvaneReplyCallback callback() {
    // The lambda holds a plain pointer to this object. A test must therefore see its requests
    // answered, or destroy the client, before its Replies goes out of scope.
    return FNorvaneReplyCallback::CreateLambda([this](const FNorvaneReply& reply) {
      std::lock_guard lock(mutex);
      got.push_back(reply);
      threads.push_back(EditorHost::CurrentThreadName().ToUtf8());
    });
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  // Returns a copy made under the lock, so a later reply that makes the vector grow cannot
  // invalidate what the test holds. An index past the end throws.
  FNorvaneReply at(size_t i) {
    std::lock_guard lock(mutex);
    return got.at(i);
  }
};

class DaemonClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests compare the thread a callback ran on with "GameThread", so the test thread takes that
    // role before a client exists.
    EditorHost::BecomeGameThread();
    EditorHost::TakeLogLines();
    // The timings are one static object shared by every client. A copy is kept because tests
    // shorten or lengthen them before they call start().
    saved_ = FNorvaneDaemonClient::Timings();
  }
  void TearDown() override {
    // The client goes before the shared timings, the clock and the sleep are put back, so it never
    // runs on under settings that change beneath it.
    client_.Reset();
    FNorvaneDaemonClient::Timings() = saved_;
    EditorHost::SetClock(nullptr);
    EditorHost::SetSleep(nullptr);
  }
  // Replaces any earlier client, whose destruction finishes before the new one starts. The
  // returned reference is good until client_ is reset or start() is called again.
  FNorvaneDaemonClient& start() {
    client_ = MakeUnique<FNorvaneDaemonClient>();
    client_->Start(TEXT("/work/space/Game"), TEXT("3"));
    return *client_;
  }
  // The state changes on the client's thread, so it is waited for rather than read once.
  bool state_is(ENorvaneConnectionState state) {
    return eventually([&] { return client_->GetState() == state; });
  }

  // Declared before client_, so it is destroyed after it: members go in reverse order, and the
  // client never outlives the service it talks to.
  ScriptedService service_;
  TUniquePtr<FNorvaneDaemonClient> client_;
  FNorvaneDaemonClient::FTimings saved_;
};

TEST_F(DaemonClient, HandshakesThenMatchesRepliesToTheirRequests) {
  FNorvaneDaemonClient& client = start();
  // Nothing has answered the hello yet, so the state cannot have moved on to Connected by this
  // point.
  EXPECT_EQ(client.GetState(), ENorvaneConnectionState::Connecting);
  auto connection = service_.accept();
  ASSERT_TRUE(connection);
  // The whole line is compared, so the order of the fields counts too. The "3" given to Start
  // appears twice, as the text clientVersion and as the number pluginRelease.
  EXPECT_EQ(connection->read_line().value_or(""),
            R"({"protocol":1,"clientVersion":"3","pluginRelease":3,"clientKind":"unreal","token":")" +
                service_.token() + R"("})");
  connection->send_line(
      R"({"ok":true,"protocol":1,"daemonVersion":"0.5.1","workspace":"/w","project":"Moon","host":"h1","user":"@ann"})");
  ASSERT_TRUE(client.WaitForConnected(30));
  EXPECT_TRUE(client.GetStatusText().Equals(TEXT("Connected to Norvane.")));
  FString project, host, user;
  client.GetWelcomeInfo(project, host, user);
  EXPECT_EQ(project.ToUtf8() + "|" + host.ToUtf8() + "|" + user.ToUtf8(), "Moon|h1|@ann");
  // The workspace comes from the folder given to Start, as its parent: "/work/space/Game" gives
  // "/work/space". The "/w" in the welcome does not replace it.
  EXPECT_TRUE(client.GetWorkspace().Equals(TEXT("/work/space")));

  Replies replies;
  client.Send(TEXT("status"), nullptr, replies.callback());
  TSharedPtr<FJsonObject> paths = MakeShared<FJsonObject>();
  paths->SetArrayField(TEXT("paths"), {MakeShared<FJsonValueString>(TEXT("a.txt"))});
  client.Send(TEXT("states"), paths, replies.callback());
  client.Send(TEXT("ping"), nullptr, FNorvaneReplyCallback());  // nothing waits for it
  // Ids count up from 1 in the order of the Send calls. A request's own parameters come first in
  // its line, with "op" and "id" added after them.
  EXPECT_EQ(connection->read_line().value_or(""), R"({"op":"status","id":1})");
  EXPECT_EQ(connection->read_line().value_or(""), R"({"paths":["a.txt"],"op":"states","id":2})");
  EXPECT_EQ(connection->read_line().value_or(""), R"({"op":"ping","id":3})");
  // Answered out of order, an event and an unbound reply in between; a line with an id is a reply.
  connection->send_line(R"({"id":2,"ok":false,"error":"the workspace can't be opened"})");
  connection->send_line(R"({"id":3,"ok":true,"data":"pong","event":"stateChanged"})");
  // An unreadable line costs a warning and nothing more: the reply to request 1 that follows on
  // the same connection must still arrive.
  connection->send_line(R"(not json)");
  connection->send_line(R"({"id":1,"ok":true,"data":{"pendingSubmitCount":4}})");
  ASSERT_TRUE(eventually([&] { return replies.count() == 2; }));
  // Replies are stored in order of arrival, so index 0 is the failure sent for id 2 and index 1
  // the success sent for id 1.
  EXPECT_FALSE(replies.at(0).bOk);
  EXPECT_TRUE(replies.at(0).Error.Equals(TEXT("the workspace can't be opened")));
  EXPECT_FALSE(replies.at(0).Data.IsValid());
  EXPECT_TRUE(replies.at(1).bOk);
  ASSERT_TRUE(replies.at(1).Data.IsValid());
  EXPECT_EQ(replies.at(1).Data->GetIntegerField(TEXT("pendingSubmitCount")), 4);
  // A reply from the service runs its callback on the client's own thread, not on the thread that
  // called Send.
  EXPECT_EQ(replies.threads[0], "NorvaneDaemonClient");
  bool warned = false;
  for (const auto& line : EditorHost::TakeLogLines())
    warned |= line.Text.Equals(TEXT("unreadable line from the daemon: not json"));
  EXPECT_TRUE(warned);

  client.Start(TEXT("/elsewhere"), TEXT("9"));  // a second start does nothing
  EXPECT_EQ(service_.ensure_runs(), 1);
}

// A reply's id names one request exactly: an id no request was given (not a whole number, out of
// range, a text) reaches no callback, and each request still gets its own answer.
TEST_F(DaemonClient, AReplyForAnIdNeverAskedReachesNoRequest) {
  FNorvaneDaemonClient& client = start();
  auto connection = service_.accept_and_welcome();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(client.WaitForConnected(30));
  Replies first, second;
  client.Send(TEXT("status"), nullptr, first.callback());
  client.Send(TEXT("status"), nullptr, second.callback());
  // Reading both lines proves that requests 1 and 2 are out and waiting before the stray ids
  // arrive.
  ASSERT_TRUE(connection->read_line());
  ASSERT_TRUE(connection->read_line());
  // Each id would hit a real request if it were converted loosely: 1.5 cut to 1, 2.25 cut to 2,
  // 0.9 rounded to 1, and the quoted "1" read as a number. The other two fall outside the range of
  // ids.
  for (const char* id : {"1.5", "2.25", "0.9", "-1", "1e300", "\"1\""})
    connection->send_line(std::string(R"({"ok":true,"data":{"from":"stray"},"id":)") + id + "}");
  // The true answers go last on the same connection, so the strays have been read by then. A
  // request completed by one of them would hold "stray" instead of its own text.
  connection->send_line(R"({"id":2,"ok":true,"data":{"from":"two"}})");
  connection->send_line(R"({"id":1,"ok":true,"data":{"from":"one"}})");
  ASSERT_TRUE(eventually([&] { return first.count() == 1 && second.count() == 1; }));
  ASSERT_TRUE(first.at(0).Data.IsValid());
  ASSERT_TRUE(second.at(0).Data.IsValid());
  EXPECT_EQ(first.at(0).Data->GetStringField(TEXT("from")).ToUtf8(), "one");
  EXPECT_EQ(second.at(0).Data->GetStringField(TEXT("from")).ToUtf8(), "two");
}

// One way for a handshake to fail: `answer` plays the service's part once the hello has been read,
// and `status` is the exact text the client must then show.
struct RefusalCase {
  const char* name;
  std::function<void(ScriptedService&, ServiceConnection&)> answer;
  const char* status;
};

TEST_F(DaemonClient, EachFailedHandshakeSaysWhyAndIsRetried) {
  // With no delay between attempts, the client is back at the service as soon as one case ends.
  FNorvaneDaemonClient::Timings().ShortRetrySeconds = 0;
  const std::vector<RefusalCase> cases{
      {"refused with a reason",
       [](ScriptedService&, ServiceConnection& c) {
         c.send_line(
             R"({"ok":false,"protocol":1,"daemonVersion":"0.5.1","error":"handshake token rejected; re-run the bootstrap command to read the current token."})");
       },
       "handshake token rejected; re-run the bootstrap command to read the current token."},
      {"refused without one", [](ScriptedService&, ServiceConnection& c) { c.send_line(R"({"ok":false,"error":""})"); },
       "Norvane refused the connection."},
      {"unreadable", [](ScriptedService&, ServiceConnection& c) { c.send_line("[1,2]"); },
       "Norvane sent a handshake this plugin could not read."},
      {"closed", [](ScriptedService&, ServiceConnection& c) { c.close(); },
       "Norvane closed the connection during the handshake."},
  };
  FNorvaneDaemonClient& client = start();
  for (size_t i = 0; i < cases.size(); ++i) {
    const RefusalCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // The first attempt runs `norvane` and connects; each later one tries the stored pipe first, then
    // runs `norvane` and connects again.
    for (size_t k = 0; k < (i == 0 ? 1u : 2u); ++k) {
      auto connection = service_.accept();
      ASSERT_TRUE(connection);
      ASSERT_TRUE(connection->read_line());
      c.answer(service_, *connection);
    }
    // The text is awaited rather than the state, because the state may still be Failed from the
    // case before, while each case has a text of its own.
    ASSERT_TRUE(eventually([&] { return client.GetStatusText().Equals(FString::FromUtf8(c.status)); }))
        << client.GetStatusText().ToUtf8();
    EXPECT_EQ(client.GetState(), ENorvaneConnectionState::Failed);
    EXPECT_FALSE(client.WaitForConnected(30));  // at once: the attempt failed
  }
  // Each retry tries the stored pipe and then asks `norvane` again.
  auto connection = service_.accept_and_welcome();
  ASSERT_TRUE(connection);
  EXPECT_TRUE(state_is(ENorvaneConnectionState::Connected));
  // One run for the first case and one for each of the three later cases make 4. The welcomed
  // attempt came through the stored pipe and added none.
  EXPECT_EQ(service_.ensure_runs(), 4);
}

// A service that takes the hello and never answers it, or starts its answer and never ends the line:
// the attempt gives up at its time limit and is retried on the schedule, rather than the client waiting
// on that one connection for ever.
TEST_F(DaemonClient, AHandshakeNeverAnsweredFailsAtItsTimeLimitAndIsRetried) {
  FNorvaneDaemonClient::Timings().ShortRetrySeconds = 0;
  // Set before start(), and short enough that both passes end quickly.
  FNorvaneDaemonClient::Timings().HandshakeTimeoutSeconds = 0.2;
  // The second text has no line end, so it shows that receiving some bytes does not count as an
  // answer: only a complete line does.
  for (const std::string said : {"", R"({"ok":true,"protocol":1,"project":"Mo)"}) {
    SCOPED_TRACE("the service said '" + said + "'");
    FNorvaneDaemonClient& client = start();
    auto silent = service_.accept();
    ASSERT_TRUE(silent);
    ASSERT_TRUE(silent->read_line());  // the hello, left unanswered or half answered
    // A client slower than the test has given up already and closed its end; the send then fails, and
    // what follows holds all the same.
    if (!said.empty()) (void)platform::send_all(silent->fd(), said);
    ASSERT_TRUE(state_is(ENorvaneConnectionState::Failed)) << client.GetStatusText().ToUtf8();
    EXPECT_TRUE(client.GetStatusText().Equals(TEXT("Norvane did not answer the handshake in time.")));
    // The next attempt tries the stored pipe again, and a service that answers is connected to.
    auto connection = service_.accept_and_welcome();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(state_is(ENorvaneConnectionState::Connected));
    // The client goes before this pass's connection leaves scope. With a retry delay of zero it
    // could otherwise connect again and be taken for the next pass's client.
    client_.Reset();
  }
  // Each pass has a client of its own that runs `norvane` once. The attempts after the time-outs
  // used the stored pipe, so the total is 2.
  EXPECT_EQ(service_.ensure_runs(), 2);
}

TEST_F(DaemonClient, AnUnreadableTokenFailsTheAttempt) {
  // The path names a file that does not exist, so the attempt fails before a hello can be sent,
  // and the test never accepts a connection.
  service_.set_token_path(service_.folder() / "no-such-token");
  FNorvaneDaemonClient& client = start();
  ASSERT_TRUE(state_is(ENorvaneConnectionState::Failed));
  EXPECT_TRUE(client.GetStatusText().Equals(TEXT("Could not read Norvane's daemon token. Is Norvane still running?")));
  bool logged = false;
  // The log is drained just once, so the client must have written this line by the time its state
  // and text show the failure.
  for (const auto& line : EditorHost::TakeLogLines())
    logged |= line.Verbosity == ELogVerbosity::Error &&
              line.Text.Equals(
                  TEXT("connect attempt 1 failed: Could not read Norvane's daemon token. Is Norvane still running?"));
  EXPECT_TRUE(logged);
}

TEST_F(DaemonClient, AuthEventsMoveTheStateAndAreBroadcast) {
  FNorvaneDaemonClient& client = start();
  std::mutex mutex;
  std::vector<std::string> events;
  client.OnEvent.AddLambda([&](const FString& name, const TSharedPtr<FJsonObject>&) {
    std::lock_guard lock(mutex);
    events.push_back(name.ToUtf8());
  });
  auto connection = service_.accept_and_welcome();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(client.WaitForConnected(30));
  // An authChanged event without "signedIn" counts as signed out.
  connection->send_line(R"({"event":"authChanged"})");
  ASSERT_TRUE(state_is(ENorvaneConnectionState::SignedOut));
  EXPECT_TRUE(client.GetStatusText().Equals(TEXT("Not signed in. Sign in with the Norvane app or 'norvane login'.")));
  // The connection is still open, as the next event travels over it, yet being signed out is not
  // being connected, so the wait reports false.
  EXPECT_FALSE(client.WaitForConnected(30));
  // The state follows the event whatever the case of its name, while listeners receive the name
  // exactly as it was sent.
  connection->send_line(R"({"event":"AUTHCHANGED","signedIn":true})");
  ASSERT_TRUE(state_is(ENorvaneConnectionState::Connected));
  connection->send_line(R"({"event":"goingAway","reason":"the daemon is exiting"})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return events.size() == 3;
  }));
  EXPECT_EQ(events, (std::vector<std::string>{"authChanged", "AUTHCHANGED", "goingAway"}));
}

TEST_F(DaemonClient, TimeOutsAreSweptByTheCallerOnTheEditorsClock) {
  double now = 1000;
  // Time stands still unless the test moves it, so each sweep below happens at an exact age of the
  // requests.
  EditorHost::SetClock([&] { return now; });
  FNorvaneDaemonClient& client = start();
  auto connection = service_.accept_and_welcome();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(client.WaitForConnected(30));
  Replies status, refresh, upper;
  client.Send(TEXT("status"), nullptr, status.callback());
  client.Send(TEXT("refresh"), nullptr, refresh.callback());
  // Sent with a capital to show that the longer limit for "refresh" is chosen without regard to
  // case.
  client.Send(TEXT("Refresh"), nullptr, upper.callback());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(connection->read_line());
  now += 9.9;
  client.SweepTimeouts();
  EXPECT_EQ(status.count(), 0u);
  // The requests are now 10 s old. That is the limit for "status", while the two refreshes have 30
  // s.
  now += 0.1;
  client.SweepTimeouts();
  ASSERT_EQ(status.count(), 1u);
  EXPECT_TRUE(status.at(0).Error.Equals(TEXT("The Norvane daemon did not answer in time.")));
  // A timed-out callback runs on the thread that calls SweepTimeouts, unlike a reply from the
  // service.
  EXPECT_EQ(status.threads[0], "GameThread");
  now += 19;  // 29 s
  client.SweepTimeouts();
  EXPECT_EQ(refresh.count() + upper.count(), 0u);
  now += 1;
  client.SweepTimeouts();
  EXPECT_EQ(refresh.count(), 1u);
  EXPECT_EQ(upper.count(), 1u);
  // A late reply is dropped: each callback ran once.
  connection->send_line(R"({"id":1,"ok":true,"data":{}})");
  connection->send_line(R"({"id":2,"ok":true,"data":{}})");
  // This reply is sent after the two late ones on the same connection, so once it arrives they
  // must have been read and dropped.
  Replies after;
  client.Send(TEXT("ping"), nullptr, after.callback());
  ASSERT_TRUE(connection->read_line());
  connection->send_line(R"({"id":4,"ok":true,"data":{}})");
  ASSERT_TRUE(eventually([&] { return after.count() == 1; }));
  EXPECT_EQ(status.count(), 1u);
  EXPECT_EQ(refresh.count(), 1u);
  int warnings = 0;
  for (const auto& line : EditorHost::TakeLogLines())
    warnings += line.Text.StartsWith(TEXT("the Norvane daemon did not answer '"));
  // One warning for each request that timed out: "status", "refresh" and "Refresh". The answered
  // ping adds none.
  EXPECT_EQ(warnings, 3);
}

TEST_F(DaemonClient, EveryPendingCallbackRunsOnceWhenTheConnectionDrops) {
  FNorvaneDaemonClient::Timings().ShortRetrySeconds = 0;
  FNorvaneDaemonClient& client = start();
  auto connection = service_.accept_and_welcome();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(client.WaitForConnected(30));
  Replies replies;
  for (int i = 0; i < 20; ++i) client.Send(TEXT("status"), nullptr, replies.callback());
  // Only one request is read before the close, so the others may be in the socket, in the queue or
  // half written when the connection drops.
  ASSERT_TRUE(connection->read_line());
  connection->close();
  ASSERT_TRUE(eventually([&] { return replies.count() == 20; })) << replies.count();
  for (size_t i = 0; i < 20; ++i) {
    const FString error = replies.at(i).Error;
    // Dropped by the reader, or failed by the writer, whichever reached it first.
    EXPECT_TRUE(error.Equals(TEXT("the connection to Norvane dropped")) ||
                error.Equals(TEXT("not connected to Norvane")) || error.StartsWith(TEXT("pipe write failed")))
        << error.ToUtf8();
  }
  // The reconnect tries the stored pipe first, without running `norvane` again.
  auto again = service_.accept_and_welcome();
  ASSERT_TRUE(again);
  ASSERT_TRUE(client.WaitForConnected(30));
  EXPECT_EQ(service_.ensure_runs(), 1);
  // The new connection neither repeats the dropped requests nor calls their callbacks a second
  // time.
  EXPECT_EQ(replies.count(), 20u);
}

TEST_F(DaemonClient, DestroyingTheClientCompletesWhatWaits) {
  // An hour's wait keeps the client from trying again during the test, and the reset below has to
  // cut that wait short.
  FNorvaneDaemonClient::Timings().ShortRetrySeconds = 3600;
  FNorvaneDaemonClient& client = start();
  // Refused, so the reader waits before its next attempt.
  auto connection = service_.accept();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->read_line());
  connection->send_line(R"({"ok":false,"error":"no"})");
  ASSERT_TRUE(state_is(ENorvaneConnectionState::Failed));
  Replies replies;
  client.Send(TEXT("status"), nullptr, replies.callback());
  client_.Reset();
  // Checked without waiting: the callback must have run by the time the destructor returns.
  ASSERT_EQ(replies.count(), 1u);
  const FString error = replies.at(0).Error;
  EXPECT_TRUE(error.Equals(TEXT("Norvane is shutting down")) || error.Equals(TEXT("not connected to Norvane")))
      << error.ToUtf8();
  // After the stop a request fails at once on the caller's thread.
  FNorvaneDaemonClient stopped;
  // Stop is called on a client that was never started, which has to work as well.
  stopped.Stop();
  Replies late;
  stopped.Send(TEXT("status"), nullptr, late.callback());
  ASSERT_EQ(late.count(), 1u);
  EXPECT_TRUE(late.at(0).Error.Equals(TEXT("not connected to Norvane")));
  EXPECT_EQ(late.threads[0], "GameThread");
}

TEST_F(DaemonClient, StopDoesNotWaitForAWriteBlockedOnAFullSocket) {
  FNorvaneDaemonClient& client = start();
  auto connection = service_.accept_and_welcome();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(client.WaitForConnected(30));
  // The service reads nothing more: the writer fills the socket and blocks in its write.
  TArray<TSharedPtr<FJsonValue>> many;
  // A path is 21 characters, or 24 bytes with its quotes and comma, so one request takes about
  // 480,000 bytes and the forty together about 19 million.
  for (int i = 0; i < 20000; ++i)
    many.Add(MakeShared<FJsonValueString>(FString::Printf(TEXT("Content/%06d.uasset"), i)));
  Replies replies;
  for (int i = 0; i < 40; ++i) {
    TSharedPtr<FJsonObject> params = MakeShared<FJsonObject>();
    params->SetArrayField(TEXT("paths"), many);
    client.Send(TEXT("states"), params, replies.callback());
  }
  // FIONREAD gives the bytes waiting at the service's end. More than 100,000 shows that the writer
  // is at work, and is still well short of one whole request.
  ASSERT_TRUE(eventually([&] {
    int unread = 0;
    return ::ioctl(connection->fd(), FIONREAD, &unread) == 0 && unread > 100000;
  }));
  // Stop runs on another thread so that the test can put a limit of 20 seconds on it.
  auto stopped = std::async(std::launch::async, [&] { client.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  client_.Reset();
  // Every request is completed once, whether it was partly written or still queued.
  EXPECT_EQ(replies.count(), 40u);
}

TEST_F(DaemonClient, RetriesTwoSecondsApartFiveTimesThenEveryThirty) {
  ::setenv("NORVANE_BINARY", (service_.folder() / "missing").c_str(), 1);
  // HOME and PATH are pointed at the service's folder so that no `norvane` installed on the
  // machine is found. The old values are copied because setenv may invalidate the pointers getenv
  // returned.
  const auto saved_home = std::getenv("HOME") ? std::string(std::getenv("HOME")) : std::string();
  const auto saved_path = std::getenv("PATH") ? std::string(std::getenv("PATH")) : std::string();
  ::setenv("HOME", service_.folder().c_str(), 1);
  ::setenv("PATH", service_.folder().c_str(), 1);
  std::mutex mutex;
  double now = 0;
  EditorHost::SetClock([&] {
    std::lock_guard lock(mutex);
    return now;
  });
  // Sleeping moves the clock and returns at once, so the 40 seconds of back-off take almost no
  // real time. Both hooks run on the client's thread, hence the lock.
  EditorHost::SetSleep([&](float seconds) {
    std::lock_guard lock(mutex);
    now += seconds;
  });
  std::vector<double> attempts;
  start();
  ASSERT_TRUE(eventually([&] {
    // Taking the lines also removes them, so the attempts are gathered over several polls.
    for (const auto& line : EditorHost::TakeLogLines())
      if (line.Text.StartsWith(TEXT("connect attempt "))) attempts.push_back(line.Seconds);
    return attempts.size() >= 7;
  }));
  // The clock and sleep hooks refer to `now` and `mutex` in this function, so the client must be
  // gone before the function returns.
  client_.Reset();
  ::setenv("HOME", saved_home.c_str(), 1);
  ::setenv("PATH", saved_path.c_str(), 1);
  // Seven attempts give six gaps: they fall at about 0, 2, 4, 6, 8, 10 and 40 seconds.
  const std::vector<double> expected{2, 2, 2, 2, 2, 30};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(attempts[i + 1] - attempts[i], expected[i], 0.05) << i;
}

}  // namespace
}  // namespace norvane::plugin_test
