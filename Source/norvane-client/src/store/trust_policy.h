// The trust decision for one server origin: how a connection to it is secured.
#pragma once

#include <string>
#include <utility>

namespace norvane::store {

struct TrustPolicy {
  enum class Kind { Plain, Pin, Ca, Unknown };
  Kind kind = Kind::Unknown;
  std::string fingerprint;  // Pin only

  static TrustPolicy plain() { return {Kind::Plain, {}}; }
  static TrustPolicy pin(std::string fp) { return {Kind::Pin, std::move(fp)}; }
  static TrustPolicy ca() { return {Kind::Ca, {}}; }
  static TrustPolicy unknown() { return {Kind::Unknown, {}}; }

  bool operator==(const TrustPolicy&) const = default;
};

}  // namespace norvane::store
