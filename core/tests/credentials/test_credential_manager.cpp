// The Windows Credential Manager as the program's store: what goes in comes
// back whole, kept as UTF-16 as the system's own tools keep it, within the
// system's size limit. Every entry lives under a service name of the test's
// own and is deleted at its end, so the program's own entries are never
// touched.
#ifdef _WIN32

#include <gtest/gtest.h>

// clang-format off
#include "platform/windows_api.h"
#include <wincred.h>
// clang-format on

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "credentials/credential_store.h"

namespace vexmoril::test_credential_manager {
namespace {

namespace fs = std::filesystem;

std::wstring utf16(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string random_suffix() {
  std::random_device random;
  return std::to_string(random()) + "-" + std::to_string(random());
}

// The program's store under a service of this test's own: what the program
// would file under "vexmoril" goes there instead.
class OwnService final : public CredentialStore {
 public:
  OwnService() : service_("vexmoril-test-" + random_suffix()) {}
  ~OwnService() override {
    for (const std::string& user : users_) CredDeleteW(target(user).c_str(), CRED_TYPE_GENERIC, 0);
  }
  OwnService(const OwnService&) = delete;
  OwnService& operator=(const OwnService&) = delete;

  CredentialResult<void> set_secret(std::string_view, std::string_view user,
                                    std::string_view secret) override {
    users_.emplace_back(user);
    return platform_credential_store()->set_secret(service_, user, secret);
  }
  CredentialResult<std::string> get_secret(std::string_view, std::string_view user) override {
    return platform_credential_store()->get_secret(service_, user);
  }

  // The target name the store files an entry of `user` under.
  std::wstring target(const std::string& user) const { return utf16(service_ + ":" + user); }
  const std::string& service() const { return service_; }

 private:
  std::string service_;
  std::vector<std::string> users_;
};

TEST(CredentialManagerTest, GivesBackWhatItKeeps) {
  OwnService store;
  const std::string values[] = {
      "plain-throwaway",
      std::string("before\0after", 12),          // U+0000 inside
      "p\xc3\xa4sswort \xe2\x82\xac \xe9\x9b\xaa \xf0\x9f\x94\x91",  // ä, €, a CJK and an astral character
      "",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    ASSERT_TRUE(store.set_secret("", "round-trip", value).has_value());
    auto read = store.get_secret("", "round-trip");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, value);
  }
  // Storing again replaces the value.
  ASSERT_TRUE(store.set_secret("", "round-trip", "second").has_value());
  EXPECT_EQ(store.get_secret("", "round-trip"), "second");
}

// cmdkey and the Credential Manager's window keep a generic credential's
// secret as UTF-16: an entry made there reads back as the same text, and one
// stored here holds that form.
TEST(CredentialManagerTest, KeepsTextAsUtf16BothWays) {
  OwnService store;
  const std::string text = "gr\xc3\xbc\xc3\x9f \xd0\x96 \xf0\x9f\x94\x91";
  const std::wstring wide = utf16(text);

  ASSERT_TRUE(store.set_secret("", "ours", text).has_value());
  PCREDENTIALW credential = nullptr;
  ASSERT_TRUE(CredReadW(store.target("ours").c_str(), CRED_TYPE_GENERIC, 0, &credential));
  const std::wstring kept(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                          credential->CredentialBlobSize / sizeof(wchar_t));
  EXPECT_EQ(credential->CredentialBlobSize, wide.size() * sizeof(wchar_t));
  EXPECT_TRUE(kept == wide);
  EXPECT_TRUE(std::wstring(credential->UserName) == L"ours");
  CredFree(credential);

  // As the system's tools write one.
  std::wstring target = store.target("theirs");
  std::wstring user = L"theirs";
  std::wstring blob = wide;
  CREDENTIALW written{};
  written.Type = CRED_TYPE_GENERIC;
  written.TargetName = target.data();
  written.UserName = user.data();
  written.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
  written.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  written.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&written, 0));
  auto read = platform_credential_store()->get_secret(store.service(), "theirs");
  CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, text);
}

TEST(CredentialManagerTest, MissingEntryIsReportedAsSuch) {
  auto missing = platform_credential_store()->get_secret("vexmoril-test-" + random_suffix(), "nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no matching entry found in secure storage");
}

// The Credential Manager keeps at most 2,560 bytes of secret, 1,280 UTF-16
// code units: a longer one is refused before the system is asked, in words.
TEST(CredentialManagerTest, SecretsUpToTheSystemsLimitOnly) {
  OwnService store;
  const std::string astral = "\xf0\x9f\x94\x91";  // two UTF-16 code units
  const struct {
    std::string secret;
    bool fits;
  } cases[] = {
      {std::string(1280, 'x'), true},
      {std::string(1281, 'x'), false},
      {std::string(1278, 'x') + astral, true},
      {std::string(1279, 'x') + astral, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret.size());
    auto stored = store.set_secret("", "long", c.secret);
    if (c.fits) {
      ASSERT_TRUE(stored.has_value()) << stored.error().message;
      EXPECT_TRUE(store.get_secret("", "long") == c.secret);
    } else {
      ASSERT_FALSE(stored.has_value());
      const std::size_t bytes = utf16(c.secret).size() * sizeof(wchar_t);
      EXPECT_EQ(stored.error().message,
                "secret is too long for the Credential Manager: " + std::to_string(bytes) +
                    " bytes as UTF-16, at most 2560");
    }
  }
}

// A password the Credential Manager cannot hold stays in the file, and the
// file stays as it was, so that nothing of the login is lost.
TEST(CredentialManagerTest, MigrationOfATooLongPasswordKeepsTheFile) {
  auto store = std::make_shared<OwnService>();
  ScopedCredentialStore use(store);
  const fs::path path = fs::temp_directory_path() / ("vexmoril-credential-manager-" + random_suffix() + ".toml");
  const std::string text = "[broker]\nbase_url = \"https://demo.example\"\nusername = \"long-user\"\n"
                           "password = \"" + std::string(1281, 'p') + "\"\n";
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  auto config = Config::load(path);
  std::string after;
  {
    std::ifstream in(path, std::ios::binary);
    after.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::remove(path);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->broker.base_url, "https://demo.example");
  EXPECT_TRUE(after == text) << "the file changed";
  EXPECT_FALSE(store->get_secret("", "password").has_value());
}

}  // namespace
}  // namespace vexmoril::test_credential_manager

#endif  // _WIN32
