// The credential store on Windows: generic credentials of the Windows
// Credential Manager, one per service and user name. The target name is
// "{service}:{user}" and the credential's user name is the user.
#ifdef _WIN32

// clang-format off
#include "platform/windows_api.h"
#include <wincred.h>
// clang-format on

#include <string>

#include "credentials/credential_store.h"

namespace vexmoril {

namespace {

// Returns an empty string for empty input without calling the converter. Otherwise the first call,
// with no buffer, reports how many UTF-16 code units the UTF-8 text needs, and the second call
// fills a string of exactly that size.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Same two-call pattern as widen, in the other direction. `length` counts wchar_t units, not
// bytes, so no terminating NUL is needed.
std::string narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                      nullptr);
  return out;
}

// Reads the thread's last error, so it must run right after the failing Cred call and before any
// other Windows call. A missing entry gets a fixed text. Any other code gets the system's message
// in a buffer that the system allocates and LocalFree releases. Trailing CR, LF and spaces are
// trimmed off that message.
CredentialError last_error() {
  const DWORD code = GetLastError();
  if (code == ERROR_NOT_FOUND) return {"no matching entry found in secure storage"};
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // FormatMessageW returns 0 when it has no text for the code, so the number itself is reported.
  std::string text = length ? narrow(buffer, length) : "Windows error " + std::to_string(code);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return {text};
}

// The most secret bytes a credential holds: 5 * 512 since Windows 7. mingw-w64's
// wincred.h still has the older 512 as CRED_MAX_CREDENTIAL_BLOB_SIZE, which
// would refuse any password longer than 256 characters.
constexpr std::size_t kMaxSecretBytes = 5 * 512;

// For example, service "svc" and user "u" give the target L"svc:u".
std::wstring target_name(std::string_view service, std::string_view user) {
  return widen(service) + L":" + widen(user);
}

class CredentialManagerStore final : public CredentialStore {
 public:
  CredentialResult<void> set_secret(std::string_view service, std::string_view user,
                                    std::string_view secret) override {
    std::wstring target = target_name(service, user);
    std::wstring user_name = widen(user);
    // Kept as UTF-16, the form the system's own tools (cmdkey) write.
    std::wstring blob = widen(secret);
    // The limit is on UTF-16 bytes, not characters. A 1300-character ASCII secret is 2600 bytes,
    // above 2560, and is refused. A character outside the BMP takes 4 bytes. The copy is wiped
    // before returning.
    if (const std::size_t bytes = blob.size() * sizeof(wchar_t); bytes > kMaxSecretBytes) {
      SecureZeroMemory(blob.data(), bytes);
      return std::unexpected(CredentialError{
          "secret is too long for the Credential Manager: " + std::to_string(bytes) +
          " bytes as UTF-16, at most " + std::to_string(kMaxSecretBytes)});
    }
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user_name.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    // Enterprise persistence keeps the credential across logon sessions rather than only for the
    // current one.
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    const BOOL written = CredWriteW(&credential, 0);
    // The UTF-16 copy of the secret is wiped whether or not the write succeeded. The target and
    // user name are not secret and are left as they are.
    SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
    if (!written) return std::unexpected(last_error());
    return {};
  }

  CredentialResult<std::string> get_secret(std::string_view service,
                                           std::string_view user) override {
    const std::wstring target = target_name(service, user);
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      return std::unexpected(last_error());
    }
    // The blob size is in bytes, so it is divided by sizeof(wchar_t) to get the UTF-16 length that
    // narrow expects.
    std::string secret = narrow(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                                credential->CredentialBlobSize / sizeof(wchar_t));
    // Wipes the system-allocated copy of the secret before CredFree releases it.
    SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    return secret;
  }
};

}  // namespace

// A single store per process. The function-local static is built once, even with concurrent first
// calls, and every caller shares the same instance.
std::shared_ptr<CredentialStore> platform_credential_store() {
  static const auto store = std::make_shared<CredentialManagerStore>();
  return store;
}

}  // namespace vexmoril

#endif  // _WIN32
