// The request line of a front end: a numeric `id` and the `op` naming what is asked, with the op's keys
// at the same level.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json.h"

namespace norvane::daemon::messages {

namespace op {

using json::defaulted;
using json::optional;
using json::required;
using Texts = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

struct Command {
  Texts argv;
  std::string cwd;
  TextMap env;
  std::optional<std::string> stdin_text;
  bool text = false;
  static constexpr std::string_view json_name = "command";
  static constexpr auto json_fields() {
    return std::tuple{required("argv", &Command::argv), required("cwd", &Command::cwd), defaulted("env", &Command::env),
                      optional("stdin", &Command::stdin_text), defaulted("text", &Command::text)};
  }
  bool operator==(const Command&) const = default;
};

struct Subscribe {
  json::Value workspaces;  // an array of roots, or anything else (null too) for every workspace
  static constexpr std::string_view json_name = "subscribe";
  static constexpr auto json_fields() { return std::tuple{required("workspaces", &Subscribe::workspaces)}; }
  bool operator==(const Subscribe&) const = default;
};

struct Tree {
  std::string workspace;
  std::optional<Texts> paths;
  static constexpr std::string_view json_name = "tree";
  static constexpr auto json_fields() {
    return std::tuple{required("workspace", &Tree::workspace), optional("paths", &Tree::paths)};
  }
  bool operator==(const Tree&) const = default;
};

struct Refresh {
  std::string workspace;
  static constexpr std::string_view json_name = "refresh";
  static constexpr auto json_fields() { return std::tuple{required("workspace", &Refresh::workspace)}; }
  bool operator==(const Refresh&) const = default;
};

struct Api {
  std::optional<std::string> server;
  std::string method;
  std::string path;
  std::optional<json::Value> body;
  std::optional<std::string> bodyBase64;
  std::optional<std::string> contentType;
  bool binary = false;
  static constexpr std::string_view json_name = "api";
  static constexpr auto json_fields() {
    return std::tuple{optional("server", &Api::server),
                      required("method", &Api::method),
                      required("path", &Api::path),
                      optional("body", &Api::body),
                      optional("bodyBase64", &Api::bodyBase64),
                      optional("contentType", &Api::contentType),
                      defaulted("binary", &Api::binary)};
  }
  bool operator==(const Api&) const = default;
};

struct Welcome {
  static constexpr std::string_view json_name = "welcome";
  static constexpr auto json_fields() { return std::tuple{}; }
  bool operator==(const Welcome&) const = default;
};

struct Probe {
  std::string server;
  static constexpr std::string_view json_name = "probe";
  static constexpr auto json_fields() { return std::tuple{required("server", &Probe::server)}; }
  bool operator==(const Probe&) const = default;
};

struct Login {
  std::string server;
  std::string handle;
  std::string password;
  bool remember = false;
  std::optional<std::string> replaceDevice;
  static constexpr std::string_view json_name = "login";
  static constexpr auto json_fields() {
    return std::tuple{required("server", &Login::server), required("handle", &Login::handle),
                      required("password", &Login::password), defaulted("remember", &Login::remember),
                      optional("replaceDevice", &Login::replaceDevice)};
  }
  bool operator==(const Login&) const = default;
};

struct Setup {
  std::string server;
  std::string code;
  std::string handle;
  std::string password;
  bool remember = false;
  static constexpr std::string_view json_name = "setup";
  static constexpr auto json_fields() {
    return std::tuple{required("server", &Setup::server), required("code", &Setup::code),
                      required("handle", &Setup::handle), required("password", &Setup::password),
                      defaulted("remember", &Setup::remember)};
  }
  bool operator==(const Setup&) const = default;
};

struct Trust {
  std::string server;
  std::optional<std::string> fingerprint;
  std::optional<bool> ca;  // not given, true or false
  bool force = false;      // lets `ca` replace a pinned fingerprint
  static constexpr std::string_view json_name = "trust";
  static constexpr auto json_fields() {
    return std::tuple{required("server", &Trust::server), optional("fingerprint", &Trust::fingerprint),
                      optional("ca", &Trust::ca), defaulted("force", &Trust::force)};
  }
  bool operator==(const Trust&) const = default;
};

struct Logout {
  std::string server;
  bool forgetDevice = false;
  static constexpr std::string_view json_name = "logout";
  static constexpr auto json_fields() {
    return std::tuple{required("server", &Logout::server), defaulted("forgetDevice", &Logout::forgetDevice)};
  }
  bool operator==(const Logout&) const = default;
};

struct SubmitPreview {
  std::string workspace;
  Texts paths;
  static constexpr std::string_view json_name = "submitPreview";
  static constexpr auto json_fields() {
    return std::tuple{required("workspace", &SubmitPreview::workspace), required("paths", &SubmitPreview::paths)};
  }
  bool operator==(const SubmitPreview&) const = default;
};

struct Transfers {
  static constexpr std::string_view json_name = "transfers";
  static constexpr auto json_fields() { return std::tuple{}; }
  bool operator==(const Transfers&) const = default;
};

struct Cancel {
  std::string transfer;
  static constexpr std::string_view json_name = "cancel";
  static constexpr auto json_fields() { return std::tuple{required("transfer", &Cancel::transfer)}; }
  bool operator==(const Cancel&) const = default;
};

struct MoveWorkspace {
  std::string workspace;
  std::string to;
  static constexpr std::string_view json_name = "moveWorkspace";
  static constexpr auto json_fields() {
    return std::tuple{required("workspace", &MoveWorkspace::workspace), required("to", &MoveWorkspace::to)};
  }
  bool operator==(const MoveWorkspace&) const = default;
};

struct BackupDownload {
  std::optional<std::string> server;
  std::string name;
  std::string to;
  static constexpr std::string_view json_name = "backupDownload";
  static constexpr auto json_fields() {
    return std::tuple{optional("server", &BackupDownload::server), required("name", &BackupDownload::name),
                      required("to", &BackupDownload::to)};
  }
  bool operator==(const BackupDownload&) const = default;
};

struct BackupUpload {
  std::optional<std::string> server;
  std::string from;
  static constexpr std::string_view json_name = "backupUpload";
  static constexpr auto json_fields() {
    return std::tuple{optional("server", &BackupUpload::server), required("from", &BackupUpload::from)};
  }
  bool operator==(const BackupUpload&) const = default;
};

struct BuildUpload {
  std::optional<std::string> server;
  std::string from;
  std::string name;
  std::string platform;
  static constexpr std::string_view json_name = "buildUpload";
  static constexpr auto json_fields() {
    return std::tuple{optional("server", &BuildUpload::server), required("from", &BuildUpload::from),
                      required("name", &BuildUpload::name), required("platform", &BuildUpload::platform)};
  }
  bool operator==(const BuildUpload&) const = default;
};

struct BuildDownload {
  std::optional<std::string> server;
  std::string build;
  std::string sha256;
  std::optional<std::string> name;
  std::string to;
  static constexpr std::string_view json_name = "buildDownload";
  static constexpr auto json_fields() {
    return std::tuple{optional("server", &BuildDownload::server), required("build", &BuildDownload::build),
                      required("sha256", &BuildDownload::sha256), optional("name", &BuildDownload::name),
                      required("to", &BuildDownload::to)};
  }
  bool operator==(const BuildDownload&) const = default;
};

struct BuildDiscard {
  std::optional<std::string> server;
  std::string upload;
  static constexpr std::string_view json_name = "buildDiscard";
  static constexpr auto json_fields() {
    return std::tuple{optional("server", &BuildDiscard::server), required("upload", &BuildDiscard::upload)};
  }
  bool operator==(const BuildDiscard&) const = default;
};

struct Mkdir {
  std::string workspace;
  std::string path;
  static constexpr std::string_view json_name = "mkdir";
  static constexpr auto json_fields() {
    return std::tuple{required("workspace", &Mkdir::workspace), required("path", &Mkdir::path)};
  }
  bool operator==(const Mkdir&) const = default;
};

struct List {
  std::string workspace;
  std::string path;
  static constexpr std::string_view json_name = "list";
  static constexpr auto json_fields() {
    return std::tuple{required("workspace", &List::workspace), required("path", &List::path)};
  }
  bool operator==(const List&) const = default;
};

struct Health {
  std::string workspace;
  static constexpr std::string_view json_name = "health";
  static constexpr auto json_fields() { return std::tuple{required("workspace", &Health::workspace)}; }
  bool operator==(const Health&) const = default;
};

struct Import {
  std::string workspace;
  std::string into;
  Texts sources;
  bool probe = false;
  bool replace = false;
  static constexpr std::string_view json_name = "import";
  static constexpr auto json_fields() {
    return std::tuple{required("workspace", &Import::workspace), defaulted("into", &Import::into),
                      required("sources", &Import::sources), defaulted("probe", &Import::probe),
                      defaulted("replace", &Import::replace)};
  }
  bool operator==(const Import&) const = default;
};

struct Job {
  std::optional<std::string> server;
  std::string job;
  static constexpr std::string_view json_name = "job";
  static constexpr auto json_fields() {
    return std::tuple{optional("server", &Job::server), required("job", &Job::job)};
  }
  bool operator==(const Job&) const = default;
};

struct Restart {
  static constexpr std::string_view json_name = "restart";
  static constexpr auto json_fields() { return std::tuple{}; }
  bool operator==(const Restart&) const = default;
};

}  // namespace op

// The 26 kinds of request, in their order: the position is the variant's index on the wire.
using Op = std::variant<op::Command, op::Subscribe, op::Tree, op::Refresh, op::Api, op::Welcome, op::Probe, op::Login,
                        op::Setup, op::Trust, op::Logout, op::SubmitPreview, op::Transfers, op::Cancel,
                        op::MoveWorkspace, op::BackupDownload, op::BackupUpload, op::BuildUpload, op::BuildDownload,
                        op::BuildDiscard, op::Mkdir, op::List, op::Health, op::Import, op::Job, op::Restart>;

inline constexpr std::size_t kOpCount = std::variant_size_v<Op>;

// The `op` text of a request.
std::string_view op_name(const Op& op);

// The variant of that exact name, or "unknown variant `NAME`, expected one of ...".
std::expected<Op, std::string> op_variant_from_str(std::string_view name);
// The variant at that position, or "invalid value: integer `N`, expected variant index 0 <= i < 26".
std::expected<Op, std::string> op_variant_from_index(std::uint64_t index);

// One kept key of a request object with its whole value, in the order of the line.
using Entry = std::pair<std::string, json::Value>;

// Reads the op from the keys of the request object other than `id`, in their order. The error text
// carries no position.
std::expected<Op, std::string> op_deserialize(const std::vector<Entry>& entries);

// Reads a request object: `id` at once as a signed 64-bit integer (required, once), every other key kept
// with its whole value. False after the reader recorded its error.
bool read_request_object(json::Reader& r, std::string_view struct_name, std::int64_t& id, std::vector<Entry>& entries);
// The kept keys other than `op` as one object text, in their order, for the record engine to read with
// its own rules (duplicates, types, then missing keys in declaration order).
std::string keys_text(const std::vector<Entry>& entries);

struct Request {
  std::int64_t id = 0;
  Op op;

  // Reads one request line without its line end. The error text ends with " at line 1 column C".
  static std::expected<Request, std::string> from_line(std::string_view line);
  bool operator==(const Request&) const = default;
};

// The `id` of a line that failed to read, for its failure reply: the line's integer `id` within the
// signed 64-bit range, else 0.
std::int64_t lenient_id(std::string_view line);

}  // namespace norvane::daemon::messages
