#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "daemon/frontend/frontend.h"

namespace norvane::daemon::frontend {
namespace {

using namespace std::chrono_literals;

// A connection over a socket pair whose other end the test plays as the service.
struct Fixture {
  std::optional<Connection> connection;
  client::LineReader service_in;
  client::Writer service_out;

  Fixture() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto front = client::split(platform::UniqueFd(fds[0]));
    auto service = client::split(platform::UniqueFd(fds[1]));
    connection = Connection::make(std::move(front->first), std::move(front->second), json::Value::Object{{"ok", true}},
                                  true, paths::ServicePaths{});
    service_in = std::move(service->first);
    service_out = std::move(service->second);
  }
  json::Value next_request() {
    auto v = client::read_message(service_in, 5s);
    EXPECT_TRUE(v);
    return v ? *v : json::Value();
  }
  void send(std::string_view line) { ASSERT_FALSE(service_out.write_all(std::string(line) + "\n")); }
  void close_service() {
    service_in = client::LineReader();
    service_out = client::Writer();
  }
};

std::int64_t id_of(const json::Value& v) {
  return v.find("id")->as_i64().value();
}

TEST(Connection, RequestsGetTheirOwnRepliesInAnyOrder) {
  Fixture f;
  auto first = std::async(std::launch::async, [&] { return f.connection->request(json::Value::Object{{"op", "a"}}); });
  const json::Value r1 = f.next_request();
  auto second = std::async(std::launch::async, [&] { return f.connection->request(json::Value::Object{{"op", "b"}}); });
  const json::Value r2 = f.next_request();
  EXPECT_EQ(id_of(r1), 1);
  EXPECT_EQ(id_of(r2), 2);
  EXPECT_EQ(r1.find("op")->if_string()->front(), 'a');
  // Answered in the other order, with noise between: an event-shaped reply, a reply nobody waits for,
  // a line that is not JSON and events without an integer id.
  f.send(R"({"id":7,"event":"x"})");
  f.send(R"({"id":99,"ok":true})");
  f.send(R"({"id":-1,"ok":true})");
  f.send("not json");
  f.send(R"({"id":1.0,"ok":true})");
  f.send(R"({"id":"2","ok":true})");
  f.send(R"({"data":"second","id":2,"ok":true})");
  f.send(R"({"data":"first","id":1,"ok":true})");
  EXPECT_EQ(json::to_json(*second.get()), R"({"data":"second","id":2,"ok":true})");
  EXPECT_EQ(json::to_json(*first.get()), R"({"data":"first","id":1,"ok":true})");

  auto events = f.connection->take_events();
  ASSERT_TRUE(events);
  EXPECT_FALSE(f.connection->take_events());
  EXPECT_EQ(json::to_json(*events->pop_for(1s)), R"({"event":"x","id":7})");
  EXPECT_EQ(json::to_json(*events->pop_for(1s)), R"({"id":1.0,"ok":true})");
  EXPECT_EQ(json::to_json(*events->pop_for(1s)), R"({"id":"2","ok":true})");
  EXPECT_FALSE(events->pop_for(20ms));
  f.close_service();
  EXPECT_FALSE(events->pop());  // the queue ends with the connection
}

// A reply nested deeper than the reader goes (a server's answer passed on whole can be) still answers
// its request, with the reader's reason; an event as deep is dropped without answering anything.
TEST(Connection, AReplyTooDeepToReadFailsItsRequestInsteadOfLeavingItWaiting) {
  Fixture f;
  // Held by the handler as well: a request left waiting is answered only once the reader ends.
  auto deep = std::make_shared<std::promise<std::expected<json::Value, std::string>>>();
  f.connection->request_async(json::Value::Object{}, [deep](auto r) { deep->set_value(std::move(r)); });
  EXPECT_EQ(id_of(f.next_request()), 1);
  auto next = std::async(std::launch::async, [&] { return f.connection->request(json::Value::Object{}); });
  EXPECT_EQ(id_of(f.next_request()), 2);
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  f.send(R"({"event":"x","id":1,"data":)" + nested + "}");
  f.send(R"({"data":{"body":)" + nested + R"(},"id":1,"ok":true})");
  f.send(R"({"id":2,"ok":true})");
  // The lines are read in order: once the second request has its reply, the first has its answer.
  EXPECT_EQ(json::to_json(*next.get()), R"({"id":2,"ok":true})");
  auto answer = deep->get_future();
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << "the request was left waiting";
  const auto got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(std::string(kUnreadableReplyText) + ": ")) << got.error();
}

TEST(Connection, ARequestReplacesAnyIdItHad) {
  Fixture f;
  auto reply = std::async(std::launch::async, [&] {
    return f.connection->request(json::Value::Object{{"op", "a"}, {"id", 55}});
  });
  EXPECT_EQ(json::to_json(f.next_request()), R"({"id":1,"op":"a"})");
  f.send(R"({"id":1,"ok":false,"error":"no"})");
  EXPECT_EQ(json::to_json(*reply.get()), R"({"error":"no","id":1,"ok":false})");  // a failure reply is a reply
}

TEST(Connection, ClosingFailsWaitingAndLaterRequests) {
  Fixture f;
  auto waiting = std::async(std::launch::async, [&] { return f.connection->request(json::Value::Object{}); });
  f.next_request();
  EXPECT_FALSE(f.connection->closed_within(10ms));
  f.close_service();
  EXPECT_EQ(waiting.get().error(), kClosedText);
  f.connection->closed();
  EXPECT_TRUE(f.connection->closed_within(0ms));
  EXPECT_EQ(f.connection->request(json::Value::Object{}).error(), kClosedText);
}

TEST(Connection, AsyncRequestsAnswerOnceEachAndMaySendFromTheirHandler) {
  Fixture f;
  std::promise<std::string> chained;
  std::promise<std::string> dropped;
  // The first reply's handler sends the next request from the reader thread itself.
  f.connection->request_async(json::Value::Object{{"op", "a"}}, [&](std::expected<json::Value, std::string> r) {
    ASSERT_TRUE(r);
    f.connection->request_async(json::Value::Object{{"op", "b"}}, [&](std::expected<json::Value, std::string> r2) {
      chained.set_value(r2 ? json::to_json(*r2) : r2.error());
    });
  });
  EXPECT_EQ(id_of(f.next_request()), 1);
  f.send(R"({"id":1,"ok":true})");
  EXPECT_EQ(id_of(f.next_request()), 2);
  f.send(R"({"id":2,"ok":true,"data":1})");
  EXPECT_EQ(chained.get_future().get(), R"({"data":1,"id":2,"ok":true})");
  // A request in flight when the connection ends is answered with the closed text, once.
  int answers = 0;
  f.connection->request_async(json::Value::Object{}, [&](std::expected<json::Value, std::string> r) {
    ++answers;
    dropped.set_value(r ? "reply" : r.error());
  });
  f.next_request();
  f.close_service();
  EXPECT_EQ(dropped.get_future().get(), kClosedText);
  f.connection->closed();
  EXPECT_EQ(answers, 1);
  std::string late;
  f.connection->request_async(json::Value::Object{}, [&](auto r) { late = r ? "reply" : r.error(); });
  EXPECT_EQ(late, kClosedText);
  f.connection->request_async(json::Value(1), [&](auto r) { late = r ? "reply" : r.error(); });
  EXPECT_EQ(late, "a request is a JSON object");
}

TEST(Connection, ALineOverTheCapClosesTheConnection) {
  Fixture f;
  auto waiting = std::async(std::launch::async, [&] { return f.connection->request(json::Value::Object{}); });
  f.next_request();
  std::thread flood([&] {
    const std::string chunk(1 << 20, 'x');
    for (std::size_t sent = 0; sent <= client::kLineCap; sent += chunk.size())
      if (f.service_out.write_all(chunk)) break;
  });
  EXPECT_EQ(waiting.get().error(), kClosedText);
  flood.join();
  EXPECT_TRUE(f.connection->closed_within(5s));
}

// Requests racing the end of the stream all come back: none is left waiting on a waiter that the reader
// will never answer.
TEST(Connection, NoWaiterIsLeftWhenTheConnectionClosesUnderLoad) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    std::atomic<bool> go{false};
    std::vector<std::future<std::expected<json::Value, std::string>>> requests;
    for (int i = 0; i < 8; ++i)
      requests.push_back(std::async(std::launch::async, [&] {
        while (!go) std::this_thread::yield();
        std::expected<json::Value, std::string> last = std::unexpected(std::string());
        for (int n = 0; n < 50 && (last = f.connection->request(json::Value::Object{})).has_value(); ++n) {}
        return last;
      }));
    // The service answers a few requests, then goes away in the middle of the stream.
    std::thread service([&] {
      for (int answered = 0; answered < round; ++answered) {
        auto request = client::read_message(f.service_in, 5s);
        if (!request) break;
        f.send("{\"id\":" + std::to_string(id_of(*request)) + ",\"ok\":true}");
      }
      f.close_service();
    });
    go = true;
    for (auto& r : requests) {
      ASSERT_EQ(r.wait_for(10s), std::future_status::ready) << "a request was left waiting";
      EXPECT_FALSE(r.get());
    }
    service.join();
  }
}

}  // namespace
}  // namespace norvane::daemon::frontend
