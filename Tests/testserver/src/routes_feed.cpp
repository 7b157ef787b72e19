// The per-project change feed and the /api/changes event stream.
#include "files_area.h"
#include "routes.h"

#include <httplib.h>

#include <charconv>

namespace testserver {

namespace {

// Lets clients follow changes in two ways: by asking for a project's events after a cursor, or by
// holding an event stream open. The feed answers with events or, when the page calls for it, a
// bare snapshot marker, each with a cursor and the epoch. The stream handler opens a stream in the
// runtime, takes its faults, and leaves a callback that waits for queued events, writes them, and
// closes the stream on failure or revocation.
Reply feed(Call& call) {
  NV_PROJECT(files);
  std::int64_t after = 0;
  if (auto text = call.query("after")) {
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), after);
    if (ec != std::errc{} || p != text->data() + text->size())
      return error_reply(400, "bad-request", "The feed's \"after\" must be a whole number.");
  }
  FeedPage page = files.feed.page(after, call.query("epoch"));
  if (page.snapshot) return json_reply({{"snapshot", true}, {"cursor", page.cursor}, {"epoch", files.feed.epoch()}});
  json events = json::array();
  for (const auto& e : page.events) events.push_back(to_json(e));
  return json_reply({{"events", events}, {"cursor", page.cursor}, {"epoch", files.feed.epoch()}});
}

Reply changes(Call& call) {
  FilesRuntime& rt = files_runtime(call);
  const FilesSettings& settings = files_state(call.state).settings;
  bool hello = true;
  {
    std::lock_guard lock(rt.faults_mu);
    if (rt.faults.no_hello > 0) {
      --rt.faults.no_hello;
      hello = false;
    }
  }
  auto stream = rt.streams.open(call.owner, call.token_hash, settings.max_streams, hello);
  if (!stream) return error_reply(503, "too-many-streams", "This account has too many change streams open.");
  std::int64_t keep_alive = settings.keep_alive_ms;
  std::optional<std::uint64_t> cut;
  {
    // The cut is taken after the stream was opened, so a refused one does not use it up. Pack
    // fetches draw on the same armed cut, and whichever comes first gets it.
    std::lock_guard lock(rt.faults_mu);
    if (rt.faults.cut_armed) cut = rt.faults.cut_after;
    rt.faults.cut_armed = false;
  }
  auto sent = std::make_shared<std::uint64_t>(0);
  Reply reply;
  reply.content_type = "text/event-stream";
  reply.stream = [&rt, stream, keep_alive, cut, sent](std::size_t, httplib::DataSink& sink) {
    auto write = [&](const std::string& text) {
      std::size_t n = text.size();
      // With a cut at 10 and 8 bytes sent, a text of 5 is trimmed to 2. The short count then makes
      // write return false, which ends the stream.
      if (cut) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *cut - std::min(*cut, *sent)));
      if (n > 0 && !sink.write(text.data(), n)) return false;
      *sent += n;
      return n == text.size();
    };
    std::deque<std::string> out;
    bool revoked = false;
    // Without a keep-alive the wait is still given 1000 ms, so that control returns here to notice
    // a client that has gone.
    bool running = rt.streams.wait(stream, keep_alive > 0 ? keep_alive : 1000, out, revoked);
    bool ok = running && sink.is_writable();
    for (const auto& e : out) ok = ok && write(e);
    if (ok && revoked) {
      ok = write("event: revoked\ndata: {}\n\n");
      if (ok) sink.done();
      rt.streams.close(stream);
      return ok;
    }
    if (ok && out.empty() && keep_alive > 0) ok = write(": keep-alive\n");
    if (!ok) rt.streams.close(stream);
    return ok;
  };
  return reply;
}

}  // namespace

void register_feed_routes(Server& server) {
  Router& api = server.api();
  RouteOptions session{Auth::session};
  api.add("GET", "/api/projects/{project}/feed", session, feed);
  api.add("GET", "/api/changes", session, changes);
}

}  // namespace testserver
