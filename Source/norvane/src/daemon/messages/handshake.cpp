/*
 * Converts the handshake records to and from JSON through the field list each type declares in
 * json_fields(), so a key is added or renamed there and not here. The Refusal factories fill in
 * the protocol number and text for the kind of peer being refused.
 */
#include "daemon/messages/handshake.h"

#include "daemon/messages/values.h"

namespace norvane::daemon::messages {

std::expected<Hello, json::Error> Hello::from_value(const json::Value& value) {
  return json::from_value<Hello>(value);
}

std::expected<Hello, json::Error> Hello::from_line(std::string_view line) {
  return json::parse<Hello>(line);
}

json::Value Hello::to_value() const {
  return as_value(*this);
}

json::Value ServerEntry::to_value() const {
  return as_value(*this);
}

json::Value WorkspaceView::to_value() const {
  return as_value(*this);
}

std::string Welcome::serialize() const {
  return json::to_json(*this);
}

json::Value Welcome::to_value() const {
  return as_value(*this);
}

std::string Refusal::serialize() const {
  return json::to_json(*this);
}

// Differs from for_plugin only in the protocol number, 2 here and 1 there. The values are
// positional, so they must follow the member order of Refusal.
Refusal Refusal::for_client(std::string_view version, std::string_view error) {
  return Refusal{false, kFrontendProtocol, std::string(version), std::string(error)};
}

Refusal Refusal::client_token_rejected(std::string_view version) {
  return for_client(version, kClientTokenRejected);
}

Refusal Refusal::for_plugin(std::string_view version, std::string_view error) {
  return Refusal{false, kPluginProtocol, std::string(version), std::string(error)};
}

Refusal Refusal::plugin_token_rejected(std::string_view version) {
  return for_plugin(version, "handshake token rejected; re-run the bootstrap command to read the current token.");
}

}  // namespace norvane::daemon::messages
