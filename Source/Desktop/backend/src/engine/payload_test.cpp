/*
 * Checks the payload code against real temporary folders: reading the manifest, choosing the base
 * folder, mapping choices to packages, recognising a package and listing files. The manifest cases
 * work on text alone, while the loading cases also change NORVANE_PACKAGED_DIR, which belongs to
 * the whole process and so has to be unset again.
 */
#include "engine/payload.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "engine/engine_testutil.h"

namespace norvane::desktop::engine {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_file;

// Two builds name engine 5.4 on purpose, so that the choice between duplicates can be tested.
constexpr std::string_view kGood =
    R"({"pluginRelease":3,"unreal":[{"engine":"5.4","path":"U54","builtOn":"x"},{"engine":"5.4","path":"second","builtOn":"y"}],"unity":{"min":"2021.3","max":"6000.2","label":"Unity","path":"Unity"}})";

TEST(Manifest, ReaderTable) {
  struct Case {
    std::string text;
    // Otherwise a part of the message that must appear somewhere in the error, not the whole text.
    std::string error;  // empty: reads
  };
  // Closes the objects that are built up below, so that a case varies only the members before it.
  const std::string unity = R"("unity":{"min":"1.0","max":"2.0","label":"L","path":"p"})";
  // An unknown member is accepted, but a repeated one is refused. 4294967296 is one more than 32
  // bits can hold.
  const Case cases[] = {
      {std::string(kGood), ""},
      {R"({"extra":[1,{"a":2}],"pluginRelease":1,"unreal":[],)" + unity + "}", ""},
      {R"({"pluginRelease":1,"pluginRelease":2,"unreal":[],)" + unity + "}", "duplicate field `pluginRelease`"},
      {R"({"pluginRelease":1,"unreal":[],)" + unity + "} x", "trailing characters"},
      {R"({"pluginRelease":"1","unreal":[],)" + unity + "}", "invalid type: string \"1\", expected u32"},
      {R"({"pluginRelease":1.5,"unreal":[],)" + unity + "}", "invalid type"},
      {R"({"pluginRelease":-1,"unreal":[],)" + unity + "}", "invalid"},
      {R"({"pluginRelease":4294967296,"unreal":[],)" + unity + "}", "invalid value"},
      {R"({"pluginRelease":1,"unreal":[{"engine":"5.4","path":"p"}],)" + unity + "}", "missing field `builtOn`"},
      {R"({"pluginRelease":1,"unreal":[],"unity":"x"})", "expected struct UnityRange"},
      {R"({"pluginRelease":1,"unreal":[7],)" + unity + "}", "expected struct UnrealBuild"},
      {R"("manifest")", "expected struct Manifest"},
      {R"({"unreal":[],)" + unity + "}", "missing field `pluginRelease`"},
  };
  for (const Case& c : cases) {
    auto m = parse_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.text << ": " << (m ? "" : m.error());
    } else {
      // ASSERT rather than EXPECT, since the next line may only ask for an error when there is
      // one.
      ASSERT_FALSE(m) << c.text;
      EXPECT_NE(m.error().find(c.error), std::string::npos) << c.text << " gave: " << m.error();
    }
  }
}

TEST(Payload, LoadingAndItsFailures) {
  TempDir dir;
  // A value inherited from the environment would win over the folders passed below.
  unsetenv("NORVANE_PACKAGED_DIR");
  EXPECT_EQ(load_payload(std::nullopt).error(), "Norvane could not find its resources folder.");
  auto missing = load_payload(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir / "Plugins/manifest.json").string() + ": No such file or directory");
  EXPECT_EQ(capabilities(dir.path()).enabled, false);
  // The first 27 characters end with the quote that opens the reason; what follows holds the
  // random folder name.
  EXPECT_EQ(json::to_json(capabilities(dir.path())).substr(0, 27), R"({"enabled":false,"reason":")");

  write_file(dir / "Plugins/manifest.json", "{\"pluginRelease\":\"1\"}");
  // rfind with position 0 matches only at the start, so this tests that the error begins with the
  // path and then the parser's text.
  EXPECT_EQ(load_payload(dir.path()).error().rfind((dir / "Plugins/manifest.json").string() + ": invalid type", 0), 0u);
  // The byte 0xff occurs nowhere in valid UTF-8.
  write_file(dir / "Plugins/manifest.json", "\xff\xfe");
  EXPECT_NE(load_payload(dir.path()).error().find("UTF-8"), std::string::npos);

  write_file(dir / "Plugins/manifest.json", std::string(kGood));
  EXPECT_EQ(json::to_json(capabilities(dir.path())), R"({"enabled":true,"reason":null})");
  // The variable wins over the resources folder, also when it is set to a folder without a payload.
  TempDir other;
  setenv("NORVANE_PACKAGED_DIR", other.path().c_str(), 1);
  EXPECT_FALSE(capabilities(dir.path()).enabled);
  // With no resources folder given, only the variable can lead to the payload.
  setenv("NORVANE_PACKAGED_DIR", dir.path().c_str(), 1);
  EXPECT_TRUE(capabilities(std::nullopt).enabled);
  unsetenv("NORVANE_PACKAGED_DIR");
}

TEST(Payload, PackageForAChoice) {
  const Manifest m = *parse_manifest(kGood);
  EXPECT_EQ(package_dir("/p", m, "unity"), fs::path("/p/Unity"));
  EXPECT_EQ(package_dir("/p", m, "unreal-5.4"), fs::path("/p/U54"));  // the first of two with that engine
  // Near misses: wrong case, no hyphen, a trailing space, no engine, and an engine the manifest
  // lacks.
  for (const char* id : {"Unity", "unreal", "unreal-5.4 ", "unreal-", "unreal-5.3"})
    EXPECT_EQ(package_dir("/p", m, id).error(), "This app carries no plugin called '" + std::string(id) + "'.");
}

TEST(Payload, PluginPackageTest) {
  TempDir dir;
  // Folder "a" passes on its descriptor alone, although its package.json has another name. Of the
  // rest, "c" differs in case, "d" is unclosed JSON, "e" has a folder where the descriptor would
  // be and "f" is empty.
  write_file(dir / "a/NorvaneIntegration.uplugin", "anything");
  write_file(dir / "a/package.json", R"({"name":"other"})");
  write_file(dir / "b/package.json", R"({"name":"com.velstrom.norvane"})");
  write_file(dir / "c/package.json", R"({"name":"Com.velstrom.norvane"})");
  write_file(dir / "d/package.json", R"({"name":"com.velstrom.norvane")");
  fs::create_directories(dir / "e/NorvaneIntegration.uplugin");
  fs::create_directories(dir / "f");
  EXPECT_TRUE(is_plugin_package(dir / "a"));
  EXPECT_TRUE(is_plugin_package(dir / "b"));
  for (const char* no : {"c", "d", "e", "f", "missing"}) EXPECT_FALSE(is_plugin_package(dir / no)) << no;
}

TEST(Payload, ListsRegularFilesOnly) {
  TempDir dir;
  write_file(dir / "top.txt", "1");
  write_file(dir / ".DS_Store", "x");
  write_file(dir / "sub/nested.bin", "2");
  write_file(dir / "sub/.DS_Store", "x");
  // Both links point at things that are listed under their own names, so following either would
  // add entries.
  fs::create_symlink(dir / "top.txt", dir / "file-link");
  fs::create_directory_symlink(dir / "sub", dir / "folder-link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A socket file, as a program running in the folder leaves behind.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "sock").string();
  // The address was zeroed above, so the copied path is followed by a null byte.
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  std::vector<std::string> listed;
  list_files_under(dir.path(), "", listed);
  // list_files_under keeps the file system's order, which a test can't rely on.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"sub/nested.bin", "top.txt"}));
  listed.clear();
  list_files_under(dir / "sub", "pre", listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"pre/nested.bin"}));
  // A folder that can't be listed adds nothing and leaves the entry from the call before in place.
  list_files_under(dir / "missing", "", listed);
  EXPECT_EQ(listed.size(), 1u);
}

}  // namespace
}  // namespace norvane::desktop::engine
