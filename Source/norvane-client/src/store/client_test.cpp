/*
 * Exercises the client store on temporary folders, from the pure name and handle functions to a
 * whole Store and the files it leaves. The opening is tested under rough conditions: writers
 * killed halfway, eight threads making the device file at once, and damaged files that must stop
 * it and stay untouched. Further tests follow session tokens, which stay in memory, and trust
 * settings, which reach the disk and empty the connection cache. Several tests open the same
 * folder again to show what a later program would find.
 */
#include "store/client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <latch>
#include <random>
#include <regex>
#include <thread>

#include "store/testutil.h"

namespace norvane::store {
namespace {

using testing::TempFolder;

TEST(DeviceName, FromTheHostName) {
  // Each pair is a host name and the device name it must give. The suffix is matched by exact
  // case, and the space before it in "box .local" stays, because trimming comes first. The
  // controls case is split into several literals so that \x7f does not take in the following c as
  // another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"studio-pc", "studio-pc"},
      {"  mac-mini.local  ", "mac-mini"},
      {"mac-mini.LOCAL", "mac-mini.LOCAL"},
      {"box .local", "box "},
      {"a\tb\x7f"
       "c\xc2\x85"
       "d",
       "abcd"},  // controls, also U+0085
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "é" + "yz", std::string(63, 'x') + "é"},  // characters, not bytes
      {std::string(63, 'x') + " yz", std::string(63, 'x') + " "},       // the cut is not trimmed
      {"\x01\x02\x1f", "Norvane device"},
      {"", "Norvane device"},
      {" \x01 ", "Norvane device"},
      {"caf\xff", "caf\xEF\xBF\xBD"},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(device_name_from_host(host), name) << host;
}

TEST(Handles, CanonicalFormAndSessionKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"artist", "@artist"},   {"@artist", "@artist"}, {"  @@artist ", "@artist"}, {"", "@"},
      {"@@rigger", "@rigger"}, {"@Artist", "@Artist"},
  };
  for (const auto& [typed, canonical] : cases) EXPECT_EQ(canonical_handle(typed), canonical) << typed;
  EXPECT_EQ(session_key("https://s:443", "@Rigger"), session_key("https://s:443", "rigger"));
  // Lower-casing has to look at context: a capital sigma at the end of a word becomes ς, where
  // mapping letter by letter would give σ.
  EXPECT_EQ(session_key("https://s:443", "ΟΔΟΣ").second, "@οδος");  // final sigma
  EXPECT_NE(session_key("https://s:443", "a"), session_key("https://s", "a"));
}

class ClientStore : public ::testing::Test {
 protected:
  TempFolder temp;

  // Each call makes a separate Store on the same folder, as another program would. A failed
  // opening records a test failure and gives null.
  std::shared_ptr<Store> open() {
    auto store = Store::open(temp.path());
    EXPECT_TRUE(store) << store.error().text();
    return store ? *store : nullptr;
  }
};

TEST_F(ClientStore, WritersKilledHalfwayLeaveNothingAfterTheNextOpen) {
  const std::string version(256 * 1024, 'v');
  std::mt19937 random(24);
  for (int round = 0; round < 30; ++round) {
    const pid_t writer = ::fork();
    if (writer == 0) {
      // The child never leaves this loop, so it cannot run on into the rest of the test; the
      // SIGKILL ends it with no chance to tidy up.
      for (;;) (void)write_file_atomically(temp / kSettingsFileName, version);
    }
    // The kill falls at least 500 to 5000 microseconds after the fork, and the 256 KiB text gives
    // it a good chance of landing inside a write.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(500, 5000)(random)));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
  }
  ASSERT_TRUE(Store::open(temp.path()));
  for (const auto& name : testing::names_in(temp.path())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  // Every writer may have died before its first file was in place, so absence is allowed; a file
  // that exists must hold the whole text.
  if (fs::exists(temp / kSettingsFileName)) {
    EXPECT_EQ(testing::read_text(temp / kSettingsFileName), version);
  }
}

TEST_F(ClientStore, DeviceIdentityIsMadeOnceAndKept) {
  const auto first = open();
  EXPECT_TRUE(std::regex_match(first->device_id(), std::regex("[0-9a-f]{32}"))) << first->device_id();
  EXPECT_FALSE(first->device_name().empty());
  const auto second = open();
  EXPECT_EQ(second->device_id(), first->device_id());
  EXPECT_EQ(second->device_name(), first->device_name());
  EXPECT_EQ(testing::read_text(temp / "device.json").find("{\n  \"formatVersion\": 1,\n  \"deviceId\": "), 0u);
  EXPECT_FALSE(fs::exists(temp / "credkey"));
  EXPECT_FALSE(fs::exists(temp / "credentials.json"));
  EXPECT_EQ(first->credentials_paths().file, temp / "credentials.json");
  EXPECT_EQ(first->credentials_paths().key, temp / "credkey");
}

// Programs that start at once on a computer without a device file (the service, a command, the
// desktop program) must all sign in as one device: the server binds remember tokens and check-outs to
// the device id, so a program left with an id the file no longer holds signs in and locks as a device
// no later program is.
TEST(DeviceIdentity, ProgramsStartingAtOnceAgreeOnOneDevice) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    TempFolder folder;
    std::vector<std::string> ids(kThreads);
    std::vector<std::string> failures(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread counts down and waits for the other seven, so all eight look for the missing
        // file at about the same moment.
        start.arrive_and_wait();
        auto device = load_or_create_device(folder.path());
        if (device) {
          // Each thread writes only its own slot of a vector sized beforehand, so no lock is
          // needed.
          ids[i] = device->id;
        } else {
          failures[i] = device.error().text();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    auto stored = load_or_create_device(folder.path());
    ASSERT_TRUE(stored) << stored.error().text();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(failures[i], "") << "round " << round;
      EXPECT_EQ(ids[i], stored->id) << "round " << round << ", program " << i;
    }
    EXPECT_EQ(testing::names_in(folder.path()), std::vector<std::string>{"device.json"});
    EXPECT_EQ(testing::mode_of(folder / "device.json"), 0600u);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_F(ClientStore, StoredDeviceIsUsedAsItIs) {
  // An empty id and another key order are accepted: a readable file is used as stored, and no new
  // id is made for it.
  testing::write_text(temp / "device.json", R"({"deviceName": "Desk", "formatVersion": 1, "deviceId": ""})");
  const auto store = open();
  EXPECT_EQ(store->device_id(), "");
  EXPECT_EQ(store->device_name(), "Desk");
}

TEST_F(ClientStore, DamagedFilesStopTheOpening) {
  struct Case {
    const char* file;
    const char* text;
    std::string message_start;
  };
  const Case cases[] = {
      {"device.json", R"({"formatVersion": 1, "deviceId": "x"})", "The device file at "},
      {"device.json", R"({"formatVersion": 2})", "The device file at "},
      {"trust.json", R"({"formatVersion": 1, "hosts": {}})", "The trust settings at "},
  };
  for (const auto& c : cases) {
    // Both files go, or damage from the previous case could stop the opening first. In the trust
    // case the device file is therefore missing, and is made before the trust settings are read.
    fs::remove(temp / "device.json");
    fs::remove(temp / "trust.json");
    testing::write_text(temp / c.file, c.text);
    auto store = Store::open(temp.path());
    ASSERT_FALSE(store) << c.text;
    EXPECT_TRUE(store.error().text().starts_with(c.message_start)) << store.error().text();
    EXPECT_EQ(testing::read_text(temp / c.file), c.text);
  }
}

TEST_F(ClientStore, SessionTokensLiveInMemoryUnderTheirKey) {
  const auto store = open();
  EXPECT_FALSE(store->has_session("https://s:443", "@a"));
  store->store_session("https://s:443", "@Artist", "t1");
  EXPECT_EQ(store->cached_session("https://s:443", "artist"), "t1");
  store->store_session("https://s:443", "@artist", "t2");
  EXPECT_EQ(store->cached_session("https://s:443", "@ARTIST"), "t2");
  EXPECT_FALSE(store->has_session("https://s:8443", "@artist"));
  EXPECT_TRUE(store->take_session("https://s:443", "@artist"));
  EXPECT_FALSE(store->take_session("https://s:443", "@artist"));
  EXPECT_FALSE(store->cached_session("https://s:443", "@artist"));
  EXPECT_EQ(testing::names_in(temp.path()), std::vector<std::string>{"device.json"});
}

TEST_F(ClientStore, TrustOperationsEmptyTheConnectionCache) {
  const auto store = open();
  // A stand-in bundle: the cache only keeps and hands back the pointer.
  static int marker = 0;
  // client.h only declares ServerClient, so no real one is made. The aliasing constructor lets the
  // pointer own an int while pointing at marker, which works as long as nothing dereferences it.
  const std::shared_ptr<const http::ServerClient> bundle(std::make_shared<int>(0),
                                                         reinterpret_cast<const http::ServerClient*>(&marker));
  store->cache_client("https://s:443", bundle);
  EXPECT_EQ(store->cached_client("https://s:443"), bundle);
  EXPECT_EQ(store->cached_client("https://s"), nullptr);

  EXPECT_EQ(store->trust_policy_for("https://s:443").kind, TrustPolicy::Kind::Unknown);
  auto pinned = store->with_trust([](TrustFile& trust) { return trust.pin_host("https://s:443", "AA:BB"); });
  ASSERT_TRUE(pinned);
  EXPECT_EQ(store->cached_client("https://s:443"), nullptr);
  EXPECT_EQ(store->trust_policy_for("https://s:443"), (TrustPolicy{TrustPolicy::Kind::Pin, "AA:BB"}));
  // Read-only operations empty it too.
  store->cache_client("https://s:443", bundle);
  EXPECT_TRUE(store->with_trust([](TrustFile& trust) { return trust.caDisabled; }) == false);
  EXPECT_EQ(store->cached_client("https://s:443"), nullptr);
  // The change was written through and is read by the next store.
  EXPECT_EQ(open()->trust_policy_for("https://s:443").kind, TrustPolicy::Kind::Pin);
}

TEST_F(ClientStore, TextThatIsNotUtf8IsRefusedAndTheFileStaysReadable) {
  const auto store = open();
  ASSERT_TRUE(store->with_trust([](TrustFile& trust) { return trust.pin_host("https://s:443", "AA:BB"); }));
  const std::string before = testing::read_text(temp / "trust.json");
  // The byte 0xFF never occurs in UTF-8, so this pin cannot be stored. The refusal comes back as
  // an Io error and the file keeps the earlier pin.
  auto pinned = store->with_trust([](TrustFile& trust) { return trust.pin_host("https://t:443", "AA:\xff"); });
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(pinned.error().path, temp / "trust.json");
  EXPECT_EQ(testing::read_text(temp / "trust.json"), before);
  EXPECT_EQ(testing::names_in(temp.path()), (std::vector<std::string>{"device.json", "trust.json"}));
  EXPECT_TRUE(open());
}

TEST_F(ClientStore, RememberedSignInIsSeenThroughTheStore) {
  const auto store = open();
  EXPECT_FALSE(credentials::has_remembered(*store, "https://s:443", "@a"));
  // Saved straight to the files, not through the store, yet found under another letter case.
  ASSERT_TRUE(credentials::save(store->credentials_paths(), "https://s:443", "@a", "r"));
  EXPECT_TRUE(credentials::has_remembered(*store, "https://s:443", "@A"));
  // With the key file overwritten, the saved token no longer counts as remembered; the answer is
  // false, not an error.
  testing::write_text(temp / "credkey", "short");
  EXPECT_FALSE(credentials::has_remembered(*store, "https://s:443", "@a"));
}

}  // namespace
}  // namespace norvane::store
