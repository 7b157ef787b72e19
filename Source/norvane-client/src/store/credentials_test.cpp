/*
 * Exercises sealing and base64 on fixed values, then the save, load and forget cycle on real files
 * in a temporary folder. The fixture holds the two paths and one origin, and its helpers either
 * load through the public function or read and replace the JSON record directly, which lets tests
 * plant damaged entries. Two tests run threads against the same paths to check key creation and
 * the locking in save.
 */
#include "store/credentials.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "store/testutil.h"

namespace norvane::credentials {
namespace {

using store::testing::TempFolder;

// Takes two digits at a time; a lone last digit would be dropped.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hex(std::string_view bytes) {
  std::string out;
  // The cast keeps bytes from 0x80 up from becoming negative where char is signed, so each gives
  // exactly two digits.
  for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

TEST(Sealing, MatchesTheStandardsTestVectorAndRefusesAnyChange) {
  std::string key_bytes;
  // Gives the 32 bytes 0x80 to 0x9f, the exact length Key requires.
  for (int i = 0x80; i < 0xa0; ++i) key_bytes += static_cast<char>(i);
  const Key key(key_bytes);
  const std::string nonce = unhex("070000004041424344454647");
  const std::string associated = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const std::string sealed = seal(key, nonce, associated, plain);
  ASSERT_EQ(sealed.size(), plain.size() + 16);
  EXPECT_EQ(hex(sealed.substr(0, 16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(hex(sealed.substr(sealed.size() - 16)), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(open_sealed(key, nonce, associated, sealed), plain);

  // One flipped ciphertext bit and a different associated text both fail the tag comparison. The
  // 15-byte input and the five-byte nonce are refused earlier, by the length check.
  std::string flipped = sealed;
  flipped[5] ^= 1;
  EXPECT_FALSE(open_sealed(key, nonce, associated, flipped));
  EXPECT_FALSE(open_sealed(key, nonce, "other entry", sealed));
  EXPECT_FALSE(open_sealed(key, nonce, associated, sealed.substr(0, 15)));
  EXPECT_FALSE(open_sealed(key, "short", associated, sealed));
}

TEST(Base64, StandardForm) {
  // Covers remainders of zero, one and two bytes and both symbols of the alphabet. The bytes ff fe
  // fd split into sextets 63, 63, 59 and 61, hence "//79".
  const std::pair<const char*, const char*> pairs[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [bytes, text] : pairs) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
  // "Zh==" and "Zm9=" have the right shape but leave stray bits below the last whole byte: 'h' is
  // 33, whose low four bits are 0001. "Zg==Zg==" has padding before the last group, and "Zg=a" has
  // '=' where a digit must stand.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg=a", "Z===", "====", "Zm9v\n", "Zm-v", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

class RememberedSignIns : public ::testing::Test {
 protected:
  TempFolder temp;
  // Built from temp, so temp must stay declared above it: members are initialised in declaration
  // order.
  Paths paths{temp / "credentials.json", temp / "credkey"};
  const std::string origin = "https://s:443";

  // A failed load is recorded but does not stop the test; NotFound stands in for the value. The
  // message with error() is evaluated only on failure.
  RememberedSignIn load_ok(std::string_view handle) {
    auto result = load(paths, origin, handle);
    EXPECT_TRUE(result) << result.error().text();
    return result ? *result : RememberedSignIn{NotFound{}};
  }

  CredentialsFile file() {
    auto parsed = json::parse<CredentialsFile>(store::testing::read_text(paths.file));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : CredentialsFile{};
  }
  // Replaces the whole record without sealing anything, so any text can be planted as a value.
  void set_entries(const std::map<std::string, std::string>& entries) {
    CredentialsFile replaced{.formatVersion = 1, .entries = entries};
    ASSERT_TRUE(write_file(paths.file, replaced));
  }
};

TEST_F(RememberedSignIns, SavedTokensComeBackForTheHandleInAnyCase) {
  // With the mask cleared, the modes checked below are those the code asked for, not ones the
  // environment narrowed. The old mask returns before the first ASSERT, which could leave the test
  // early.
  const mode_t old_mask = ::umask(0);
  auto saved = save(paths, origin, "@Artist", "remember-me");
  ::umask(old_mask);
  ASSERT_TRUE(saved);
  EXPECT_EQ(load_ok("@ARTIST"), RememberedSignIn(Found{"remember-me"}));
  EXPECT_EQ(load_ok("@rigger"), RememberedSignIn(NotFound{}));
  EXPECT_EQ(store::testing::mode_of(paths.file), 0600u);
  EXPECT_EQ(store::testing::mode_of(paths.key), 0600u);
  EXPECT_EQ(fs::file_size(paths.key), 32u);
  EXPECT_EQ(file().entries.begin()->first, "https://s:443 @artist");
  // The exact listing also shows that no temporary file is left behind.
  EXPECT_EQ(store::testing::names_in(temp.path()), (std::vector<std::string>{"credentials.json", "credkey"}));
  // No token is ever written in the clear.
  EXPECT_EQ(store::testing::read_text(paths.file).find("remember-me"), std::string::npos);
}

// Token and entry are the same in both saves, so only the nonce can make the stored values differ.
TEST_F(RememberedSignIns, EverySaveTakesAFreshNonce) {
  ASSERT_TRUE(save(paths, origin, "@a", "t"));
  const std::string first = file().entries.at("https://s:443 @a");
  ASSERT_TRUE(save(paths, origin, "@a", "t"));
  const auto entries = file().entries;
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_NE(entries.at("https://s:443 @a"), first);
}

TEST_F(RememberedSignIns, EmptyTokenIsTwentyEightBytes) {
  ASSERT_TRUE(save(paths, origin, "@a", ""));
  // 12 nonce bytes, no ciphertext and 16 tag bytes make 28, which base64 turns into 40 characters.
  EXPECT_EQ(file().entries.at("https://s:443 @a").size(), 40u);
  EXPECT_EQ(load_ok("@a"), RememberedSignIn(Found{""}));
}

TEST_F(RememberedSignIns, DamagedOrMisplacedEntriesAreUnusable) {
  ASSERT_TRUE(save(paths, origin, "@a", "token"));
  const std::string good = file().entries.at("https://s:443 @a");
  auto key = load_key(paths, false);
  ASSERT_TRUE(key && *key);
  const std::string nonce(12, 'n');
  // Sealed under its own entry key, so it decrypts properly and is refused only by the text check
  // at the end of load.
  const std::string not_utf8 = base64_encode(nonce + seal(**key, nonce, "https://s:443 @bad", "\xff\xfe"));
  std::string tampered = good;
  // Character 20 starts the sixth group and so holds the top bits of byte 15. After the 12 nonce
  // bytes that is the fourth ciphertext byte, so the text stays valid base64 but fails to
  // authenticate.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  // Each value fails at a different point or for a different reason. The good value has 44
  // characters, so dropping one breaks the multiple of four, while "AAAA" decodes to three bytes,
  // fewer than a nonce.
  set_entries({
      {"https://s:443 @moved", good},  // opens only under the key it was saved under
      {"https://s:443 @tampered", tampered},
      {"https://s:443 @unpadded", good.substr(0, good.size() - 1)},
      {"https://s:443 @short", "AAAA"},
      {"https://s:443 @nottext", "!!!!"},
      {"https://s:443 @bad", not_utf8},
  });
  for (const char* handle : {"@moved", "@tampered", "@unpadded", "@short", "@nottext", "@bad"}) {
    EXPECT_EQ(load_ok(handle), RememberedSignIn(Unusable{origin})) << handle;
  }
  // A save replaces an unusable entry and a forget removes one.
  ASSERT_TRUE(save(paths, origin, "@tampered", "fresh"));
  EXPECT_EQ(load_ok("@tampered"), RememberedSignIn(Found{"fresh"}));
  ASSERT_TRUE(forget(paths, origin, "@bad"));
  EXPECT_EQ(load_ok("@bad"), RememberedSignIn(NotFound{}));
}

TEST_F(RememberedSignIns, WithoutAKeyFileNothingIsCreatedByLoading) {
  EXPECT_EQ(load_ok("@a"), RememberedSignIn(NotFound{}));
  // The entry now exists, so load gets as far as asking for the key, and the missing file gives
  // Unusable before the value is decoded.
  set_entries({{"https://s:443 @a", std::string(40, 'A')}});
  EXPECT_EQ(load_ok("@a"), RememberedSignIn(Unusable{origin}));
  EXPECT_FALSE(fs::exists(paths.key));
}

TEST_F(RememberedSignIns, KeyFileOfTheWrongLengthMakesSavesUnusableAndWritesNothing) {
  ASSERT_TRUE(save(paths, origin, "@a", "token"));
  const std::string before = store::testing::read_text(paths.file);
  // One byte short, one byte over and empty. In each round both files must keep their exact
  // contents, and the entry saved under the lost key becomes Unusable, not an error.
  for (std::size_t length : {31u, 33u, 0u}) {
    store::testing::write_text(paths.key, std::string(length, 'k'));  // e.g. a key file cut short
    auto saved = save(paths, origin, "@b", "other");
    ASSERT_FALSE(saved) << length;
    const auto* unusable = std::get_if<Unusable>(&saved.error());
    ASSERT_TRUE(unusable) << length;
    EXPECT_EQ(*unusable, Unusable{origin});
    EXPECT_EQ(store::testing::read_text(paths.file), before);
    EXPECT_EQ(store::testing::read_text(paths.key), std::string(length, 'k'));
    EXPECT_EQ(load_ok("@a"), RememberedSignIn(Unusable{origin}));
  }
  EXPECT_EQ(store::testing::names_in(temp.path()), (std::vector<std::string>{"credentials.json", "credkey"}));
}

TEST_F(RememberedSignIns, KeyIsNeverSeenHalfMade) {
  constexpr int kThreads = 8;
  // Each thread writes only its own slot, and the slots are read after the joins, so the vectors
  // need no lock.
  std::vector<std::string> keys(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // load_key does not take the credentials mutex, so the threads can really race in
      // create_key. Whoever loses must return the winner's key.
      auto key = load_key(paths, true);
      if (!key) {
        failures[i] = key.error().text();
      } else {
        keys[i] = std::string(reinterpret_cast<const char*>((*key)->data()), kKeySize);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(failures[i], "");
    EXPECT_EQ(keys[i], keys[0]);
  }
  EXPECT_EQ(store::testing::read_text(paths.key), keys[0]);
  EXPECT_EQ(store::testing::names_in(temp.path()), std::vector<std::string>{"credkey"});
}

TEST_F(RememberedSignIns, ForgettingWhatIsNotThereWritesNothing) {
  ASSERT_TRUE(forget(paths, origin, "@a"));
  EXPECT_FALSE(fs::exists(paths.file));
  ASSERT_TRUE(save(paths, origin, "@a", "t"));
  const auto written = fs::last_write_time(paths.file);
  // Moves the clock on, so that a rewrite by the next forget would show as a later write time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(forget(paths, origin, "@b"));
  EXPECT_EQ(fs::last_write_time(paths.file), written);
  // Matches the entry saved as "@a" because entry_key lower-cases the handle. The file stays, with
  // an empty map.
  ASSERT_TRUE(forget(paths, origin, "@A"));
  EXPECT_TRUE(file().entries.empty());
}

TEST_F(RememberedSignIns, DamagedFileFailsEveryOperationAndStays) {
  // Broken JSON, an entry value of the wrong type, and a format version above the supported one.
  // The last is refused for its version before its missing entries matter.
  for (const char* text : {"{", R"({"formatVersion": 1, "entries": {"k": 5}})", R"({"formatVersion": 9})"}) {
    store::testing::write_text(paths.file, text);
    auto loaded = load(paths, origin, "@a");
    ASSERT_FALSE(loaded) << text;
    EXPECT_TRUE(loaded.error().text().starts_with("The remembered sign-ins at ")) << loaded.error().text();
    EXPECT_FALSE(save(paths, origin, "@a", "t"));
    EXPECT_FALSE(forget(paths, origin, "@a"));
    EXPECT_EQ(store::testing::read_text(paths.file), text);
  }
}

TEST_F(RememberedSignIns, ConcurrentSavesKeepEveryEntry) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Every save rewrites the whole record, so a save working from an outdated read would lose
    // entries and the count would fall below eight.
    threads.emplace_back([&, i] { EXPECT_TRUE(save(paths, origin, fmt::format("@user{}", i), "t")); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(file().entries.size(), 8u);
}

}  // namespace
}  // namespace norvane::credentials
