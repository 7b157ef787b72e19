// The JSON records of the server API: the server's answers (read) and the request bodies (written).
// Every record goes through the engine of json.h; the fields are listed in declaration order.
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

#include "content.h"
#include "json.h"

namespace norvane::json {
// ChunkRef is not declared here, so its field list is attached from outside through the trait,
// while the records below carry json_name and json_fields themselves. C++ requires the
// specialization to be seen before anything instantiates the trait for ChunkRef, so it has to stay
// above Manifest, whose chunks use it.
template <>
struct RecordTraits<protocol::ChunkRef> {
  static constexpr std::string_view name = "ChunkRef";
  static constexpr auto fields() {
    // This order is also that of the array form: ["h",5] reads as hash "h" and size 5.
    return std::tuple{required("hash", &protocol::ChunkRef::hash), required("size", &protocol::ChunkRef::size)};
  }
};
}  // namespace norvane::json

namespace norvane::protocol {

// Holds either the record or the error that stopped the read, so test it before dereferencing; a
// partly filled record does not come out.
template <class T>
using Parsed = std::expected<T, json::Error>;

// ---------------------------------------------------------------- contents and manifests

struct ContentRef {
  std::string id;
  // Takes whole numbers from 0 up. As with the other u64 fields, -1 fails as an invalid value, and
  // 1.0 and "12" fail as wrong types.
  std::uint64_t size = 0;
  static constexpr std::string_view json_name = "ContentRef";
  // One tuple serves both directions. Output follows its order, an object is read with its members
  // in any order, and the array form is read by position. Moving an entry therefore changes the
  // written text and the meaning of ["x",1]. The name above appears in errors such as "expected
  // struct ContentRef with 2 elements".
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &ContentRef::id), json::required("size", &ContentRef::size)};
  }
  bool operator==(const ContentRef&) const = default;
};

struct ContentsResponse {
  // Has to be present and a list: [] is accepted, while null is an error and does not count as an
  // empty list.
  std::vector<ContentRef> contents;
  static constexpr std::string_view json_name = "ContentsResponse";
  static constexpr auto json_fields() { return std::tuple{json::required("contents", &ContentsResponse::contents)}; }
  static Parsed<ContentsResponse> from_json(std::string_view body);
};

// The size is not compared with the chunk sizes: a manifest of size 9 with one chunk of size 0
// reads without error, so a caller that relies on the sum has to check it.
struct Manifest {
  std::uint64_t size = 0;
  std::vector<ChunkRef> chunks;
  static constexpr std::string_view json_name = "Manifest";
  static constexpr auto json_fields() {
    return std::tuple{json::required("size", &Manifest::size), json::required("chunks", &Manifest::chunks)};
  }
  // Compares the size and then the chunks in their order, which needs ChunkRef to be comparable as
  // well.
  bool operator==(const Manifest&) const = default;
};

struct ManifestsResponse {
  std::map<std::string, Manifest> manifests;  // by content id; a repeated id keeps the later manifest
  // Stays false when the member is absent. A null is still an error, since the default covers a
  // missing member and not a wrong type.
  bool direct = false;
  static constexpr std::string_view json_name = "ManifestsResponse";
  // A defaulted entry may also be left off the end of the array form: [{}] gives direct false and
  // [{},true] gives true. Since that form goes by position, only entries at the end can be left
  // off, so defaulted fields belong last.
  static constexpr auto json_fields() {
    return std::tuple{json::required("manifests", &ManifestsResponse::manifests),
                      json::defaulted("direct", &ManifestsResponse::direct)};
  }
  static Parsed<ManifestsResponse> from_json(std::string_view body);
};

// ---------------------------------------------------------------- chunk transfers

struct ChunkUrl {
  std::string hash;
  // Kept as the text that was received; reading does not check that it has the form of a URL.
  std::string url;
  static constexpr std::string_view json_name = "ChunkUrl";
  static constexpr auto json_fields() {
    return std::tuple{json::required("hash", &ChunkUrl::hash), json::required("url", &ChunkUrl::url)};
  }
};

struct UrlsResponse {
  // Each entry names its own hash, so entries can be matched without counting on the order of the
  // list.
  std::vector<ChunkUrl> urls;
  static constexpr std::string_view json_name = "UrlsResponse";
  static constexpr auto json_fields() { return std::tuple{json::required("urls", &UrlsResponse::urls)}; }
  static Parsed<UrlsResponse> from_json(std::string_view body);
};

struct SignedUpload {
  std::string hash;
  std::string url;
  // The member itself is required, though {} is accepted. A repeated name keeps the later value,
  // and a number or null as a value fails the read.
  std::map<std::string, std::string> headers;  // ordered by name, bytewise; sent in this order
  static constexpr std::string_view json_name = "SignedUpload";
  static constexpr auto json_fields() {
    return std::tuple{json::required("hash", &SignedUpload::hash), json::required("url", &SignedUpload::url),
                      json::required("headers", &SignedUpload::headers)};
  }
};

struct UploadsResponse {
  // One entry that cannot be read fails the whole answer; there is no partial list of the good
  // ones.
  std::vector<SignedUpload> uploads;
  static constexpr std::string_view json_name = "UploadsResponse";
  static constexpr auto json_fields() { return std::tuple{json::required("uploads", &UploadsResponse::uploads)}; }
  static Parsed<UploadsResponse> from_json(std::string_view body);
};

struct MissingResponse {
  std::vector<std::string> missing;
  // Works as in ManifestsResponse: absent means false, null is an error, and the array form may be
  // [[]] or [[],true].
  bool direct = false;
  static constexpr std::string_view json_name = "MissingResponse";
  static constexpr auto json_fields() {
    return std::tuple{json::required("missing", &MissingResponse::missing),
                      json::defaulted("direct", &MissingResponse::direct)};
  }
  static Parsed<MissingResponse> from_json(std::string_view body);
};

// The array form is stored, already, missing, as in [1,2,["h"]]; a list in first place fails as
// not being a u64. When several fields are absent, the first one in this order is reported, so
// {"missing":[]} complains about stored.
struct ConfirmedResponse {
  std::uint64_t stored = 0;
  std::uint64_t already = 0;
  std::vector<std::string> missing;
  static constexpr std::string_view json_name = "ConfirmedResponse";
  static constexpr auto json_fields() {
    return std::tuple{json::required("stored", &ConfirmedResponse::stored),
                      json::required("already", &ConfirmedResponse::already),
                      json::required("missing", &ConfirmedResponse::missing)};
  }
  static Parsed<ConfirmedResponse> from_json(std::string_view body);
};

// ---------------------------------------------------------------- locks and check-outs

struct ReleaseResponse {
  // Both lists are required even when they are empty, so an answer that left one out is an error
  // and is not mistaken for an empty list.
  std::vector<std::string> released;
  std::vector<std::string> notHeld;
  static constexpr std::string_view json_name = "ReleaseResponse";
  static constexpr auto json_fields() {
    return std::tuple{json::required("released", &ReleaseResponse::released),
                      json::required("notHeld", &ReleaseResponse::notHeld)};
  }
  static Parsed<ReleaseResponse> from_json(std::string_view body);
};

// A conflict has deviceName but no device. If the body sends a device too, it is dropped like any
// unknown member; LockView keeps both.
struct LockConflict {
  std::string path;
  std::string holder;
  std::string holderDisplayName;
  std::string deviceName;
  static constexpr std::string_view json_name = "LockConflict";
  static constexpr auto json_fields() {
    return std::tuple{json::required("path", &LockConflict::path), json::required("holder", &LockConflict::holder),
                      json::required("holderDisplayName", &LockConflict::holderDisplayName),
                      json::required("deviceName", &LockConflict::deviceName)};
  }
};

// The four lists are read independently and are not compared, so nothing here ensures that a path
// stands in only one of them.
struct CheckoutResponse {
  std::vector<std::string> locked;
  std::vector<std::string> already;
  std::vector<LockConflict> conflicts;
  std::vector<std::string> missing;
  static constexpr std::string_view json_name = "CheckoutResponse";
  static constexpr auto json_fields() {
    return std::tuple{json::required("locked", &CheckoutResponse::locked),
                      json::required("already", &CheckoutResponse::already),
                      json::required("conflicts", &CheckoutResponse::conflicts),
                      json::required("missing", &CheckoutResponse::missing)};
  }
  static Parsed<CheckoutResponse> from_json(std::string_view body);
};

// All six fields are required, so an array with five elements fails with "expected struct LockView
// with 6 elements".
struct LockView {
  std::string path;
  std::string holder;
  std::string holderDisplayName;
  std::string device;
  std::string deviceName;
  std::string lockedAt;  // the server's own text, not parsed
  static constexpr std::string_view json_name = "LockView";
  static constexpr auto json_fields() {
    return std::tuple{json::required("path", &LockView::path),
                      json::required("holder", &LockView::holder),
                      json::required("holderDisplayName", &LockView::holderDisplayName),
                      json::required("device", &LockView::device),
                      json::required("deviceName", &LockView::deviceName),
                      json::required("lockedAt", &LockView::lockedAt)};
  }
};

struct LocksResponse {
  // Signed, unlike the revisions and sizes: -1 is accepted, 9223372036854775807 is the largest
  // value, and one more is an error.
  std::int64_t cursor = 0;
  std::vector<LockView> locks;
  // Both an absent epoch and a null one end as nullopt. It is written back as null, so the two
  // cannot be told apart afterwards.
  std::optional<std::string> epoch;
  static constexpr std::string_view json_name = "LocksResponse";
  static constexpr auto json_fields() {
    return std::tuple{json::required("cursor", &LocksResponse::cursor), json::required("locks", &LocksResponse::locks),
                      json::defaulted("epoch", &LocksResponse::epoch)};
  }
  static Parsed<LocksResponse> from_json(std::string_view body);
};

// ---------------------------------------------------------------- submits

struct SubmitOpened {
  // Text even when it looks like a number: 17 without quotes is refused.
  std::string submit;
  static constexpr std::string_view json_name = "SubmitOpened";
  static constexpr auto json_fields() { return std::tuple{json::required("submit", &SubmitOpened::submit)}; }
  static Parsed<SubmitOpened> from_json(std::string_view body);
};

struct ChangesCount {
  std::uint64_t count = 0;
  static constexpr std::string_view json_name = "ChangesCount";
  static constexpr auto json_fields() { return std::tuple{json::required("count", &ChangesCount::count)}; }
  static Parsed<ChangesCount> from_json(std::string_view body);
};

// The code is not held to a fixed set, so any text reads. Members beyond these three, such as a
// detail object, are dropped.
struct Refused {
  std::string path;
  std::string code;
  std::string reason;
  static constexpr std::string_view json_name = "Refused";
  static constexpr auto json_fields() {
    return std::tuple{json::required("path", &Refused::path), json::required("code", &Refused::code),
                      json::required("reason", &Refused::reason)};
  }
};

// ok and refused are not checked against each other: true together with a non-empty refused list
// is accepted, so neither can be inferred from the other.
struct DryRunResponse {
  bool ok = false;
  std::vector<Refused> refused;
  static constexpr std::string_view json_name = "DryRunResponse";
  static constexpr auto json_fields() {
    return std::tuple{json::required("ok", &DryRunResponse::ok), json::required("refused", &DryRunResponse::refused)};
  }
  static Parsed<DryRunResponse> from_json(std::string_view body);
};

struct SubmitResponse {
  std::uint64_t revision = 0;
  static constexpr std::string_view json_name = "SubmitResponse";
  static constexpr auto json_fields() { return std::tuple{json::required("revision", &SubmitResponse::revision)}; }
  static Parsed<SubmitResponse> from_json(std::string_view body);
};

// ---------------------------------------------------------------- history

struct HistoryEntry {
  std::uint64_t revision = 0;
  std::string change;  // "add", "edit", "delete", "rename", or any other text
  std::string path;
  // For from, hash and size, absent and null both become nullopt. In the array form each of the
  // three still needs its place, filled with null.
  std::optional<std::string> from;
  std::optional<std::string> hash;
  std::optional<std::uint64_t> size;
  std::string author;
  std::string at;
  std::string description;
  // Defaulted where the three above are optional, so it may be missing from the end of the array
  // form: nine elements read, eight fail.
  std::optional<std::uint64_t> rolledBackTo;
  static constexpr std::string_view json_name = "HistoryEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::required("revision", &HistoryEntry::revision),
                      json::required("change", &HistoryEntry::change),
                      json::required("path", &HistoryEntry::path),
                      json::optional("from", &HistoryEntry::from),
                      json::optional("hash", &HistoryEntry::hash),
                      json::optional("size", &HistoryEntry::size),
                      json::required("author", &HistoryEntry::author),
                      json::required("at", &HistoryEntry::at),
                      json::required("description", &HistoryEntry::description),
                      json::defaulted("rolledBackTo", &HistoryEntry::rolledBackTo)};
  }
};

// A path with an empty list is kept, as in {"a.txt":[]}, and so differs from a path that is not
// there. A null in place of the list is an error.
struct BatchHistoryResponse {
  std::map<std::string, std::vector<HistoryEntry>> histories;  // by path; a repeated path keeps the later list
  static constexpr std::string_view json_name = "BatchHistoryResponse";
  static constexpr auto json_fields() {
    return std::tuple{json::required("histories", &BatchHistoryResponse::histories)};
  }
  static Parsed<BatchHistoryResponse> from_json(std::string_view body);
};

// ---------------------------------------------------------------- request bodies (written)

struct DescriptionRequest {
  std::string description;
  static constexpr std::string_view json_name = "DescriptionRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::required("description", &DescriptionRequest::description)};
  }
};

// Nested as an object under "base" in the changes below, for example
// "base":{"revision":3,"hash":"h1"}.
struct BaseVersion {
  std::uint64_t revision = 0;
  std::string hash;
  static constexpr std::string_view json_name = "BaseVersion";
  static constexpr auto json_fields() {
    return std::tuple{json::required("revision", &BaseVersion::revision), json::required("hash", &BaseVersion::hash)};
  }
};

// One change entry of a submit, tagged by "op".
struct AddChange {
  std::string path;
  std::string hash;
  std::uint64_t size = 0;
  // The tag pair puts a constant member ahead of the fields: {"op":"add","path":...}. It is kept
  // out of json_fields because no data member stands behind it.
  static constexpr std::string_view json_tag_key = "op";
  static constexpr std::string_view json_tag = "add";
  static constexpr std::string_view json_name = "AddChange";
  static constexpr auto json_fields() {
    return std::tuple{json::required("path", &AddChange::path), json::required("hash", &AddChange::hash),
                      json::required("size", &AddChange::size)};
  }
};
// The member order is also the order for brace initialization, as in {"e","h2",2,{3,"h1"}}. path
// and hash are both strings, so a swapped pair compiles.
struct EditChange {
  std::string path;
  std::string hash;
  std::uint64_t size = 0;
  BaseVersion base;
  static constexpr std::string_view json_tag_key = "op";
  static constexpr std::string_view json_tag = "edit";
  static constexpr std::string_view json_name = "EditChange";
  static constexpr auto json_fields() {
    return std::tuple{json::required("path", &EditChange::path), json::required("hash", &EditChange::hash),
                      json::required("size", &EditChange::size), json::required("base", &EditChange::base)};
  }
};
// Has no hash or size of its own; the only hash it sends is the one inside base.
struct DeleteChange {
  std::string path;
  BaseVersion base;
  static constexpr std::string_view json_tag_key = "op";
  static constexpr std::string_view json_tag = "delete";
  static constexpr std::string_view json_name = "DeleteChange";
  static constexpr auto json_fields() {
    return std::tuple{json::required("path", &DeleteChange::path), json::required("base", &DeleteChange::base)};
  }
};
// from stands before path in the members and in the output alike. Both are strings, so swapping
// them compiles and sends the rename the wrong way round.
struct RenameChange {
  std::string from;
  std::string path;
  std::string hash;
  std::uint64_t size = 0;
  BaseVersion base;
  static constexpr std::string_view json_tag_key = "op";
  static constexpr std::string_view json_tag = "rename";
  static constexpr std::string_view json_name = "RenameChange";
  static constexpr auto json_fields() {
    return std::tuple{json::required("from", &RenameChange::from), json::required("path", &RenameChange::path),
                      json::required("hash", &RenameChange::hash), json::required("size", &RenameChange::size),
                      json::required("base", &RenameChange::base)};
  }
};
using ChangeOp = std::variant<AddChange, EditChange, DeleteChange, RenameChange>;

struct ChangesRequest {
  // Written in vector order, each entry as the alternative it holds. The variant's index is not
  // written, so "op" is what tells the kinds apart in the output.
  std::vector<ChangeOp> changes;
  static constexpr std::string_view json_name = "ChangesRequest";
  static constexpr auto json_fields() { return std::tuple{json::required("changes", &ChangesRequest::changes)}; }
};

struct PathsRequest {
  // An empty list is still written, as {"paths":[]}, and not left out.
  std::vector<std::string> paths;
  static constexpr std::string_view json_name = "PathsRequest";
  static constexpr auto json_fields() { return std::tuple{json::required("paths", &PathsRequest::paths)}; }
};

struct PathRevisionRequest {
  std::string path;
  std::uint64_t revision = 0;
  static constexpr std::string_view json_name = "PathRevisionRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::required("path", &PathRevisionRequest::path),
                      json::required("revision", &PathRevisionRequest::revision)};
  }
};

struct IdsRequest {
  std::vector<std::string> ids;
  static constexpr std::string_view json_name = "IdsRequest";
  static constexpr auto json_fields() { return std::tuple{json::required("ids", &IdsRequest::ids)}; }
};

struct HashSizeRequest {
  std::string hash;
  std::uint64_t size = 0;
  static constexpr std::string_view json_name = "HashSizeRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::required("hash", &HashSizeRequest::hash), json::required("size", &HashSizeRequest::size)};
  }
};

// `chunks` as chunk hashes (std::string) or as hash and size (HashSizeRequest).
template <class Element>
struct ChunksRequest {
  // Element decides the JSON shape: std::string gives ["h"], HashSizeRequest gives
  // [{"hash":"h","size":3}]. Another type would need to be one the engine can write.
  std::vector<Element> chunks;
  static constexpr std::string_view json_name = "ChunksRequest";
  // Inside the template the bare name ChunksRequest means the current instantiation, so the member
  // pointer fits the Element in use.
  static constexpr auto json_fields() { return std::tuple{json::required("chunks", &ChunksRequest::chunks)}; }
};

struct ContentsRequest {
  // Each entry is an object around its own chunk list. One without chunks is written as
  // {"chunks":[]} and so keeps its place in the order.
  std::vector<ChunksRequest<HashSizeRequest>> contents;
  static constexpr std::string_view json_name = "ContentsRequest";
  static constexpr auto json_fields() { return std::tuple{json::required("contents", &ContentsRequest::contents)}; }
};

// The body of a call without a record of its own.
inline constexpr std::string_view kNullBody = "null";

// ---------------------------------------------------------------- revisions and the tree

struct RevisionChange {
  // Unsigned, while the seq of a FeedEvent is signed; -1 fails here.
  std::uint64_t seq = 0;
  std::string op;
  std::string path;
  std::optional<std::string> from;
  std::optional<std::string> hash;
  std::optional<std::uint64_t> size;
  // Optional here where HistoryEntry has it defaulted, so the array form has to fill all seven
  // places, with null where there is nothing to say.
  std::optional<std::uint64_t> rolledBackTo;
  static constexpr std::string_view json_name = "RevisionChange";
  static constexpr auto json_fields() {
    return std::tuple{json::required("seq", &RevisionChange::seq),
                      json::required("op", &RevisionChange::op),
                      json::required("path", &RevisionChange::path),
                      json::optional("from", &RevisionChange::from),
                      json::optional("hash", &RevisionChange::hash),
                      json::optional("size", &RevisionChange::size),
                      json::optional("rolledBackTo", &RevisionChange::rolledBackTo)};
  }
};

struct RevisionPage {
  std::uint64_t number = 0;
  std::string author;
  std::string at;
  std::string description;
  std::vector<RevisionChange> changes;
  // Required although it is a bool: an absent or null value is an error and does not read as
  // false, unlike the defaulted direct of other records.
  bool more = false;
  static constexpr std::string_view json_name = "RevisionPage";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("number", &RevisionPage::number),   json::required("author", &RevisionPage::author),
        json::required("at", &RevisionPage::at),           json::required("description", &RevisionPage::description),
        json::required("changes", &RevisionPage::changes), json::required("more", &RevisionPage::more)};
  }
  static Parsed<RevisionPage> from_json(std::string_view body);
};

struct FileView {
  std::string path;
  std::string hash;
  // Three u64 fields stand in a row, so a wrong order in the array form goes unnoticed:
  // ["a.txt","h",3,2,1] means size 3, revision 2 and revisionCount 1.
  std::uint64_t size = 0;
  std::uint64_t revision = 0;
  std::uint64_t revisionCount = 0;
  static constexpr std::string_view json_name = "FileView";
  static constexpr auto json_fields() {
    return std::tuple{json::required("path", &FileView::path), json::required("hash", &FileView::hash),
                      json::required("size", &FileView::size), json::required("revision", &FileView::revision),
                      json::required("revisionCount", &FileView::revisionCount)};
  }
};

struct TreeResponse {
  std::int64_t cursor = 0;
  std::vector<FileView> files;
  // next and epoch are both defaulted. In the array form epoch can be given only with next in
  // front of it, as in [5,[],null,"e"].
  std::optional<std::string> next;
  std::optional<std::string> epoch;
  static constexpr std::string_view json_name = "TreeResponse";
  static constexpr auto json_fields() {
    return std::tuple{json::required("cursor", &TreeResponse::cursor), json::required("files", &TreeResponse::files),
                      json::defaulted("next", &TreeResponse::next), json::defaulted("epoch", &TreeResponse::epoch)};
  }
  static Parsed<TreeResponse> from_json(std::string_view body);
};

// ---------------------------------------------------------------- change feed

struct FeedEvent {
  // seq and kind are taken out of the object and do not appear in payload. A second seq or kind is
  // an error, while a repeated payload name is not.
  std::int64_t seq = 0;
  std::string kind;
  json::Value::Object payload;  // every other member, a later duplicate replacing an earlier one
};
// FeedEvent has no json_fields because its members are open-ended. The engine's templates reach
// this overload by argument-dependent lookup, so it has to stay in the namespace of FeedEvent.
bool read_value(json::Reader& r, FeedEvent& out);

// The events after the requested position.
struct FeedEvents {
  // One bad event fails the whole shape: if a single event lacks its kind, the answer no longer
  // matches as events.
  std::vector<FeedEvent> events;
  std::int64_t cursor = 0;
  std::optional<std::string> epoch;
  static constexpr std::string_view json_name = "Events";
  static constexpr auto json_fields() {
    return std::tuple{json::required("events", &FeedEvents::events), json::required("cursor", &FeedEvents::cursor),
                      json::optional("epoch", &FeedEvents::epoch)};
  }
};

// The client must read the whole tree again.
struct FeedSnapshot {
  // The value does not decide anything while reading: false also gives a FeedSnapshot. The member
  // only has to be present and a bool.
  bool snapshot = false;
  std::int64_t cursor = 0;
  std::optional<std::string> epoch;
  static constexpr std::string_view json_name = "Snapshot";
  static constexpr auto json_fields() {
    return std::tuple{json::required("snapshot", &FeedSnapshot::snapshot),
                      json::required("cursor", &FeedSnapshot::cursor), json::optional("epoch", &FeedSnapshot::epoch)};
  }
};

// Told apart by shape: events are tried first, then the snapshot. Neither takes the array form.
struct FeedResponse {
  // The order of the attempts matters for a body that fits both:
  // {"events":[],"snapshot":true,"cursor":1} becomes FeedEvents.
  std::variant<FeedEvents, FeedSnapshot> shape;
  static Parsed<FeedResponse> from_json(std::string_view body);
};

// ---------------------------------------------------------------- sessions and accounts

enum class Role : std::uint8_t { member, admin };
// Accepts "admin" as well as {"admin":null}. Names are compared exactly, so "Admin" is an unknown
// variant.
bool read_value(json::Reader& r, Role& out);
// Writes the plain string form, so a role that was read from an object is written back as a
// string.
void write_value(json::Writer& w, Role role);
// The view points at a string literal and so does not expire. Any value other than admin gives
// "member", which means that a new role needs a case here as well as in read_value.
std::string_view role_name(Role role);

struct AccountView {
  std::string handle;
  std::string displayName;
  std::string statusLine;
  std::string timezone;
  // This initial value only matters for records built in code; when reading, role is required.
  Role role = Role::member;
  bool hasAvatar = false;
  static constexpr std::string_view json_name = "AccountView";
  static constexpr auto json_fields() {
    return std::tuple{json::required("handle", &AccountView::handle),
                      json::required("displayName", &AccountView::displayName),
                      json::required("statusLine", &AccountView::statusLine),
                      json::required("timezone", &AccountView::timezone),
                      json::required("role", &AccountView::role),
                      json::required("hasAvatar", &AccountView::hasAvatar)};
  }
  bool operator==(const AccountView&) const = default;
};

struct SessionResponse {
  std::string token;
  // Stands in second place and is optional, so the array form still has to fill it:
  // ["t",null,[...]]. Without the null, the list for user lands where text is expected and the
  // read fails.
  std::optional<std::string> rememberToken;
  AccountView user;
  static constexpr std::string_view json_name = "SessionResponse";
  static constexpr auto json_fields() {
    return std::tuple{json::required("token", &SessionResponse::token),
                      json::optional("rememberToken", &SessionResponse::rememberToken),
                      json::required("user", &SessionResponse::user)};
  }
  static Parsed<SessionResponse> from_json(std::string_view body);
};

// One device of an account, as a device-limit refusal lists them.
struct DeviceView {
  std::string id;
  std::string name;
  std::string owner;
  std::string lastSeenAt;  // the server's own text
  // Has to fit 32 bits: 4294967296 is refused, as is a quoted "3".
  std::uint32_t locksHeld = 0;
  bool current = false;
  static constexpr std::string_view json_name = "DeviceView";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &DeviceView::id),
                      json::required("name", &DeviceView::name),
                      json::required("owner", &DeviceView::owner),
                      json::required("lastSeenAt", &DeviceView::lastSeenAt),
                      json::required("locksHeld", &DeviceView::locksHeld),
                      json::required("current", &DeviceView::current)};
  }
  bool operator==(const DeviceView&) const = default;
  // As a JSON object value (its keys then come in ascending order).
  json::Value to_value() const;
};
// The devices of an already parsed array value, in its order, or the first element's error.
Parsed<std::vector<DeviceView>> read_device_list(const json::Value& v);

// ---------------------------------------------------------------- build and backup uploads

struct UploadView {
  // The members are not checked against each other: exists may be true with neither upload nor
  // chunkSize, so test the optionals before using them.
  bool exists = false;
  std::optional<std::string> upload;
  // 18446744073709551616 is one above the u64 range; it arrives as a floating point number and is
  // refused as a wrong type.
  std::optional<std::uint64_t> chunkSize;
  // Each entry has to fit u32; a single 4294967296 fails the whole record.
  std::vector<std::uint32_t> received;
  bool direct = false;
  static constexpr std::string_view json_name = "UploadView";
  static constexpr auto json_fields() {
    return std::tuple{json::required("exists", &UploadView::exists), json::optional("upload", &UploadView::upload),
                      json::optional("chunkSize", &UploadView::chunkSize),
                      json::required("received", &UploadView::received),
                      json::defaulted("direct", &UploadView::direct)};
  }
  static Parsed<UploadView> from_json(std::string_view body);
};

struct PartsResponse {
  // JSON names are text, so the number is parsed from inside the quotes: "7" gives key 7, while
  // "7a", "-1" and "1.5" are errors. The map orders by number, so 7 comes before 10, and a
  // repeated number keeps the later text.
  std::map<std::uint32_t, std::string> urls;  // by part number
  static constexpr std::string_view json_name = "PartsResponse";
  static constexpr auto json_fields() { return std::tuple{json::required("urls", &PartsResponse::urls)}; }
  static Parsed<PartsResponse> from_json(std::string_view body);
};

}  // namespace norvane::protocol

namespace norvane::json {
// The value of `manifests`: content id to manifest.
bool read_manifest_map(Reader& r, std::map<std::string, protocol::Manifest>& out);
// The value of `headers`: name to value, ordered by name.
bool read_header_map(Reader& r, std::map<std::string, std::string>& out);
// The part numbers of an already parsed array value, or an error at the first element that is not an
// unsigned 64-bit integer.
std::expected<std::vector<std::uint64_t>, Error> u64s_from_array(const Value& v);
}  // namespace norvane::json
