/*
 * Turns JSON text into the server API's records and supplies the readers and writers that a plain
 * field list cannot express. Ordinary records go straight to the json engine through a macro,
 * while FeedEvent, FeedResponse and Role have hand-written code. The bool readers share one
 * protocol: false means that the reader already holds the error, so callers pass false upwards
 * until a from_json takes the error out. A feed answer may be gone through up to three times, each
 * time by a new reader over the same body.
 */
#include "records.h"

namespace norvane::protocol {

// Each record whose from_json is a plain parse needs a line below; one that is only declared in
// the header fails at link time when it is called. FeedResponse is not listed because it defines
// its own.
#define NORVANE_FROM_JSON(Record)                           \
  Parsed<Record> Record::from_json(std::string_view body) { \
    return json::parse<Record>(body);                       \
  }

NORVANE_FROM_JSON(ContentsResponse)
NORVANE_FROM_JSON(ManifestsResponse)
NORVANE_FROM_JSON(UrlsResponse)
NORVANE_FROM_JSON(UploadsResponse)
NORVANE_FROM_JSON(MissingResponse)
NORVANE_FROM_JSON(ConfirmedResponse)
NORVANE_FROM_JSON(ReleaseResponse)
NORVANE_FROM_JSON(CheckoutResponse)
NORVANE_FROM_JSON(LocksResponse)
NORVANE_FROM_JSON(SubmitOpened)
NORVANE_FROM_JSON(ChangesCount)
NORVANE_FROM_JSON(DryRunResponse)
NORVANE_FROM_JSON(SubmitResponse)
NORVANE_FROM_JSON(BatchHistoryResponse)
NORVANE_FROM_JSON(RevisionPage)
NORVANE_FROM_JSON(TreeResponse)
NORVANE_FROM_JSON(SessionResponse)
NORVANE_FROM_JSON(UploadView)
NORVANE_FROM_JSON(PartsResponse)

#undef NORVANE_FROM_JSON

// ---------------------------------------------------------------- change feed

bool read_value(json::Reader& r, FeedEvent& out) {
  if (!r.begin_object("struct FeedEvent")) return false;
  // seq and kind may come in any order among other members. The flags record their arrival, since
  // a seq of 0 or an empty kind could also have been sent.
  bool first = true, has = false, seen_seq = false, seen_kind = false;
  std::string_view key;
  for (;;) {
    if (!r.next_key(first, key, has)) return false;
    if (!has) break;
    if (key == "seq") {
      if (seen_seq) return r.fail_duplicate(key);
      seen_seq = true;
      if (!r.colon() || !r.read_i64(out.seq)) return false;
    } else if (key == "kind") {
      if (seen_kind) return r.fail_duplicate(key);
      seen_kind = true;
      if (!r.colon() || !r.read_string(out.kind)) return false;
    } else {
      // key is only a view, so the payload's own copy of the name is made before the reader moves
      // on to the value.
      std::string name(key);
      json::Value v;
      if (!r.colon() || !r.read_value(v)) return false;
      out.payload.insert_or_assign(std::move(name), std::move(v));
    }
  }
  if (!r.end_object()) return false;
  if (!seen_seq) return r.fail_missing("seq");
  if (!seen_kind) return r.fail_missing("kind");
  return true;
}

namespace {

// Reads one shape of the feed answer. Values skipped under unknown keys are read in full, so that a
// malformed body fails as malformed whatever shape it was tried as.
template <class Shape>
bool try_shape(json::Reader& r, Shape& out) {
  r.set_strict_skip(true);
  // Without this check a record would also be read from its array form, such as [[],12].
  if (r.peek() != '{') return r.fail("not an object");
  return json::read_value(r, out);
}

}  // namespace

Parsed<FeedResponse> FeedResponse::from_json(std::string_view body) {
  {
    json::Reader r(body);
    FeedEvents events;
    if (try_shape(r, events)) {
      // Once the events shape has matched, the choice is settled: text after it is an error, and
      // the snapshot is not tried.
      if (!r.finish()) return std::unexpected(r.take_error());
      return FeedResponse{std::move(events)};
    }
    // Only a mismatch of content goes on to the next step; broken JSON is reported with its own
    // position.
    if (r.error().syntax) return std::unexpected(r.take_error());
  }
  {
    // The events shape failed on what the body says; the whole body must still be well-formed.
    json::Reader r(body);
    json::Value whole;
    // There is no finish() here, so {"cursor":1} x passes this step and then fails as matching
    // neither shape.
    if (!r.read_value(whole)) return std::unexpected(r.take_error());
  }
  json::Reader r(body);
  FeedSnapshot snapshot;
  if (try_shape(r, snapshot)) {
    if (!r.finish()) return std::unexpected(r.take_error());
    return FeedResponse{std::move(snapshot)};
  }
  return std::unexpected(json::Error{"data did not match any variant of untagged enum FeedResponse"});
}

// ---------------------------------------------------------------- devices

json::Value DeviceView::to_value() const {
  return json::Value::Object{{"current", current},     {"id", id},     {"lastSeenAt", lastSeenAt},
                             {"locksHeld", locksHeld}, {"name", name}, {"owner", owner}};
}

Parsed<std::vector<DeviceView>> read_device_list(const json::Value& v) {
  return json::from_value<std::vector<DeviceView>>(v);
}

// ---------------------------------------------------------------- roles

std::string_view role_name(Role role) {
  return role == Role::admin ? "admin" : "member";
}

void write_value(json::Writer& w, Role role) {
  w.string(role_name(role));
}

// A role is its name as a string, or an object whose one member is the name with the value null.
bool read_value(json::Reader& r, Role& out) {
  // Returns what the reader itself should return: true with out set, or false with the unknown
  // name reported.
  auto match = [&](std::string_view name) {
    if (name == "member")
      out = Role::member;
    else if (name == "admin")
      out = Role::admin;
    else
      return r.fail(json::unknown_variant(name, {"member", "admin"}));
    return true;
  };
  std::string_view name;
  int c = r.peek();
  if (c == '"') return r.read_string_view(name) && match(name);
  if (c < 0) return r.fail_next("EOF while parsing a value");
  if (c != '{') return r.fail_next("expected value");
  if (!r.enter()) return false;
  r.bump();
  int d = r.peek();
  if (d < 0) return r.fail_next("EOF while parsing a value");
  // For {} the next character is a closing brace, which starts no value, and the error then reads
  // "expected value".
  if (d != '"') return r.invalid_type("variant identifier");
  if (!r.read_string_view(name) || !match(name) || !r.colon() || !r.read_null()) return false;
  r.leave();
  // Only the closing brace may follow the null. A comma fails, so a second member is refused even
  // if it names a known role.
  int e = r.peek();
  if (e == '}') {
    r.bump();
    return true;
  }
  if (e < 0) return r.fail("EOF while parsing an object", true);
  return r.fail("expected value", true);
}

}  // namespace norvane::protocol

namespace norvane::json {

// Reads this one value from the caller's reader; whatever follows it in the body, and finish(),
// stay with the caller.
bool read_manifest_map(Reader& r, std::map<std::string, protocol::Manifest>& out) {
  return read_value(r, out);
}

bool read_header_map(Reader& r, std::map<std::string, std::string>& out) {
  return read_value(r, out);
}

std::expected<std::vector<std::uint64_t>, Error> u64s_from_array(const Value& v) {
  return from_value<std::vector<std::uint64_t>>(v);
}

}  // namespace norvane::json
