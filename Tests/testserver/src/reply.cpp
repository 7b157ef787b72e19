/*
 * Builds the JSON answers that routes return and reads typed values out of request bodies. Each
 * reader looks its key up through one shared function and returns either the value or a finished
 * error reply, so a route can pass the failure on unchanged. Failures are values here, not
 * exceptions, and every JSON body is written by the same dump function.
 */
#include "reply.h"

namespace testserver {

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Reply json_reply(const json& body, int status) {
  Reply r;
  r.status = status;
  r.body = dump(body);
  return r;
}

Reply error_reply(int status, std::string_view code, std::string_view message, const json& extra) {
  json body = json::object();
  body["error"] = std::string(message);
  body["code"] = std::string(code);
  // The extra entries are written last, so one named "error" or "code" replaces the standard
  // value. An extra that is not an object is ignored.
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  }
  return json_reply(body, status);
}

// The unexpected wrapper converts to ExpectedOr of any type, so readers with different results can
// all return it directly.
std::unexpected<Reply> fail(int status, std::string_view code, std::string_view message, const json& extra) {
  return std::unexpected(error_reply(status, code, message, extra));
}

namespace {
std::unexpected<Reply> bad_key(std::string_view key, std::string_view what) {
  return fail(400, "bad-request", "The request's \"" + std::string(key) + "\" must be " + std::string(what) + ".");
}
}  // namespace

bool is_whole_number(const json& value) {
  return value.is_number_integer() || value.is_number_unsigned();
}

// The pointer refers into the given object and is valid only while that object lives unchanged. A
// key holding JSON null gives a non-null pointer, which lets callers tell it from an absent key.
ExpectedOr<const json*> field(const json& object, std::string_view key) {
  if (!object.is_object()) return fail(400, "bad-request", "The request body must be a JSON object.");
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

ExpectedOr<std::string> need_string(const json& object, std::string_view key) {
  auto f = field(object, key);
  if (!f) return std::unexpected(f.error());
  // The absent case must be tested first, since it is a null pointer.
  if (!*f || !(*f)->is_string()) return bad_key(key, "a text");
  return (*f)->get<std::string>();
}

ExpectedOr<bool> need_bool(const json& object, std::string_view key) {
  auto f = field(object, key);
  if (!f) return std::unexpected(f.error());
  if (!*f || !(*f)->is_boolean()) return bad_key(key, "true or false");
  return (*f)->get<bool>();
}

ExpectedOr<std::uint64_t> need_u64(const json& object, std::string_view key) {
  auto f = field(object, key);
  if (!f) return std::unexpected(f.error());
  if (!*f) return bad_key(key, "a whole number");
  const json& v = **f;
  // Both number forms are tried because JSON keeps signed and unsigned integers apart. So 5 is
  // accepted, -1 is refused instead of wrapping to a huge value, and 3.0 is refused as a
  // floating-point number.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return bad_key(key, "a whole number");
}

// The result has two layers: the outer one fails on a wrong type, and the inner one is empty when
// the key is absent or null.
ExpectedOr<std::optional<std::string>> opt_string(const json& object, std::string_view key) {
  auto f = field(object, key);
  if (!f) return std::unexpected(f.error());
  if (!*f || (*f)->is_null()) return std::optional<std::string>{};
  if (!(*f)->is_string()) return bad_key(key, "a text or null");
  return std::optional<std::string>((*f)->get<std::string>());
}

ExpectedOr<std::optional<bool>> opt_bool(const json& object, std::string_view key) {
  auto f = field(object, key);
  if (!f) return std::unexpected(f.error());
  if (!*f || (*f)->is_null()) return std::optional<bool>{};
  if (!(*f)->is_boolean()) return bad_key(key, "true or false");
  return std::optional<bool>((*f)->get<bool>());
}

}  // namespace testserver
