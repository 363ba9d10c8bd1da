#include "config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "test_util.hpp"

namespace fs = std::filesystem;

namespace {


// A temporary HOME with XDG_CONFIG_HOME unset.
class ConfigTest : public testing::Test {
 protected:
  TempDir tmp;
  EnvGuard home{"HOME", tmp.str()};
  EnvGuard xdg{"XDG_CONFIG_HOME", std::nullopt};
  fs::path file = *configFileFor(tmp.str(), "");
  fs::path dir = file.parent_path();
};

}  // namespace

TEST(ConfigFileFor, ThePlatformsDirectoryUnderHome) {
  struct Case {
    Os os;
    const char* home;
    const char* xdg;
    const char* want;
  } cases[] = {
      {Os::MacOS, "/Users/anna", "/x", "/Users/anna/Library/Application Support/tarnwick-rebates-print-agent/config.json"},
      {Os::MacOS, "/Users/anna/", "", "/Users/anna/Library/Application Support/tarnwick-rebates-print-agent/config.json"},
      {Os::Other, "/home/anna", "", "/home/anna/.config/tarnwick-rebates-print-agent/config.json"},
      {Os::Other, "/home/anna", "/x//y/", "/x/y/tarnwick-rebates-print-agent/config.json"},
      {Os::Other, "/home/anna", "relative", "/home/anna/.config/tarnwick-rebates-print-agent/config.json"},
  };
  for (const Case& c : cases) {
    Result<std::string> f = configFileFor(c.home, c.xdg, c.os);
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(*f, c.want);
  }
  for (Os os : {Os::MacOS, Os::Other})
    EXPECT_EQ(configFileFor("", "", os).error().text(), "UserConfigDir: $HOME is not defined");
}

TEST_F(ConfigTest, PathCreatesPrivateDirectory) {
  ::umask(022);
  Result<std::string> p = ConfigPath();
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(*p, file.string());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(fileMode(dir), 0700);
  // An existing directory keeps its permissions.
  fs::permissions(dir, fs::perms(0755));
  ASSERT_TRUE(ConfigPath().ok());
  EXPECT_EQ(fileMode(dir), 0755);
}

TEST_F(ConfigTest, PathIsCleanedAndHonoursAbsoluteXdgOnly) {
  {
    EnvGuard h("HOME", tmp.str() + "//");
    EXPECT_EQ(*ConfigPath(), file.string());
  }
#ifndef __APPLE__
  {
    EnvGuard x("XDG_CONFIG_HOME", tmp.str() + "/xdg/");
    EXPECT_EQ(*ConfigPath(), tmp.str() + "/xdg/tarnwick-rebates-print-agent/config.json");
  }
  {
    EnvGuard x("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(*ConfigPath(), file.string());
  }
#endif
}

TEST_F(ConfigTest, MissingHomeFailsEveryOperation) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvGuard h("HOME", value);
    const std::string want = "UserConfigDir: $HOME is not defined";
    EXPECT_EQ(ConfigPath().error().text(), want);
    EXPECT_EQ(LoadConfig().error().text(), want);
    EXPECT_EQ(SaveConfig(Config{}).error().text(), want);
    EXPECT_EQ(deleteConfig().error().text(), want);
  }
}

TEST_F(ConfigTest, DirectoryThatCannotBeCreated) {
  // The user's configuration directory is a file.
  fs::create_directories(dir.parent_path().parent_path());
  writeFile(dir.parent_path(), "not a directory");
  Result<std::string> p = ConfigPath();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text().rfind("mkdir \"" + dir.string() + "\": ", 0), 0u) << p.error().text();
}

TEST_F(ConfigTest, SaveWritesTheLayoutAndLoadReadsItBack) {
  ::umask(022);
  Config c{"tok\"en", "https://b.example/x/", "", "Shop <1>"};
  ASSERT_TRUE(SaveConfig(c).ok());
  EXPECT_EQ(readFile(file),
            "{\n  \"agentToken\": \"tok\\\"en\",\n  \"backend\": \"https://b.example/x/\",\n"
            "  \"agentName\": \"Shop \\u003c1\\u003e\"\n}");
  EXPECT_EQ(fileMode(file), 0600);
  Result<std::optional<Config>> loaded = LoadConfig();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->AgentToken, c.AgentToken);
  EXPECT_EQ((*loaded)->Backend, c.Backend);
  EXPECT_EQ((*loaded)->AgentName, c.AgentName);

  ASSERT_TRUE(SaveConfig(Config{"", "", "Receipt", ""}).ok());
  EXPECT_EQ(readFile(file), "{\n  \"agentToken\": \"\",\n  \"backend\": \"\",\n  \"printerName\": \"Receipt\"\n}");
  ASSERT_TRUE(SaveConfig(Config{"t", "b", "P", "A"}).ok());
  EXPECT_EQ(readFile(file),
            "{\n  \"agentToken\": \"t\",\n  \"backend\": \"b\",\n  \"printerName\": \"P\",\n  \"agentName\": \"A\"\n}");
}

TEST_F(ConfigTest, SaveReplacesAtomicallyKeepingPermissions) {
  ASSERT_TRUE(SaveConfig(Config{"old", "b", "", ""}).ok());
  fs::permissions(file, fs::perms(0640));
  ASSERT_TRUE(SaveConfig(Config{"new", "b", "", ""}).ok());
  EXPECT_EQ(fileMode(file), 0640);
  EXPECT_NE(readFile(file).find("\"new\""), std::string::npos);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigTest, SaveFailureNamesThePathAndKeepsNoTemporary) {
  fs::create_directories(file);  // a directory where the file should be
  Status s = SaveConfig(Config{"t", "b", "", ""});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("write \"" + file.string() + "\": ", 0), 0u) << s.error().text();
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigTest, SaveThroughASymlinkUpdatesItsTarget) {
  fs::create_directories(dir);
  writeFile(tmp.path() / "real.json", "{}", 0600);
  fs::create_symlink(tmp.path() / "real.json", file);
  ASSERT_TRUE(SaveConfig(Config{"t", "b", "", ""}).ok());
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_NE(readFile(tmp.path() / "real.json").find("\"t\""), std::string::npos);
}

TEST_F(ConfigTest, LoadOutcomes) {
  Result<std::optional<Config>> none = LoadConfig();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  struct Case {
    std::string content;
    bool ok;
    std::string token, backend, printer;
  } cases[] = {
      {R"({"agentToken":"t","backend":"b","printerName":"P","agentName":"A","extra":1})", true, "t", "b", "P"},
      {R"({"AGENTTOKEN":"t"})", true, "t", "", ""},
      {"null", true, "", "", ""},
      {R"({"agentToken":null,"backend":"b"})", true, "", "b", ""},
      {"", false, "", "", ""},
      {"not json", false, "", "", ""},
      {R"({"printerName":42})", false, "", "", ""},
      {"[]", false, "", "", ""},
  };
  fs::create_directories(dir);
  for (const Case& c : cases) {
    writeFile(file, c.content);
    Result<std::optional<Config>> r = LoadConfig();
    if (!c.ok) {
      ASSERT_FALSE(r.ok()) << c.content;
      EXPECT_EQ(r.error().text().rfind("parse \"" + file.string() + "\": ", 0), 0u) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.ok() && r->has_value()) << c.content;
    EXPECT_EQ((*r)->AgentToken, c.token);
    EXPECT_EQ((*r)->Backend, c.backend);
    EXPECT_EQ((*r)->PrinterName, c.printer);
  }
  fs::remove(file);
  fs::create_directories(file);
  Result<std::optional<Config>> dirRead = LoadConfig();
  ASSERT_FALSE(dirRead.ok());
  EXPECT_EQ(dirRead.error().text().rfind("read \"" + file.string() + "\": ", 0), 0u) << dirRead.error().text();
}

TEST_F(ConfigTest, DeleteIgnoresAMissingFileAndKeepsTheDirectory) {
  EXPECT_TRUE(deleteConfig().ok());
  EXPECT_TRUE(fs::is_directory(dir));
  ASSERT_TRUE(SaveConfig(Config{"t", "b", "", ""}).ok());
  EXPECT_TRUE(deleteConfig().ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(ConfigTest, LeftoversOfAnInterruptedSaveGoAndNothingElse) {
  const std::vector<std::string> leftovers = {"config.json.tmp-Ab12Z9", "config.json.tmp-000000"};
  const std::vector<std::string> others = {"config.json.tmp-Ab12Z", "config.json.tmp-Ab12Z9x", "config.json.tmp-Ab_2Z9",
                                           "config.json.bak",       "other.json.tmp-Ab12Z9",   "config.json.tmp-",
                                           "xconfig.json.tmp-Ab12Z9"};
  using Step = std::function<bool()>;
  for (const Step& step : {Step([] { return LoadConfig().ok(); }),
                           Step([] { return SaveConfig(Config{"t", "b", "", ""}).ok(); }),
                           Step([] { return deleteConfig().ok(); })}) {
    fs::create_directories(dir);
    writeFile(file, R"({"agentToken":"t","backend":"b"})", 0600);
    for (const std::string& name : leftovers) writeFile(dir / name, R"({"agentToken":"secret")", 0600);
    for (const std::string& name : others) writeFile(dir / name, "keep", 0600);
    fs::create_directory(dir / "config.json.tmp-dir123");  // a directory is no leftover
    ASSERT_TRUE(step());
    for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const std::string& name : others) EXPECT_EQ(readFile(dir / name), "keep") << name;
    EXPECT_TRUE(fs::is_directory(dir / "config.json.tmp-dir123"));
  }
}

TEST_F(ConfigTest, LoadRefusesAFileOver1MiB) {
  fs::create_directories(dir);
  writeFile(file, "{\"agentToken\":\"" + std::string((1 << 20) - 17, 'x') + "\"}");
  ASSERT_EQ(fs::file_size(file), 1u << 20);
  Result<std::optional<Config>> r = LoadConfig();
  ASSERT_TRUE(r.ok()) << r.error().text();
  writeFile(file, "{\"agentToken\":\"" + std::string(1 << 20, 'x') + "\"}");
  r = LoadConfig();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "read \"" + file.string() + "\": file larger than 1048576 bytes");
}

TEST(CleanPath, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../a", "/a"}, {"a/../../b", "../b"}, {"", "."}, {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}
