/*
 * Tests Config::load and default_config_path: the file under APPDATA, the error texts for files
 * that cannot be read or parsed, and the move of a username and password from the file into the
 * credential store, after which the file is rewritten without them. TempDir gives each test its
 * own folder. MigrationTest swaps in a MemoryCredentialStore through ScopedCredentialStore, and
 * its load_ok demands a successful load whose Config carries no login. The migration tests cover
 * when the rewrite happens, a refused store, kept permissions and links, leftover files, and where
 * the rewrite goes when the path cannot be used.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "config/config.h"
#include "config/config_toml.h"
#include "credentials/credential_store.h"
#include "scoped_env.h"

namespace vexmoril::test_config_load {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

// A folder under the system temp directory with a random suffix, removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("vexmoril-config-test-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Some tests strip the folder's write permission, so the owner's rights are added back before
    // removal. The error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode writes the bytes exactly as given, including "\r\n" and bytes that are not UTF-8.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Turns a result into a comparable string: "(loaded)" on success, the text of a Config error, or
// any other error's message behind a marker, so a wrong error kind shows in the diff.
std::string config_error(const Result<Config>& result) {
  if (result) return "(loaded)";
  const auto* config = result.error().get_if<BrokerError::Config>();
  return config ? config->text : "(not a config error) " + result.error().message();
}

// The path is <APPDATA>/vexmoril/config.toml. An unset or non-Unicode APPDATA gives the same
// config error from default_config_path and from Config::load without a path.
TEST(DefaultConfigPathTest, FollowsAppdata) {
  {
    ScopedEnv appdata("APPDATA", "/home/u/AppData/Roaming");
    auto path = default_config_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, fs::path("/home/u/AppData/Roaming") / "vexmoril" / "config.toml");
  }
  // Unset, or not Unicode: bytes that are not UTF-8, on Windows an unpaired
  // surrogate.
  const auto unusable = [] {
    auto path = default_config_path();
    // `<< *path` is evaluated only when the assertion fails, which is when path holds a value.
    ASSERT_FALSE(path.has_value()) << *path;
    EXPECT_EQ(path.error(), BrokerError::config("Cannot determine APPDATA directory"));
    EXPECT_EQ(Config::load().error(), BrokerError::config("Cannot determine APPDATA directory"));
  };
  {
    ScopedEnv appdata("APPDATA", nullptr);
    unusable();
  }
  {
#ifdef _WIN32
    ScopedEnv appdata("APPDATA", "C:\\Users");
    // A lone high surrogate has no UTF-8 form.
    testing::set_env_utf16("APPDATA", L"C:\\Users\\\xd800");
#else
    // The byte 0xFF never occurs in UTF-8.
    ScopedEnv appdata("APPDATA", "/tmp/\xff\xfe");
#endif
    unusable();
  }
}

// A user folder named outside ASCII (on Windows outside the system's code
// page too) is found as it is named.
TEST(ConfigLoadTest, ReadsTheDefaultPath) {
  TempDir dir;
  const fs::path folder = dir.path() / fs::path(u8"Zo\u00eb \u03a9\u03bc\u03ad\u03b3\u03b1 \u96ea");
  fs::create_directories(folder / "vexmoril");
  write_file(folder / "vexmoril" / "config.toml", "[broker]\nbase_url = \"https://from-appdata\"\n");
  const std::u8string folder_text = folder.u8string();
  // The UTF-8 bytes of the folder name are copied as they are into the variable's value.
  ScopedEnv appdata("APPDATA", std::string(folder_text.begin(), folder_text.end()));
  EXPECT_EQ(default_config_path(), folder / "vexmoril" / "config.toml");
  auto config = Config::load();
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->broker.base_url, "https://from-appdata");
}

// A missing file gives a hint naming the example file. A non-UTF-8 file and a directory give read
// errors. A bad value gives the reader's full framed error after "Failed to parse <path>: ".
TEST(ConfigLoadTest, ReportsFilesItCannotUse) {
  TempDir dir;
  const fs::path missing = dir.path() / "nowhere" / "config.toml";
  const fs::path bad_bytes = dir.path() / "latin1.toml";
  write_file(bad_bytes, "[broker]\nbase_url = \"caf\xe9\"\n");
  const fs::path broken = dir.path() / "broken.toml";
  write_file(broken, "[broker]\nclient_id = 3000000000\nbase_url = \"u\"\n");

  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {missing, "Config file not found: " + missing.string() + ". Copy config.example.toml to " +
                    missing.string()},
      {bad_bytes, "Failed to read " + bad_bytes.string() + ": stream did not contain valid UTF-8"},
      {dir.path(), "Failed to read " + dir.path().string() + ": Is a directory"},
      {broken, "Failed to parse " + broken.string() +
                   ": TOML parse error at line 2, column 13\n"
                   "  |\n"
                   "2 | client_id = 3000000000\n"
                   "  |             ^\n"
                   "invalid value: integer `3000000000`, expected i32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_error(Config::load(c.path)), c.error);
  }
}

// Each test gets its own in-memory credential store in place of the platform's.
class MigrationTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order: the store is built before `scoped` installs it,
  // and `dir` exists before `path` is formed inside it.
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  ScopedCredentialStore scoped{store};
  TempDir dir;
  fs::path path = dir.path() / "config.toml";

  // Returns what the load stored under kCredentialService for the key "username" or "password".
  std::optional<std::string> stored(std::string_view user) const {
    return store->stored(kCredentialService, user);
  }

  Config load_ok() {
    auto config = Config::load(path);
    EXPECT_TRUE(config.has_value()) << config.error().message();
    if (!config) return {};
    EXPECT_FALSE(config->broker.username.has_value());
    EXPECT_FALSE(config->broker.password.has_value());
    return *config;
  }
};

// A full login plus the undeclared key `timeout`, which the rewrite must drop.
constexpr std::string_view kWithLogin = R"(# my settings
[broker]
base_url = "https://demo.example"
username = "trader1"
password = "hunter2-throwaway"
timeout = 30

[account]
id = "D123"
)";

// After one load both values are in the store. The file is rewritten from the loaded Config
// without the login or `timeout`, and with defaults such as refresh_ms = 100 and the default
// hotkeys written out.
TEST_F(MigrationTest, MovesBothValuesAndRewritesTheFileWithDefaults) {
  write_file(path, kWithLogin);
  const Config config = load_ok();
  EXPECT_EQ(config.broker.base_url, "https://demo.example");
  EXPECT_EQ(config.account.id, "D123");
  EXPECT_EQ(stored("username"), "trader1");
  // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure prints no password.
  EXPECT_TRUE(stored("password") == "hunter2-throwaway");

  const std::string rewritten = read_file(path);
  EXPECT_EQ(rewritten.find("hunter2"), std::string::npos);
  EXPECT_EQ(rewritten.find("trader1"), std::string::npos);
  EXPECT_EQ(rewritten.find("timeout"), std::string::npos);
  EXPECT_NE(rewritten.find("refresh_ms = 100"), std::string::npos) << rewritten;
  auto reread = read_config_toml(rewritten);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(*reread, config);
  EXPECT_EQ(reread->hotkeys, default_hotkeys());

  // The next run finds nothing to move and leaves the file alone.
  store->refuse(MemoryCredentialStore::Operation::Set, "username", "must not be called");
  EXPECT_EQ(load_ok(), config);
  EXPECT_EQ(read_file(path), rewritten);
}

// Only a pair with both values present and non-empty is moved. Otherwise nothing is stored, the
// file keeps its bytes, and the loaded Config still carries no login.
TEST_F(MigrationTest, IncompleteLoginStaysWhereItIs) {
  const char* documents[] = {
      "[broker]\nbase_url = \"u\"\nusername = \"trader1\"\n",
      "[broker]\nbase_url = \"u\"\npassword = \"pw\"\n",
      "[broker]\nbase_url = \"u\"\nusername = \"trader1\"\npassword = \"\"\n",
      "[broker]\nbase_url = \"u\"\nusername = \"\"\npassword = \"pw\"\n",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    write_file(path, document);
    Config expected;
    expected.broker.base_url = "u";
    EXPECT_EQ(load_ok(), expected);
    EXPECT_EQ(store->size(), 0u);
    EXPECT_EQ(read_file(path), document);
  }
}

// A refused username store leaves nothing stored. A refused password store leaves the username
// stored but no password. In both cases the load succeeds and the file keeps its login.
TEST_F(MigrationTest, RefusedStoreLeavesTheFileAsItWas) {
  const struct {
    const char* refused_user;
    MemoryCredentialStore::Operation operation;
    bool username_stored;
  } cases[] = {
      {"username", MemoryCredentialStore::Operation::Set, false},
      {"password", MemoryCredentialStore::Operation::Set, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused_user);
    auto refusing = std::make_shared<MemoryCredentialStore>();
    refusing->refuse(c.operation, c.refused_user, "the keyring is locked");
    // Installs the refusing store for this iteration in place of the fixture's store.
    ScopedCredentialStore use(refusing);
    write_file(path, kWithLogin);
    EXPECT_EQ(load_ok().account.id, "D123");
    EXPECT_EQ(refusing->stored(kCredentialService, "username").has_value(), c.username_stored);
    EXPECT_FALSE(refusing->stored(kCredentialService, "password").has_value());
    EXPECT_EQ(read_file(path), kWithLogin);
  }
}

// The rewrite keeps the owner read/write mode and leaves config.toml as the folder's only file, so
// no temporary file remains.
TEST_F(MigrationTest, RewriteKeepsPermissionsAndLeavesNoTemporaryFile) {
  write_file(path, kWithLogin);
  const auto mode = fs::perms::owner_read | fs::perms::owner_write;
  fs::permissions(path, mode, fs::perm_options::replace);
  load_ok();
  EXPECT_EQ(read_file(path).find("hunter2"), std::string::npos);
#ifdef _WIN32
  // Windows keeps no owner mode, only a read-only attribute, which the C
  // library shows as read and write for everyone or read only: the file stays
  // writable.
  const auto kept = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                    fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
#else
  const auto kept = mode;
#endif
  // Masking with perms::all keeps only the permission bits.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, kept);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

// POSIX only: on Windows making a symbolic link takes a privilege, a folder's
// read-only attribute keeps no one from writing into it, and a UTF-16 path
// fails to be Unicode only through a lone surrogate, a name that the file
// systems Wine maps to cannot hold (APPDATA's case with one is tested above).
#ifndef _WIN32
TEST_F(MigrationTest, RewriteThroughASymlinkKeepsTheLink) {
  const fs::path real = dir.path() / "real.toml";
  write_file(real, kWithLogin);
  fs::create_symlink(real, path);
  load_ok();
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_file(real).find("hunter2"), std::string::npos);
  EXPECT_EQ(stored("username"), "trader1");
}

// A folder without write permission blocks the rewrite, but the load still succeeds and stores
// both values. Because the file keeps its login, each of the two runs moves the credentials again
// into a fresh store.
TEST_F(MigrationTest, ReadOnlyDirectoryStoresCredentialsAndKeepsTheFile) {
  write_file(path, kWithLogin);
  const auto scenario = [&] {
    for (int run = 0; run < 2; ++run) {
      auto fresh = std::make_shared<MemoryCredentialStore>();
      ScopedCredentialStore use(fresh);
      EXPECT_EQ(load_ok().account.id, "D123");
      EXPECT_EQ(fresh->stored(kCredentialService, "username"), "trader1");
      EXPECT_TRUE(fresh->stored(kCredentialService, "password") == "hunter2-throwaway");
      EXPECT_EQ(read_file(path), kWithLogin);
    }
  };
  // A non-root user cannot write into a read-only folder, so the test runs directly.
  if (::geteuid() != 0) {
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec,
                    fs::perm_options::replace);
    scenario();
    return;
  }
  // Root writes into read-only directories, so the case runs in a child that
  // drops to an unprivileged user; the directory stays readable for it.
  fs::permissions(dir.path(),
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  // The "fast" style runs the statement in a forked child without re-running the test binary.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child exits 3 if it cannot drop privileges, 4 if it can still write into the folder, and 1
  // if any expectation failed. Only 0 passes.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
        if (std::ofstream probe(dir.path() / "probe"); probe) std::_Exit(4);
        scenario();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A path that is not valid UTF-8 is not rewritten in place: the rewrite goes
// to the default path instead, and fails quietly when that cannot be made.
TEST_F(MigrationTest, PathThatIsNotUnicodeIsRewrittenAtTheDefaultPath) {
  // The byte 0xFF makes the file name invalid UTF-8.
  const fs::path odd = dir.path() / "conf\xff.toml";
  write_file(odd, kWithLogin);
  // A plain file used as APPDATA, so <APPDATA>/vexmoril cannot be created under it.
  const fs::path blocker = dir.path() / "not-a-directory";
  write_file(blocker, "");
  {
    ScopedEnv appdata("APPDATA", blocker.c_str());
    // The failed rewrite is quiet: the load succeeds, the username is stored, and the odd file is
    // untouched.
    ASSERT_TRUE(Config::load(odd).has_value());
    EXPECT_EQ(stored("username"), "trader1");
    EXPECT_EQ(read_file(odd), kWithLogin);
  }
  {
    const fs::path appdata_dir = dir.path() / "appdata";
    // The folder does not exist yet. The rewrite creates vexmoril/config.toml inside it, and that
    // file must read back as the loaded Config.
    ScopedEnv appdata("APPDATA", appdata_dir.c_str());
    auto config = Config::load(odd);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(read_file(odd), kWithLogin);
    auto rewritten = read_config_toml(read_file(appdata_dir / "vexmoril" / "config.toml"));
    ASSERT_TRUE(rewritten.has_value()) << rewritten.error();
    EXPECT_EQ(*rewritten, *config);
  }
}
#endif

}  // namespace
}  // namespace vexmoril::test_config_load
