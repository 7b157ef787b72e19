/*
 * Turns answer records into JSON values, one object per record. Lists of text go through texts()
 * and lists of records through values(), which calls each element's own to_value(), so nested
 * records such as the failures of an import are built from the inside out. The server's account
 * and device records go through as_value instead.
 */
#include "daemon/messages/answers.h"

#include "daemon/messages/values.h"

namespace norvane::daemon::messages {

namespace {

json::Value texts(const std::vector<std::string>& list) {
  return json::Value::Array(list.begin(), list.end());
}

// T needs a to_value() of its own; order is kept and an empty list gives an empty array.
template <class T>
json::Value values(const std::vector<T>& list) {
  json::Value::Array out;
  out.reserve(list.size());
  for (const T& element : list) out.push_back(element.to_value());
  return out;
}

}  // namespace

json::Value PathsAnswer::to_value() const {
  return json::Value::Object{{"paths", texts(paths)}};
}

json::Value Conflict::to_value() const {
  return json::Value::Object{{"path", path}, {"username", username}, {"deviceName", deviceName}};
}

json::Value ConflictsAnswer::to_value() const {
  json::Value::Object o{{"paths", texts(paths)}, {"conflicts", values(conflicts)}, {"missing", texts(missing)}};
  // Added only when there is something to tell, while the three lists above are written even when
  // empty, so a reader must accept an answer without this key.
  if (!outdated.empty()) o.emplace("outdated", texts(outdated));
  return o;
}

json::Value account_value(const protocol::AccountView& account) {
  return as_value(account);
}

json::Value device_value(const protocol::DeviceView& device) {
  return as_value(device);
}

// Here upToDate is a number, unlike the two path lists beside it.
json::Value PullResult::to_value() const {
  return json::Value::Object{
      {"pulled", texts(pulled)}, {"skippedCheckedOut", texts(skippedCheckedOut)}, {"upToDate", upToDate}};
}

json::Value DeleteResult::to_value() const {
  return json::Value::Object{{"files", texts(files)}, {"folders", texts(folders)}};
}

json::Value ListedFile::to_value() const {
  return json::Value::Object{{"path", path}, {"size", size}, {"modifiedMs", modifiedMs}};
}

json::Value FolderListing::to_value() const {
  return json::Value::Object{{"files", values(files)}, {"folders", texts(folders)}};
}

json::Value ImportFailure::to_value() const {
  return json::Value::Object{{"path", path}, {"error", error}};
}

json::Value ImportResult::to_value() const {
  return json::Value::Object{{"copied", texts(copied)},
                             {"collisions", texts(collisions)},
                             {"skipped", texts(skipped)},
                             {"errors", values(errors)}};
}

}  // namespace norvane::daemon::messages
