/*
 * Turns replies, command results and pushed events into JSON text, and reads a command result back
 * from a parsed value. Reply lines and the value form go through a JSON object, which sorts their
 * keys; the text form of an envelope and the events are written piece by piece, so the order of
 * the calls is the order on the wire. Reading goes through a private mirror of the envelope that
 * adds a range check on the code.
 */
#include "daemon/messages/reply.h"

#include <cstdlib>

#include "daemon/messages/values.h"

namespace norvane::daemon::messages {

namespace {

// A signed 32-bit integer, with the reader's texts for other values.
struct Int32 {
  std::int32_t value = 0;
};

// Takes the whole value first so that the error can quote it. A non-integer such as "0" is an
// invalid type, while 2147483648 is an integer one past the top of the range and so an invalid
// value.
bool read_value(json::Reader& r, Int32& out) {
  json::Value v;
  if (!r.read_value(v)) return false;
  // An integer may be held as unsigned or as signed, so both forms are tried.
  const bool integer = v.if_u64() || std::get_if<std::int64_t>(&v.data());
  if (!integer) return r.fail("invalid type: " + json::describe(v) + ", expected i32");
  const auto wide = v.as_i64();
  if (!wide || *wide < INT32_MIN || *wide > INT32_MAX)
    return r.fail("invalid value: " + json::describe(v) + ", expected i32");
  out.value = static_cast<std::int32_t>(*wide);
  return true;
}

// The order of the fields below is also the order of the array form: [2,false,null,"e"] reads as
// code 2, ok false, null data and error "e".
struct EnvelopeFields {
  Int32 code;
  bool ok = false;
  json::Value data;
  std::optional<std::string> error;
  static constexpr std::string_view json_name = "Envelope";
  static constexpr auto json_fields() {
    return std::tuple{json::required("code", &EnvelopeFields::code), json::required("ok", &EnvelopeFields::ok),
                      json::required("data", &EnvelopeFields::data), json::optional("error", &EnvelopeFields::error)};
  }
};

}  // namespace

std::string Reply::ok_line(std::int64_t id, json::Value data) {
  json::Value::Object line;
  line.emplace("id", id);
  line.emplace("ok", true);
  line.emplace("data", std::move(data));
  return json::to_json(json::Value(std::move(line)));
}

std::string Reply::error_line(std::int64_t id, std::string_view message, json::Value extra) {
  json::Value::Object line;
  line.emplace("id", id);
  line.emplace("ok", false);
  line.emplace("error", message);
  // Runs after the line's own keys are in, so a key in `extra` wins, even id or ok. Anything but
  // an object is skipped.
  if (json::Value::Object* keys = extra.if_object())
    for (auto& [key, value] : *keys) line.insert_or_assign(key, std::move(value));
  return json::to_json(json::Value(std::move(line)));
}

std::string Envelope::serialize() const {
  json::Writer w;
  w.raw("{\"code\":");
  w.i64(code);
  w.raw(",\"ok\":");
  w.boolean(ok);
  w.raw(",\"data\":");
  json::write_value(w, data);
  w.raw(",\"error\":");
  json::write_value(w, error);
  w.put('}');
  // The move is spelled out because returning a member would otherwise copy it.
  return std::move(w.out);
}

json::Value Envelope::to_value() const {
  json::Value::Object v;
  v.emplace("code", code);
  v.emplace("ok", ok);
  v.emplace("data", data);
  v.emplace("error", error ? json::Value(*error) : json::Value());
  return v;
}

Envelope Envelope::failure(std::int32_t code, std::string message) {
  return Envelope{code, false, json::Value(), std::move(message)};
}

std::expected<Envelope, json::Error> Envelope::from_value(const json::Value& value) {
  auto read = json::from_value<EnvelopeFields>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return Envelope{read->code.value, read->ok, std::move(read->data), std::move(read->error)};
}

namespace {

// Visitor for the part after the event name. Each key puts a comma in front of itself, so the
// object must already be open with one key in it, and the caller closes it.
struct EventWriter {
  json::Writer& w;
  void key(std::string_view k) {
    w.put(',');
    w.key(k);
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    w.string(v);
  }
  void flag(std::string_view k, bool v) {
    key(k);
    w.boolean(v);
  }
  void number(std::string_view k, std::uint64_t v) {
    key(k);
    w.u64(v);
  }
  void text_if(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
  }

  void operator()(const event::WorkspaceChanged& e) {
    text("workspace", e.workspace);
    key("paths");
    // Goes through the generic writer so that unknown paths become null; `text_if` would drop the
    // key.
    json::write_value(w, e.paths);
    if (e.server) flag("server", true);
  }
  void operator()(const event::Transfer& e) {
    text("id", std::to_string(e.id));
    text("kind", e.kind);
    text("path", e.path);
    number("bytes", e.bytes);
    number("total", e.total);
    flag("done", e.done);
    text_if("error", e.error);
    if (e.backup) flag("backup", true);
    text_if("build", e.build);
    text_if("to", e.to);
  }
  void operator()(const event::Server& e) {
    text("host", e.host);
    flag("signedIn", e.signedIn);
    if (e.retryAfter) number("retryAfter", *e.retryAfter);
  }
  void operator()(const event::Notice& e) {
    text("level", e.level);
    text("message", e.message);
  }
  void operator()(const event::GoingAway& e) { text("reason", e.reason); }
  void operator()(const event::Welcome& e) {
    key("servers");
    json::write_value(w, e.servers);
    key("workspaces");
    json::write_value(w, e.workspaces);
  }
};

// Indexed by the variant's alternative, so the order must follow `Event`. The assertion below
// compares only the counts: two swapped names would still compile and mislabel events.
constexpr std::string_view kEventNames[] = {"workspaceChanged", "transfer", "server", "notice", "goingAway", "welcome"};
static_assert(std::size(kEventNames) == std::variant_size_v<Event>);

}  // namespace

void serialize_event(const Event& e, std::string& out) {
  json::Writer w;
  // Borrows the caller's buffer to append to what it holds; the last line hands it back.
  w.out = std::move(out);
  w.raw("{\"event\":");
  w.string(kEventNames[e.index()]);
  std::visit(EventWriter{w}, e);
  w.put('}');
  out = std::move(w.out);
}

std::string event_line(const Event& e) {
  std::string out;
  serialize_event(e, out);
  return out;
}

}  // namespace norvane::daemon::messages
