/*
 * Checks how two JSON files in a store folder are read, judged and rewritten: settings.json, where
 * a bad file quietly means off, and trust.json, where damage is an error and the file stays as
 * found. A test puts text on disk or changes a loaded TrustFile, then compares the result, the
 * object in memory and the file. Changes are written at once to the path held in the TrustFile, so
 * tests delete the file to see whether a call wrote, or redirect the path to make the write fail.
 * Decisions are worked out at lookup from the stored entries and the caDisabled flag.
 */
#include "store/trust.h"

#include <gtest/gtest.h>

#include <functional>

#include "store/testutil.h"

namespace norvane::store {
namespace {

using testing::TempFolder;
using Kind = TrustPolicy::Kind;

class ClientSettings : public ::testing::Test {
 protected:
  TempFolder temp;
};

// The setting permits something risky, so doubt of whatever sort has to end in false: a newer
// format, a missing version and a missing flag count just like text that isn't JSON.
TEST_F(ClientSettings, AnythingButAGoodFileReadsAsOff) {
  const char* texts[] = {
      R"({"formatVersion": 2, "allowUncheckedEdits": true})",
      "[2, true]",
      "not json",
      R"({"allowUncheckedEdits": true})",
      R"({"formatVersion": 1})",
  };
  EXPECT_FALSE(load_settings(temp.path()));  // missing
  for (const char* text : texts) {
    testing::write_text(temp / "settings.json", text);
    EXPECT_FALSE(load_settings(temp.path())) << text;
    // Saving over the bad text must succeed and produce a complete file, so a damaged settings
    // file never blocks the user from changing the setting.
    ASSERT_TRUE(save_settings(temp.path(), true));
    EXPECT_TRUE(load_settings(temp.path()));
    EXPECT_EQ(testing::read_text(temp / "settings.json"),
              "{\n  \"formatVersion\": 1,\n  \"allowUncheckedEdits\": true\n}");
  }
  // Version 0 and an unfamiliar key are both accepted; of the versions tried here, only 2, which
  // is above the written 1, turns the setting off.
  testing::write_text(temp / "settings.json", R"({"formatVersion": 0, "allowUncheckedEdits": true, "other": 1})");
  EXPECT_TRUE(load_settings(temp.path()));
}

class TrustSettings : public ::testing::Test {
 protected:
  TempFolder temp;
  // Built from temp, so it has to stay declared after it: members are initialized in declaration
  // order.
  fs::path file = temp / "trust.json";

  // A failed load is recorded as a test failure but doesn't stop the test, which goes on with an
  // empty TrustFile. Tests that expect an error call load_trust directly instead.
  TrustFile load() {
    auto trust = load_trust(temp.path());
    EXPECT_TRUE(trust) << trust.error().text();
    return trust ? *trust : TrustFile{};
  }
};

TEST_F(TrustSettings, MissingFileIsEmptyAndNotWritten) {
  const TrustFile trust = load();
  // Format 0 marks a trust file that was never written; the first successful change writes format
  // 1.
  EXPECT_EQ(trust.formatVersion, 0u);
  EXPECT_FALSE(trust.caDisabled);
  EXPECT_TRUE(trust.hosts.empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(TrustSettings, DamagedFilesAreRefusedNamingTheTrustSettings) {
  // The cases are a missing caDisabled, missing hosts, a mode and a source in the wrong letter
  // case, and an entry without a source. Names are matched exactly, so "CA" isn't read as "ca".
  const char* texts[] = {
      R"({"formatVersion": 1, "hosts": {}})",
      R"({"formatVersion": 1, "caDisabled": false})",
      R"({"formatVersion": 1, "caDisabled": false, "hosts": {"https://a:443": {"mode": "CA", "source": "auto"}}})",
      R"({"formatVersion": 1, "caDisabled": false, "hosts": {"https://a:443": {"mode": "ca", "source": "Auto"}}})",
      R"({"formatVersion": 1, "caDisabled": false, "hosts": {"https://a:443": {"mode": "pin"}}})",
      // One origin given twice: neither entry is the decision.
      R"({"formatVersion": 1, "caDisabled": false, "hosts": {
        "https://a:443": {"mode": "pin", "source": "explicit", "fingerprint": "AB:CD"},
        "https://a:443": {"mode": "ca", "source": "auto"}}})",
  };
  for (const char* text : texts) {
    testing::write_text(file, text);
    auto trust = load_trust(temp.path());
    ASSERT_FALSE(trust) << text;
    EXPECT_EQ(trust.error().kind, StoreError::Kind::Corrupt);
    EXPECT_TRUE(trust.error().text().starts_with("The trust settings at ")) << trust.error().text();
    // Refusing must leave the bytes alone, or the user's pins could no longer be recovered by
    // hand.
    EXPECT_EQ(testing::read_text(file), text);
  }
  // The version is judged before the rest of the shape: neither text has valid version 1 contents,
  // yet both give Newer and not Corrupt. The array form carries its version as the first element.
  for (const char* text : {R"({"formatVersion": 2})", R"([2, false, {}])"}) {
    testing::write_text(file, text);
    EXPECT_EQ(load_trust(temp.path()).error().kind, StoreError::Kind::Newer) << text;
  }
}

// An http origin is Plain whatever is stored, even a pin, and needs no entry. An https origin must
// match its entry exactly, including letter case, and falls to Unknown when the entry is absent or
// is a pin without a fingerprint. A fingerprint stored with a "ca" entry isn't passed on in the
// policy.
TEST_F(TrustSettings, Decisions) {
  testing::write_text(file, R"({"formatVersion": 1, "caDisabled": true, "hosts": {
    "http://plain:80": {"mode": "pin", "source": "explicit", "fingerprint": "AA"},
    "https://pinned:443": {"mode": "pin", "source": "explicit", "fingerprint": "AB:CD"},
    "https://nullpin:443": {"mode": "pin", "source": "explicit", "fingerprint": null},
    "https://nopin:443": {"mode": "pin", "source": "explicit"},
    "https://explicitca:443": {"mode": "ca", "source": "explicit", "fingerprint": "EF"},
    "https://autoca:443": {"mode": "ca", "source": "auto", "fingerprint": "EF"}}})");
  TrustFile trust = load();
  struct Case {
    const char* origin;
    TrustPolicy policy;
  };
  const Case cases[] = {
      {"http://plain:80", {Kind::Plain, ""}},
      {"http://elsewhere:8080", {Kind::Plain, ""}},
      {"https://pinned:443", {Kind::Pin, "AB:CD"}},
      {"https://PINNED:443", {Kind::Unknown, ""}},
      {"https://nullpin:443", {Kind::Unknown, ""}},
      {"https://nopin:443", {Kind::Unknown, ""}},
      {"https://explicitca:443", {Kind::Ca, ""}},
      {"https://autoca:443", {Kind::Unknown, ""}},  // automatic trust is switched off
      {"https://absent:443", {Kind::Unknown, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(trust.policy_for(c.origin), c.policy) << c.origin;
  // The entry itself was kept while the flag was on, so clearing the flag in memory is enough to
  // make the same lookup give Ca.
  trust.caDisabled = false;
  EXPECT_EQ(trust.policy_for("https://autoca:443").kind, Kind::Ca);
}

TEST_F(TrustSettings, ChangesAreWrittenThrough) {
  TrustFile trust = load();
  ASSERT_TRUE(trust.pin_host("https://a:443", "AA:BB"));
  // The second argument tells whether the user chose this explicitly; false stores the source as
  // "auto".
  ASSERT_TRUE(trust.set_host("https://b:443", false, "CC"));
  // Compares the whole text, which fixes the key order, the two-space indent and the absence of a
  // final line break.
  EXPECT_EQ(testing::read_text(file),
            "{\n"
            "  \"formatVersion\": 1,\n"
            "  \"caDisabled\": false,\n"
            "  \"hosts\": {\n"
            "    \"https://a:443\": {\n"
            "      \"mode\": \"pin\",\n"
            "      \"source\": \"explicit\",\n"
            "      \"fingerprint\": \"AA:BB\"\n"
            "    },\n"
            "    \"https://b:443\": {\n"
            "      \"mode\": \"ca\",\n"
            "      \"source\": \"auto\",\n"
            "      \"fingerprint\": \"CC\"\n"
            "    }\n"
            "  }\n"
            "}");
  // An automatic entry never replaces an explicit one, and nothing is written.
  fs::remove(file);
  // The refused replacement still counts as success; the missing file and the unchanged mode show
  // that it did nothing.
  ASSERT_TRUE(trust.set_host("https://a:443", false, "DD"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(trust.get_host("https://a:443")->mode, TrustMode::Pin);
  // An explicit "ca" entry replaces a pin; an automatic one refreshes an automatic one.
  ASSERT_TRUE(trust.set_host("https://a:443", true, std::nullopt));
  // The whole entry is replaced, so the old pin's fingerprint AA:BB must not survive in it.
  EXPECT_EQ(trust.get_host("https://a:443"), (HostTrust{TrustMode::Ca, TrustSource::Explicit, std::nullopt}));
  ASSERT_TRUE(trust.set_host("https://b:443", false, "EE"));
  EXPECT_EQ(trust.get_host("https://b:443")->fingerprint, "EE");
  // Written without a fingerprint when there is none.
  EXPECT_EQ(testing::read_text(file).find("null"), std::string::npos);
  const TrustFile reread = load();
  EXPECT_EQ(reread.hosts, trust.hosts);
}

TEST_F(TrustSettings, RemovingAnAbsentOriginWritesNothing) {
  TrustFile trust = load();
  ASSERT_TRUE(trust.pin_host("https://a:443", "AA"));
  fs::remove(file);
  // The result has two layers: the outer one tells whether the operation worked, the inner bool
  // whether an entry was there to remove.
  auto removed = trust.remove_host("https://other:443");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(fs::exists(file));
  removed = trust.remove_host("https://a:443");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(load().hosts.empty());
}

TEST_F(TrustSettings, SwitchingAutomaticTrustOffDropsOnlyAutomaticEntries) {
  TrustFile trust = load();
  ASSERT_TRUE(trust.pin_host("https://pin:443", "AA"));
  ASSERT_TRUE(trust.set_host("https://explicit:443", true, std::nullopt));
  ASSERT_TRUE(trust.set_host("https://auto1:443", false, "B"));
  ASSERT_TRUE(trust.set_host("https://auto2:443", false, "C"));
  // Four entries go in, two explicit and two automatic; the call returns the 2 it dropped and
  // leaves the pin and the explicit "ca" entry.
  EXPECT_EQ(trust.set_ca_disabled(true), 2u);
  EXPECT_EQ(trust.hosts.size(), 2u);
  fs::remove(file);
  EXPECT_EQ(trust.set_ca_disabled(false), 0u);
  EXPECT_TRUE(fs::exists(file));  // rewritten although nothing was removed
  // Switching automatic trust back on doesn't bring the dropped entries back: the file still holds
  // 2.
  EXPECT_EQ(load().hosts.size(), 2u);
  EXPECT_FALSE(load().caDisabled);
}

// A change whose file can't be written is reported as failed, so it must not be in force either: the
// service would trust a pin the user was told wasn't made, or keep a forgotten server forgotten until
// it restarts. A file where the folder should be fails the write even for root.
TEST_F(TrustSettings, FailedWriteLeavesTheTrustAsItWas) {
  struct Case {
    const char* name;
    std::function<bool(TrustFile&)> change;  // true: reported as failed
  };
  // Each lambda negates the outer result, so for "remove" true means the write failed, not that
  // the origin was absent.
  const Case cases[] = {
      {"pin", [](TrustFile& t) { return !t.pin_host("https://pin:443", "CC"); }},
      {"new ca entry", [](TrustFile& t) { return !t.set_host("https://new:443", false, "DD"); }},
      {"explicit ca over a pin", [](TrustFile& t) { return !t.set_host("https://pin:443", true, std::nullopt); }},
      {"remove", [](TrustFile& t) { return !t.remove_host("https://auto:443"); }},
      {"automatic trust off", [](TrustFile& t) { return !t.set_ca_disabled(true); }},
  };
  testing::write_text(temp / "blocker", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a missing file, because the end of the loop body deletes it; the two
    // entries below are then the only ones saved.
    TrustFile trust = load();
    ASSERT_TRUE(trust.pin_host("https://pin:443", "AA"));
    ASSERT_TRUE(trust.set_host("https://auto:443", false, "BB"));
    const TrustFile before = trust;
    const std::string written = testing::read_text(file);
    // Only the in-memory path is redirected. "blocker" is a regular file, so nothing can be
    // created beneath it, while the good file keeps the two saved entries.
    trust.path = temp / "blocker" / "trust.json";
    ASSERT_TRUE(c.change(trust));
    EXPECT_EQ(trust.hosts, before.hosts);
    EXPECT_EQ(trust.caDisabled, before.caDisabled);
    // Together these lookups cover all five changes: the pin is still AA, the automatic entry
    // still counts, and the new origin was never added.
    EXPECT_EQ(trust.policy_for("https://pin:443"), TrustPolicy::pin("AA"));
    EXPECT_EQ(trust.policy_for("https://auto:443"), TrustPolicy::ca());
    EXPECT_EQ(trust.policy_for("https://new:443"), TrustPolicy::unknown());
    // Once the file can be written again, the next change keeps what was saved, and only adds itself.
    trust.path = file;
    ASSERT_TRUE(trust.pin_host("https://other:443", "EE"));
    const TrustFile reread = load();
    // The two saved entries plus "other" make 3; a leftover of the failed change would show up as
    // a different count or a set caDisabled.
    EXPECT_EQ(reread.hosts.size(), 3u);
    EXPECT_FALSE(reread.caDisabled);
    EXPECT_NE(testing::read_text(file), written);
    fs::remove(file);
  }
  // A first write that fails leaves a file never written: format 0 in memory.
  TrustFile fresh = load();
  fresh.path = temp / "blocker" / "trust.json";
  auto pinned = fresh.pin_host("https://a:443", "AA");
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().kind, StoreError::Kind::Io);
  // The version has to be rolled back along with the hosts, or the object would claim a file that
  // doesn't exist.
  EXPECT_EQ(fresh.formatVersion, 0u);
  EXPECT_EQ(fresh.policy_for("https://a:443").kind, Kind::Unknown);
}

}  // namespace
}  // namespace norvane::store
