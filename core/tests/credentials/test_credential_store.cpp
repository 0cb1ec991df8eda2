/*
 * Tests the credential store at three levels: an in-memory store that keeps one secret per service
 * and user pair and can be told to refuse one operation for one user; the scoped override through
 * which credential_entry reaches the store installed last; and, outside Windows, the Secret
 * Service reached over the session bus. The Secret Service tests write a TOML config holding a
 * login and call Config::load. They then check that the login has left the file and can be read
 * back through credential_entry and through the secret-tool command. SavedEntry objects are made
 * before anything is written, so that at the test's end their destructors put back the earlier
 * value or clear the entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "config/config.h"
#include "credentials/credential_store.h"

namespace vexmoril::test_credential_store {
namespace {

namespace fs = std::filesystem;

// Storing twice under one pair overwrites rather than adds, and the service is part of the key, so
// "username" under "vexmoril" and under "other" are two entries and size() is 2. A user never
// stored gets the not-found message.
TEST(MemoryCredentialStoreTest, KeepsOneSecretPerServiceAndUser) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.set_secret("vexmoril", "username", "first").has_value());
  ASSERT_TRUE(store.set_secret("vexmoril", "username", "second").has_value());
  ASSERT_TRUE(store.set_secret("other", "username", "elsewhere").has_value());
  EXPECT_EQ(store.get_secret("vexmoril", "username"), "second");
  EXPECT_EQ(store.get_secret("other", "username"), "elsewhere");
  EXPECT_EQ(store.get_secret("vexmoril", "password").error().message,
            "no matching entry found in secure storage");
  EXPECT_EQ(store.size(), 2u);
}

// A refusal is keyed by operation and user. The Get refusal on "username" leaves Set on it
// working, and stored() still returns "v", so stored() reads past the refusal. The refused Set on
// "password" stores nothing.
TEST(MemoryCredentialStoreTest, RefusesTheChosenOperationOnly) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.set_secret("vexmoril", "username", "u").has_value());
  store.refuse(MemoryCredentialStore::Operation::Get, "username", "locked");
  store.refuse(MemoryCredentialStore::Operation::Set, "password", "read-only");
  EXPECT_EQ(store.get_secret("vexmoril", "username").error().message, "locked");
  EXPECT_EQ(store.set_secret("vexmoril", "password", "p").error().message, "read-only");
  EXPECT_TRUE(store.set_secret("vexmoril", "username", "v").has_value());
  EXPECT_EQ(store.stored("vexmoril", "username"), "v");
  EXPECT_FALSE(store.stored("vexmoril", "password").has_value());
}

// Scopes stack: credential_entry uses the innermost installed store, under the service "vexmoril".
// When the inner scope ends, the outer store is in force again, so "u1" lands there and each store
// ends up with exactly one entry.
TEST(CredentialEntryTest, OpensTheOverrideUnderTheProgramsService) {
  auto outer = std::make_shared<MemoryCredentialStore>();
  auto inner = std::make_shared<MemoryCredentialStore>();
  {
    ScopedCredentialStore use_outer(outer);
    {
      ScopedCredentialStore use_inner(inner);
      auto entry = credential_entry("password");
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->service(), "vexmoril");
      EXPECT_EQ(entry->user(), "password");
      ASSERT_TRUE(entry->set_password("p1").has_value());
      EXPECT_EQ(entry->get_password(), "p1");
    }
    ASSERT_TRUE(credential_entry("username")->set_password("u1").has_value());
  }
  EXPECT_EQ(inner->stored("vexmoril", "password"), "p1");
  EXPECT_EQ(outer->stored("vexmoril", "username"), "u1");
  EXPECT_EQ(outer->size(), 1u);
  EXPECT_EQ(inner->size(), 1u);
}

#ifndef _WIN32

// Runs a command and gives its standard output (the test itself is the only
// caller, with fixed arguments).
std::optional<std::string> run(const std::string& command) {
  // popen runs the command through the shell, and its output is read in 256-byte chunks until
  // fread returns 0.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // A non-zero exit status discards whatever was read, so a failed command yields no value rather
  // than partial output.
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// What was under our service before the test, so a developer's own login in
// a desktop keyring survives a local run.
class SavedEntry {
 public:
  explicit SavedEntry(std::string user) : user_(std::move(user)) {
    // Reads through whichever store is in force. If opening or reading the entry fails, previous_
    // stays empty.
    if (auto entry = credential_entry(user_)) {
      if (auto secret = entry->get_password()) previous_ = *secret;
    }
  }
  ~SavedEntry() {
    // With an earlier value, that value is written back. Otherwise secret-tool clear removes every
    // item matching the service and user, including items the test left. Results are ignored
    // because a destructor has nowhere to report them.
    if (previous_) {
      if (auto entry = credential_entry(user_)) (void)entry->set_password(*previous_);
    } else {
      (void)run("secret-tool clear service vexmoril username " + user_);
    }
  }
  SavedEntry(const SavedEntry&) = delete;
  SavedEntry& operator=(const SavedEntry&) = delete;

 private:
  std::string user_;
  // Empty means nothing could be read before the test, not that the stored value was empty.
  std::optional<std::string> previous_;
};

TEST(SecretServiceTest, MigratedLoginIsReadBackAndVisibleToSecretTool) {
  // With no session bus, the test skips on a developer machine but fails when CI is set, so a
  // runner without the bus cannot pass by skipping.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    if (std::getenv("CI")) {
      FAIL() << "CI is set but DBUS_SESSION_BUS_ADDRESS is not: the suite must run inside "
                "dbus-run-session with an unlocked keyring (scripts/test-in-session.sh)";
    }
    GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is not set, so there is no session bus to reach "
                    "the Secret Service; run the suite through scripts/test.sh";
  }
  // Both are made before Config::load writes anything, so their destructors run after the test's
  // checks and restore both entries.
  SavedEntry saved_username("username");
  SavedEntry saved_password("password");

  std::random_device random;
  // Random values keep an item left by an earlier run from matching the values checked below.
  const std::string username = "throwaway-user-" + std::to_string(random());
  const std::string password = "throwaway-pass-" + std::to_string(random());
  const fs::path path = fs::temp_directory_path() / ("vexmoril-keyring-" + std::to_string(random()) + ".toml");
  {
    std::ofstream out(path, std::ios::binary);
    out << "[broker]\nbase_url = \"https://demo.example\"\nusername = \"" << username
        << "\"\npassword = \"" << password << "\"\n";
  }
  auto config = Config::load(path);
  std::ifstream in(path, std::ios::binary);
  const std::string rewritten{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Removed before the first ASSERT, which would otherwise return early and leave the temporary
  // file on disk.
  fs::remove(path);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  // On failure only find's result, a position, is printed, not the password.
  EXPECT_EQ(rewritten.find(password), std::string::npos) << "the file still holds the password";

  auto username_entry = credential_entry("username");
  auto password_entry = credential_entry("password");
  ASSERT_TRUE(username_entry && password_entry);
  auto read_username = username_entry->get_password();
  ASSERT_TRUE(read_username.has_value()) << read_username.error().message;
  EXPECT_EQ(*read_username, username);
  auto read_password = password_entry->get_password();
  ASSERT_TRUE(read_password.has_value()) << read_password.error().message;
  // Compared without printing either value.
  EXPECT_TRUE(*read_password == password) << "the password read back differs";

  // secret-tool looks the item up by the attributes service and username, so the item the store
  // wrote must carry those attribute names and values.
  EXPECT_EQ(run("secret-tool lookup service vexmoril username username"), username);
  EXPECT_TRUE(run("secret-tool lookup service vexmoril username password") == password)
      << "secret-tool does not find the stored password";
}

// A C string would end at U+0000; the store keeps and gives back the whole
// value, so the migrated file may drop it.
TEST(SecretServiceTest, PasswordHoldingNulIsKeptWhole) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    if (std::getenv("CI")) FAIL() << "CI is set but DBUS_SESSION_BUS_ADDRESS is not";
    GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is not set, so there is no Secret Service";
  }
  SavedEntry saved_username("username");
  SavedEntry saved_password("password");
  std::random_device random;
  const fs::path path = fs::temp_directory_path() / ("vexmoril-keyring-" + std::to_string(random()) + ".toml");
  {
    std::ofstream out(path, std::ios::binary);
    out << "[broker]\nbase_url = \"https://demo.example\"\nusername = \"nul-user\"\n"
           "password = \"before\\u0000after\"\n";
  }
  auto config = Config::load(path);
  std::ifstream in(path, std::ios::binary);
  const std::string rewritten{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(path);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  // Here the whole key must be gone from the rewritten file, not only its value.
  EXPECT_EQ(rewritten.find("password"), std::string::npos) << rewritten;

  auto read_password = credential_entry("password")->get_password();
  ASSERT_TRUE(read_password.has_value()) << read_password.error().message;
  // Compared as a 12-byte string, because a plain literal would end at the NUL.
  EXPECT_TRUE(*read_password == std::string("before\0after", 12)) << "the password read back differs";
}

// Items of the entry that secret-tool or other clients left, with another
// schema name or further attributes, do not survive a migration beside the
// new one: the look-up would pick one of them at random.
TEST(SecretServiceTest, MigrationLeavesOneItemPerEntryHoldingTheNewValue) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    if (std::getenv("CI")) FAIL() << "CI is set but DBUS_SESSION_BUS_ADDRESS is not";
    GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is not set, so there is no Secret Service";
  }
  SavedEntry saved_username("username");
  SavedEntry saved_password("password");
  // Three items per user all match a look-up by service and username: one plain, one with another
  // xdg:schema, and one with an extra attribute. printf %s pipes the value without a trailing
  // newline.
  for (const std::string user : {"username", "password"}) {
    for (const char* extra : {"", " xdg:schema org.example.Other", " origin elsewhere"}) {
      ASSERT_TRUE(run("printf %s old-" + user + " | secret-tool store --label='vexmoril old' "
                      "service vexmoril username " + user + extra).has_value()) << extra;
    }
  }
  std::random_device random;
  const fs::path path = fs::temp_directory_path() / ("vexmoril-keyring-" + std::to_string(random()) + ".toml");
  {
    std::ofstream out(path, std::ios::binary);
    out << "[broker]\nbase_url = \"https://demo.example\"\nusername = \"new-user\"\n"
           "password = \"new-password\"\n";
  }
  auto config = Config::load(path);
  std::ifstream in(path, std::ios::binary);
  const std::string rewritten{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(path);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(rewritten.find("new-password"), std::string::npos) << rewritten;

  for (const auto& [user, value] : {std::pair{"username", "new-user"}, std::pair{"password", "new-password"}}) {
    // The --all listing covers every matching item. stderr is discarded so that only the listing
    // on stdout is counted.
    const auto listed = run(std::string("secret-tool search --all service vexmoril username ") + user + " 2>/dev/null");
    ASSERT_TRUE(listed.has_value()) << user;
    // Counts items by the '[' that opens each item's header in the listing.
    const auto items = std::count(listed->begin(), listed->end(), '[');
    EXPECT_EQ(items, 1) << user << ":\n" << *listed;
    EXPECT_EQ(credential_entry(user)->get_password(), value) << user;
  }
}

// Users manage the entries with secret-tool; what it stores must be found.
// A user name of its own keeps this test apart from the round trip above when
// the suite runs in parallel.
TEST(SecretServiceTest, FindsWhatSecretToolStoresAndReportsAbsentEntries) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    if (std::getenv("CI")) FAIL() << "CI is set but DBUS_SESSION_BUS_ADDRESS is not";
    GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is not set, so there is no Secret Service";
  }
  std::random_device random;
  const std::string user = "tool-check-" + std::to_string(random());
  // The name is fresh, so the constructor finds nothing and the destructor clears the items stored
  // under it.
  SavedEntry cleanup(user);
  ASSERT_TRUE(run("printf %s tool-stored-throwaway | secret-tool store --label='vexmoril check' "
                  "service vexmoril username " + user).has_value());
  auto entry = credential_entry(user);
  ASSERT_TRUE(entry.has_value());
  auto secret = entry->get_password();
  ASSERT_TRUE(secret.has_value()) << secret.error().message;
  EXPECT_TRUE(*secret == "tool-stored-throwaway");

  // Opening an entry for a user nobody stored still succeeds; absence shows only when the entry is
  // read.
  auto absent = credential_entry("no-such-user-" + std::to_string(random()));
  ASSERT_TRUE(absent.has_value());
  auto missing = absent->get_password();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no matching entry found in secure storage");
}

#endif  // _WIN32

}  // namespace
}  // namespace vexmoril::test_credential_store
