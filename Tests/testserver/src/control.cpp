// The test-only control endpoint under /_control (never used by the client), reachable only with
// the control token in the X-Control-Token header. See README.md for the operations.
#include "accounts.h"
#include "routes.h"
#include "server.h"

namespace testserver {

namespace {

// Merges the given keys into a settings record, refusing unknown keys and wrong types.
template <class T>
ExpectedOr<T> merged(const T& current, const json& changes) {
  json j = current;
  if (!changes.is_object()) return fail(400, "bad-request", "The request body must be a JSON object.");
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (!j.contains(it.key())) return fail(400, "bad-request", "Unknown key \"" + it.key() + "\".");
    j[it.key()] = it.value();
  }
  try {
    return j.get<T>();
  } catch (const json::exception& e) {
    return fail(400, "bad-request", e.what());
  }
}

Reply ok() {
  return json_reply(json::object());
}

Reply with_body(Call& call, const std::function<Reply(const json&)>& fn) {
  auto body = call.json_body();
  if (!body) return body.error();
  return fn(body->is_null() ? json::object() : *body);
}

// GET answers a settings record of the state, POST merges keys into it.
template <class T>
void add_record_routes(Router& r, const std::string& path, T State::*member) {
  r.add("GET", path, [member](Call& call) { return json_reply(json(call.state.*member)); });
  r.add("POST", path, [member](Call& call) {
    return with_body(call, [&](const json& b) {
      auto next = merged(call.state.*member, b);
      if (!next) return next.error();
      call.state.*member = *next;
      return json_reply(json(call.state.*member));
    });
  });
}

}  // namespace

void register_control_routes(Server& server) {
  Router& r = server.control();

  r.add("GET", "/_control/info", [](Call& call) {
    json info = call.server.address_line();
    info["now"] = rfc3339(call.now());
    info["nowMs"] = call.now_ms();
    return json_reply(info);
  });

  r.add("GET", "/_control/state", [](Call& call) { return json_reply(call.state.to_json()); });

  add_record_routes(r, "/_control/settings", &State::settings);
  add_record_routes(r, "/_control/limits", &State::limits);
  add_record_routes(r, "/_control/preferences", &State::prefs);

  // {"advanceSeconds": n} or {"advanceMs": n}: moves the test clock forward (or back when negative);
  // {"frozen": true} stops it where it is, {"frozen": false} lets it run again.
  r.add("POST", "/_control/clock", [](Call& call) {
    return with_body(call, [&](const json& b) {
      if (b.contains("frozen")) call.server.freeze_clock(b.value("frozen", false));
      std::int64_t ms = b.value("advanceMs", std::int64_t{0}) + 1000 * b.value("advanceSeconds", std::int64_t{0});
      call.server.advance_clock(ms);
      return json_reply(json{{"now", rfc3339(call.now())}, {"nowMs", call.now_ms()}});
    });
  });

  r.add("POST", "/_control/faults", [](Call& call) {
    return with_body(call, [&](const json& b) {
      auto fault = parse_fault(b);
      if (!fault) return fault.error();
      return json_reply(json{{"id", call.server.add_fault(std::move(*fault))}});
    });
  });
  r.add("GET", "/_control/faults", [](Call& call) { return json_reply(json{{"faults", call.server.faults_json()}}); });
  r.add("DELETE", "/_control/faults", [](Call& call) {
    call.server.clear_faults();
    return ok();
  });
  r.add("DELETE", "/_control/faults/{id}", [](Call& call) {
    if (!call.server.remove_fault(std::strtoull(call.param("id").c_str(), nullptr, 10))) {
      return error_reply(404, "not-found", "No such fault.");
    }
    return ok();
  });
  r.add("POST", "/_control/faults/{id}/release", [](Call& call) {
    if (!call.server.release_fault(std::strtoull(call.param("id").c_str(), nullptr, 10))) {
      return error_reply(404, "not-found", "No such fault.");
    }
    return ok();
  });

  // The request record: ?since=SEQ gives the entries after that one.
  r.add("GET", "/_control/requests", [](Call& call) {
    std::uint64_t since = std::strtoull(call.query("since").value_or("0").c_str(), nullptr, 10);
    return json_reply(json{{"requests", call.server.log_json(since)}});
  });
  r.add("DELETE", "/_control/requests", [](Call& call) {
    call.server.clear_log();
    return ok();
  });

  r.add("GET", "/_control/counters", [](Call& call) {
    return json_reply(json{{"routes", call.server.route_counts()}});
  });

  // {"cert": PEM file, "key": PEM file}: the HTTPS listeners present this certificate from now on.
  r.add("POST", "/_control/tls", [](Call& call) {
    return with_body(call, [&](const json& b) {
      if (auto err = call.server.swap_certificate(b.value("cert", ""), b.value("key", ""))) {
        return error_reply(400, "bad-certificate", *err);
      }
      return json_reply(json{{"fingerprint", call.server.fingerprint()}});
    });
  });

  r.add("GET", "/_control/resumes", [](Call& call) {
    json list = json::array();
    for (const auto& [key, count] : call.server.resumes()) {
      const Account* a = call.state.account(key.first);
      list.push_back({{"handle", a ? a->handle : key.first}, {"device", key.second}, {"count", count}});
    }
    return json_reply(json{{"resumes", list}});
  });

  // Ends session tokens: {"token": T} one, {"handle": H} an account's, {"all": true} every one;
  // with "notify": true their streams hear "revoked".
  r.add("POST", "/_control/expire", [](Call& call) {
    return with_body(call, [&](const json& b) {
      std::string token_hash = b.contains("token") ? sha256_hex(b.value("token", "")) : "";
      std::string owner = lower_ascii(b.value("handle", ""));
      bool all = b.value("all", false);
      bool notify = b.value("notify", false);
      std::size_t n = 0;
      auto pick = [&](const std::string& hash, const Token& t) {
        return all || (!token_hash.empty() && hash == token_hash) || (!owner.empty() && t.owner == owner);
      };
      if (notify) {
        // As a revocation: the token's streams are told.
        std::vector<std::string> picked;
        for (const auto& [hash, t] : call.state.sessions) {
          if (pick(hash, t)) picked.push_back(hash);
        }
        for (const auto& hash : picked) call.server.end_session(call.state, hash);
        n = picked.size();
      } else {
        // An expired token simply stops working.
        n = std::erase_if(call.state.sessions, [&](const auto& item) { return pick(item.first, item.second); });
      }
      return json_reply(json{{"ended", n}});
    });
  });

  // Revokes remember tokens: {"token": T}, {"handle": H} or {"all": true}.
  r.add("POST", "/_control/revoke-remembered", [](Call& call) {
    return with_body(call, [&](const json& b) {
      std::string token_hash = b.contains("token") ? sha256_hex(b.value("token", "")) : "";
      std::string owner = lower_ascii(b.value("handle", ""));
      bool all = b.value("all", false);
      std::size_t n = std::erase_if(call.state.remembered, [&](const auto& item) {
        return all || item.first == token_hash || (!owner.empty() && item.second.owner == owner);
      });
      return json_reply(json{{"revoked", n}});
    });
  });

  // {"handle": H, "seconds": n}: signing in as H is paused for n seconds, as after repeated wrong passwords.
  r.add("POST", "/_control/throttle", [](Call& call) {
    return with_body(call, [&](const json& b) {
      auto& t = call.server.throttles()[lower_ascii(b.value("handle", ""))];
      t.paused_until_ms = call.now_ms() + 1000 * b.value("seconds", call.state.settings.throttle_wait_seconds);
      return ok();
    });
  });

  r.add("POST", "/_control/throttle/clear", [](Call& call) {
    call.server.throttles().clear();
    return ok();
  });

  // Seeds an account: {"handle", "password", "role"?, "displayName"?}. No password rules apply.
  r.add("POST", "/_control/accounts", [](Call& call) {
    return with_body(call, [&](const json& b) {
      std::string handle = b.value("handle", "");
      if (!valid_handle(handle)) return error_reply(400, "bad-handle", "Not a handle: " + handle);
      std::string role = b.value("role", "member");
      if (auto r2 = check_role(role); !r2) return r2.error();
      Account& a = put_account(call.state, handle, b.value("password", ""), role, call.now_ms());
      if (b.contains("displayName")) a.display_name = b.value("displayName", "");
      return json_reply(account_view(a));
    });
  });

  // Seeds a device of an account: {"handle", "id", "name"?}.
  r.add("POST", "/_control/devices", [](Call& call) {
    return with_body(call, [&](const json& b) {
      Account* a = call.state.active_account(b.value("handle", ""));
      if (!a) return error_reply(404, "unknown-account", "No such account.");
      std::string owner = lower_ascii(a->handle);
      std::string id = b.value("id", random_hex(16));
      Device& d = call.state.devices[State::device_key(owner, id)];
      d.owner = owner;
      d.id = id;
      d.name = b.value("name", "Seeded device");
      d.created_ms = d.last_seen_ms = call.now_ms();
      return json_reply(device_view(call.server, call.state, d, false));
    });
  });

  // Seeds a project: {"name", "members"?: [handle]}. Answers {"id", "name", "permanent", "temporary"}.
  r.add("POST", "/_control/projects", [](Call& call) {
    return with_body(call, [&](const json& b) {
      std::string name = b.value("name", "");
      if (name.empty()) return error_reply(400, "bad-request", "A project needs a name.");
      Project& p = create_project(call.state, name, call.now_ms());
      for (const auto& h : b.value("members", std::vector<std::string>{})) {
        if (Account* a = call.state.active_account(h)) p.members.push_back(lower_ascii(a->handle));
      }
      return json_reply(
          json{{"id", p.id}, {"name", p.name}, {"permanent", p.permanent_code}, {"temporary", p.temporary_code}});
    });
  });
}

}  // namespace testserver
