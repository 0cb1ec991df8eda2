// The Secret Service client against scripted peers: a session bus that
// misbehaves, and a service that takes the paths a real keyring seldom takes
// (plain transfer, a locked item behind a prompt, no default collection). The
// round trips with a real keyring are in test_credential_store.cpp.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "credentials/dbus_connection.h"
#include "credentials/secret_service.h"
#include "credentials/secret_session.h"

namespace vexmoril::secret_service::test_secret_service {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using dbus::Message;
using dbus::MessageType;
using dbus::Value;
namespace fs = std::filesystem;

// Reads each pair of hex digits as one byte, so "0f10" gives the two bytes 0x0f and 0x10; a
// trailing single digit is dropped because the loop needs both characters of a pair.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Known answers worked out independently of this code (Python's hmac for
// HKDF, the openssl command for AES): the private exponent, the service's
// public value, our public value, and "correct horse battery staple" sealed
// with IV 00 01 .. 0f under the derived key. In the first case the shared
// value starts with a zero byte, which must be kept.
TEST(SecretSessionKey, AgreesOnTheKeyTheServiceDerives) {
  struct Case {
    const char* what;
    const char* exponent;
    const char* peer;
    const char* ours;
    const char* sealed;
  };
  const Case cases[] = {
      {"shared value with a leading zero byte",
       "cda6c6fdbd68516766934036d17e44973d4882a5ce5b2a9231f51707da45e18ac2216b02fc241d0bc9d488b1cfbf33609cfc865239194242a2eddbbd5464ecc280b0c08bc77024208aa4248c8857f9a43908f227c59db9165b0ee76f2ac34446e883a1d45de0099784b5a81842d87208d86f40f6b239f3c7174c77a2dd02de94",
       "977fbefaf1de278a13c17f19ba8b000dc997c48d7a1b7bf6b4e5a57a8fd121acdeff9aa8ea794955ac53f8f16a85fdbe31293ba6aa3cfe1b3cc8dae9e0a71f72e7a91765faf56867811c86680da4da7d02272c3c7a2b5ac6b2e3609050a1036ebb3db920c4b508b2580a5c92e0dd743e0ce4ae3c2f59203b2e251b586384e241",
       "a28f391738b48cf0a441d60ec56fc70b5f9f26a78697400bbcafbfb0c3c3668cc4a1208beb341071cf26387fa57d6a99f4f1d145722ca84b01dc019c375cce2a5e147eb93cd4a888a0e83de74675dde15f29114e7288ac129cec6f4c0884c76dc1dba3109452b9445ce8ac39bfa065f9362fbfebaaec312cf5b35187705e5924",
       "053e10060283f6af658c9a394f03f3f1c509e351bbfc884f31971fea64b897e4"},
      {"shared value at full width",
       "a2c68e45ca04c79f6f15b6ad2db3997fe39639be7a605a91330698a1c0093492b6246771c845007063771407e8e727891eb20109a91c2439d5ab8b4d15b40aeba4a45effccb573d95810d60ea72991b9e8c147437abec539007d1034d726c86b9c3a23cde67a9b75fc3947249fc2d0a17b8f2ab53451d0135675f6ad325b55df",
       "a8bc90a17856443fb5031be692d53aac78b983cdbf09f394b7427cb1b5a30e3b5dcea6874bda12fd3f3bfbf58dd0cd706e65f77c94320ec9501c4891fbef3182d40d3ff92d5fb6add2ea8930ef522f3a92d2c9777d51346250677eb03c28399b184a487908658f8149f2f744b42ddefdd122f3734ec48bcc8002c58c29ba8247",
       "09c8bdb6cc5c46aab36eb7f9504be9c03ea4951d0398a8fab3b7c0b1b7fd831fcc586fac8f0b47c76e90c8b11cf576cdc4869a7ed02c8624b756dd46d51ac34fc6311756e840ec14ab1cb5109f87de7e47f02259d90b7e0c0688bd833b73a30140bdb2f3556490d3ac31047116b04caf776d7c90cefd9920b66aee07a75b0d0b",
       "6dc366f9357b502429f6721063b9eab16590c56ba1c4fdf1e3ad3d245580e3bb"},
  };
  const std::string iv = from_hex("000102030405060708090a0b0c0d0e0f");
  for (const Case& c : cases) {
    // A fixed exponent makes the public value deterministic, so it can be compared with the worked
    // answer in `ours`.
    auto key = SessionKey::with_private_key(from_hex(c.exponent));
    ASSERT_TRUE(key.has_value()) << c.what;
    EXPECT_EQ((*key)->public_key(), from_hex(c.ours)) << c.what;
    // The agreement must succeed first: decrypt uses the key derived from it, and a shared value
    // that lost its leading zero byte would derive another key and fail the comparison below.
    ASSERT_TRUE((*key)->agree(from_hex(c.peer)).has_value()) << c.what;
    auto plain = (*key)->decrypt(iv, from_hex(c.sealed));
    // The streamed message is only evaluated when the assertion fails, which is the only case in
    // which calling error() is valid.
    ASSERT_TRUE(plain.has_value()) << c.what << ": " << plain.error().text();
    EXPECT_EQ(*plain, "correct horse battery staple") << c.what;
  }
}

TEST(SecretSessionKey, RefusesPeerValuesOutsideTheGroupAndSealsWithFreshIvs) {
  auto key = SessionKey::generate();
  ASSERT_TRUE(key.has_value());
  const std::string prime = from_hex(
      "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a0879"
      "8e3404ddef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b"
      "0bff5cb6f406b7edee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381ffffffffffffffff");
  // Lowering the last byte from ff to fe gives the value one less than `prime`.
  std::string prime_less_one = prime;
  prime_less_one.back() = '\xfe';
  // Each of these must be refused: empty, a lone zero byte, a lone one byte, 129 bytes (one more
  // than the 128 a 1024-bit group allows), `prime` itself and `prime` less one. The size is
  // streamed because the bytes themselves are not printable.
  for (const std::string& bad : {""s, "\x00"s, "\x01"s, std::string(129, '\x01'), prime, prime_less_one}) {
    EXPECT_FALSE((*key)->agree(bad).has_value()) << bad.size() << " bytes";
  }
  auto other = SessionKey::generate();
  ASSERT_TRUE(other.has_value());
  // Each side agrees on the other's public value, so both derive the same key, and text sealed by
  // one opens with the other.
  ASSERT_TRUE((*key)->agree((*other)->public_key()).has_value());
  ASSERT_TRUE((*other)->agree((*key)->public_key()).has_value());
  auto first = (*key)->encrypt("secret");
  auto second = (*key)->encrypt("secret");
  ASSERT_TRUE(first && second);
  // The first member of the pair is the IV, so two seals of the same text must differ in it.
  EXPECT_NE(first->first, second->first);
  EXPECT_EQ((*other)->decrypt(first->first, first->second), "secret");
  std::string tampered = first->second;
  // Flipping bits in the last byte of the sealed text must make decrypt report an error rather
  // than return other text.
  tampered.back() ^= 0x55;
  EXPECT_FALSE((*other)->decrypt(first->first, tampered).has_value());
}

// ---- a scripted bus ---------------------------------------------------------

Message method_return(std::vector<Value> body) {
  // Serial and reply serial are left unset here; talk assigns them when the reply is sent.
  Message m;
  m.type = MessageType::MethodReturn;
  m.body = std::move(body);
  return m;
}


// A bus on a Unix socket of its own, serving one client at a time. It answers
// the authentication with `auth_reply`, Hello with a name, and every other
// call with what `handler` returns (replies get the call's serial unless they
// name another). With no handler it goes silent after the authentication.
class ScriptedBus {
 public:
  using Handler = std::function<std::vector<Message>(const Message&)>;

  // With `after_auth` set, that function gets the socket right after BEGIN, and the bus then only
  // reads until the client closes, so the client sees nothing but what the function sends.
  explicit ScriptedBus(std::string auth_reply, Handler handler = {},
                       std::function<void(int)> after_auth = {})
      : auth_reply_(std::move(auth_reply)),
        handler_(std::move(handler)),
        after_auth_(std::move(after_auth)) {
    std::random_device random;
    // The random number in the directory name keeps buses made at the same time apart.
    dir_ = fs::temp_directory_path() / ("vexmoril-bus-" + std::to_string(random()));
    fs::create_directories(dir_);
    path_ = (dir_ / "socket").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `address` was zero-initialised and at most sun_path less one byte is copied, so the path
    // keeps a terminating zero byte.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    // A failure throws before the thread exists, so no destructor has to join it.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
      throw std::runtime_error("cannot listen on the scripted bus");
    }
    // The thread starts last, once the listener is ready, and runs serve until the destructor sets
    // stop_.
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedBus() {
    // serve polls in 20 ms slices, so it sees the flag within about that long and the join
    // returns.
    stop_ = true;
    thread_.join();
    ::close(listener_);
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ignored);
  }

  std::string address() const { return "unix:path=" + path_; }

  std::vector<Message> calls() const {
    // The serving thread appends to calls_ under the same mutex, so the list is copied while it is
    // held.
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Waits until `fd` is readable; false when the bus is stopping.
  bool readable(int fd) {
    while (!stop_) {
      pollfd entry{fd, POLLIN, 0};
      // poll also reports a closed peer as ready; the recv that follows then returns 0 and
      // read_more gives false.
      if (::poll(&entry, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (readable(listener_)) {
      const int client = ::accept(listener_, nullptr, nullptr);
      // A failed accept is skipped and the loop polls again.
      if (client < 0) continue;
      // talk returns before the next accept, so clients are served one at a time.
      talk(client);
      ::close(client);
    }
  }

  void send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // Sends in a loop because a send may take only part of the bytes; MSG_NOSIGNAL turns a
      // closed peer into an error return instead of SIGPIPE, and on any error the rest is dropped.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void talk(int fd) {
    std::string in;
    char chunk[4096];
    const auto read_more = [&] {
      if (!readable(fd)) return false;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      in.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    // Whatever the client's first line says, everything up to its first CRLF is taken as the
    // authentication request and discarded.
    while (in.find("\r\n") == std::string::npos) {
      if (!read_more()) return;
    }
    in.erase(0, in.find("\r\n") + 2);
    send(fd, auth_reply_);
    // Any reply but "OK " ends the conversation here, and serve then closes the socket.
    if (!auth_reply_.starts_with("OK ")) return;
    // Lines the client sends between OK and BEGIN are discarded with it.
    while (in.find("BEGIN\r\n") == std::string::npos) {
      if (!read_more()) return;
    }
    in.erase(0, in.find("BEGIN\r\n") + 7);
    if (after_auth_) {
      after_auth_(fd);
      while (read_more()) {
      }
      return;
    }
    // Reply serials start at 100 and count up across the whole conversation.
    std::uint32_t serial = 100;
    for (;;) {
      std::size_t size = 0;
      for (;;) {
        // message_size needs the first 16 bytes to compute a whole message's length; until a whole
        // message is buffered, more is read, and a header it cannot size ends the conversation.
        if (in.size() >= 16) {
          auto whole = dbus::message_size(std::string_view(in).substr(0, 16));
          if (!whole) return;
          if (in.size() >= *whole) {
            size = *whole;
            break;
          }
        }
        if (!read_more()) return;
      }
      auto call = dbus::decode(std::string_view(in).substr(0, size));
      in.erase(0, size);
      if (!call) return;
      std::vector<Message> replies;
      if (call->member == "Hello") {
        Message hello;
        hello.type = MessageType::MethodReturn;
        hello.body = {Value::string(":1.1")};
        replies.push_back(std::move(hello));
      } else if (call->interface == "org.freedesktop.DBus") {
        replies.push_back(method_return({}));
      } else {
        {
          std::lock_guard lock(mutex_);
          calls_.push_back(*call);
        }
        // With no handler the call is recorded but never answered, which leaves the client to its
        // own timeout.
        if (!handler_) continue;
        replies = handler_(*call);
      }
      for (Message& reply : replies) {
        reply.serial = serial++;
        // Signals carry no reply serial; a reply that already names one keeps it, and every other
        // reply answers this call.
        if (reply.type != MessageType::Signal && !reply.reply_serial) reply.reply_serial = call->serial;
        send(fd, *dbus::encode(reply));
      }
    }
  }

  std::string auth_reply_;
  Handler handler_;
  std::function<void(int)> after_auth_;
  fs::path dir_;
  std::string path_;
  int listener_ = -1;
  // Atomic because the destructor sets it on the test's thread while serve reads it on its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Mutable so that the const calls() can lock it; it guards calls_ only.
  mutable std::mutex mutex_;
  std::vector<Message> calls_;
};

Message error_reply(std::string name, std::string text) {
  Message m;
  m.type = MessageType::Error;
  m.error_name = std::move(name);
  // The body is a single string, the error text.
  m.body = {Value::string(std::move(text))};
  return m;
}

Message completed(std::string path, bool dismissed, Value result) {
  Message m;
  m.type = MessageType::Signal;
  m.path = std::move(path);
  m.interface = "org.freedesktop.Secret.Prompt";
  m.member = "Completed";
  // Sent as a signal on the prompt's path: the first value is true when the prompt was dismissed,
  // the second wraps the result.
  m.body = {Value::boolean(dismissed), Value::variant(std::move(result))};
  return m;
}

Value object_paths(std::vector<std::string> paths) {
  std::vector<Value> values;
  for (auto& path : paths) values.push_back(Value::object_path(std::move(path)));
  return Value::array("o", std::move(values));
}

// One entry from the item's path to (session, parameters, value, content type); the parameters are
// empty because a plain session carries no IV, and the session is the one the scripted OpenSession
// returns.
Value plain_secrets(const std::string& item, const std::string& secret) {
  return Value::array(
      "{o(oayays)}",
      {Value::dict_entry(Value::object_path(item),
                         Value::structure({Value::object_path("/session/1"), Value::bytes(""),
                                           Value::bytes(secret), Value::string("text/plain")}))});
}

// A 300 ms limit per call keeps silent buses short; the "stays silent" case expects that number in
// its error.
constexpr dbus::ConnectionOptions kShortCalls{.call_timeout = 300ms};

TEST(DbusConnection, BusesThatMisbehaveGiveAnErrorNotAHang) {
  struct Case {
    const char* what;
    std::string auth_reply;
    std::function<void(int)> after_auth;
    const char* error_part;
  };
  // The bytes are captured by value, since the returned function runs on the bus thread after this
  // case's construction.
  const auto send_bytes = [](std::string bytes) {
    return [bytes](int fd) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
  };
  const std::vector<Case> cases{
      {"refuses the user", "REJECTED EXTERNAL\r\n", {}, "refused to authenticate"},
      {"closes instead of answering Hello", "OK 0123456789abcdef\r\n",
       [](int fd) { ::shutdown(fd, SHUT_RDWR); }, "closed the connection"},
      {"sends garbage", "OK 0123456789abcdef\r\n", send_bytes("garbage that is no message at all"),
       "malformed message"},
      {"stops in the middle of a message", "OK 0123456789abcdef\r\n",
       [](int fd) {
         // Twelve bytes, fewer than the 16 message_size needs, then the socket is closed.
         const std::string part = "l\x02\x00\x01\x10\x00\x00\x00\x05\x00\x00\x00"s;
         (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
         ::shutdown(fd, SHUT_RDWR);
       },
       "closed the connection"},
      {"stays silent", "OK 0123456789abcdef\r\n", [](int) {}, "did not answer Hello within 300 ms"},
  };
  for (const Case& c : cases) {
    // A fresh bus per case; its destructor at the end of the iteration stops it before the next
    // one starts.
    ScriptedBus bus(c.auth_reply, {}, c.after_auth);
    auto connection = dbus::Connection::open(bus.address(), kShortCalls);
    ASSERT_FALSE(connection.has_value()) << c.what;
    EXPECT_NE(connection.error().text().find(c.error_part), std::string::npos)
        << c.what << ": " << connection.error().text();
  }
}

TEST(DbusConnection, AddressesWithoutAUsableSocketAreNamedInTheError) {
  // A transport other than unix, a unix address without a path, a path that does not exist, a
  // malformed escape and no transport at all; only the shared prefix of the error text is checked.
  for (const char* address : {"tcp:host=127.0.0.1,port=1", "unix:guid=00", "unix:path=/nonexistent/bus",
                              "unix:path=%zz", "garbage"}) {
    auto connection = dbus::Connection::open(address, kShortCalls);
    ASSERT_FALSE(connection.has_value()) << address;
    EXPECT_TRUE(connection.error().text().starts_with(std::string("cannot reach the session bus at ") + address))
        << connection.error().text();
  }
}

TEST(SecretServiceClient, FallsBackToPlainTransferWhenTheServiceHasNoEncryption) {
  ScriptedBus bus("OK 0123456789abcdef\r\n", [](const Message& call) -> std::vector<Message> {
    if (call.member == "OpenSession") {
      // Any algorithm but "plain" is refused, which drives the client to its fallback.
      if (call.body[0].text() != "plain") {
        return {error_reply("org.freedesktop.DBus.Error.NotSupported", "no such algorithm")};
      }
      return {method_return({Value::variant(Value::string("")), Value::object_path("/session/1")})};
    }
    if (call.member == "SearchItems") {
      // SearchItems answers (unlocked, locked); here the one item is unlocked, so no Unlock is
      // needed.
      return {method_return({object_paths({"/c/login/4"}), object_paths({})})};
    }
    if (call.member == "GetSecrets") return {method_return({plain_secrets("/c/login/4", "s3cret")})};
    return {error_reply("org.freedesktop.DBus.Error.UnknownMethod", call.member)};
  });
  auto connection = dbus::Connection::open(bus.address(), kShortCalls);
  ASSERT_TRUE(connection.has_value()) << connection.error().text();
  auto client = Client::open(std::move(*connection));
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto secret = (*client)->lookup({{"service", "vexmoril"}, {"username", "password"}});
  ASSERT_TRUE(secret.has_value()) << secret.error().text();
  EXPECT_EQ(*secret, "s3cret");

  const auto calls = bus.calls();
  // Four calls reach the service: the refused OpenSession, the plain one, SearchItems and
  // GetSecrets; Hello and calls to the bus itself are not recorded.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].body[0].text(), "dh-ietf1024-sha256-aes128-cbc-pkcs7");
  EXPECT_EQ(calls[1].body[0].text(), "plain");
  // The attributes are a dictionary; its second entry's value is the username.
  const auto& attributes = calls[2].body[0].members();
  ASSERT_EQ(attributes.size(), 2u);
  EXPECT_EQ(attributes[1].members()[1].text(), "password");
  // GetSecrets' second argument is the session the plain OpenSession returned.
  EXPECT_EQ(calls[3].body[1].text(), "/session/1");
}

// Opens a plain session, then answers SearchItems and the rest with `rest`.
ScriptedBus::Handler plain_service(ScriptedBus::Handler rest) {
  return [rest](const Message& call) -> std::vector<Message> {
    if (call.member == "OpenSession") {
      if (call.body[0].text() != "plain") {
        return {error_reply("org.freedesktop.DBus.Error.NotSupported", "plain only")};
      }
      return {method_return({Value::variant(Value::string("")), Value::object_path("/session/1")})};
    }
    return rest(call);
  };
}

TEST(SecretServiceClient, LockedItemsAreUnlockedThroughThePrompt) {
  // Each outcome of the prompt gets its own bus: accepted yields the secret, dismissed an error.
  for (const bool dismissed : {false, true}) {
    ScriptedBus bus("OK 0123456789abcdef\r\n", plain_service([dismissed](const Message& call)
                                                                 -> std::vector<Message> {
      if (call.member == "SearchItems") {
        // The item is only in the locked list, so the client must unlock it before reading.
        return {method_return({object_paths({}), object_paths({"/c/login/9"})})};
      }
      if (call.member == "Unlock") {
        // Nothing is unlocked at once; the second value is the prompt the client must run.
        return {method_return({object_paths({}), Value::object_path("/prompt/1")})};
      }
      if (call.member == "Prompt") {
        // The Completed signal is sent after the method reply in the same batch, so the client has
        // its Prompt answer before the outcome arrives; a dismissed prompt unlocks no path.
        return {method_return({}),
                completed("/prompt/1", dismissed, object_paths(dismissed ? std::vector<std::string>{}
                                                                         : std::vector<std::string>{"/c/login/9"}))};
      }
      if (call.member == "GetSecrets") return {method_return({plain_secrets("/c/login/9", "opened")})};
      return {error_reply("org.freedesktop.DBus.Error.UnknownMethod", call.member)};
    }));
    auto connection = dbus::Connection::open(bus.address(), kShortCalls);
    ASSERT_TRUE(connection.has_value());
    auto client = Client::open(std::move(*connection));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    auto secret = (*client)->lookup({{"service", "vexmoril"}, {"username", "username"}});
    if (dismissed) {
      ASSERT_FALSE(secret.has_value());
      EXPECT_EQ(secret.error().text(), "the keyring that holds the entry is locked and was not unlocked");
    } else {
      ASSERT_TRUE(secret.has_value()) << secret.error().text();
      EXPECT_EQ(*secret, "opened");
    }
  }
}

TEST(SecretServiceClient, StoringWithoutADefaultCollectionMakesOne) {
  ScriptedBus bus("OK 0123456789abcdef\r\n", plain_service([](const Message& call) -> std::vector<Message> {
    // CreateItem on the default alias fails with NoSuchObject, which leads the client to make the
    // collection.
    if (call.member == "CreateItem" && call.path == "/org/freedesktop/secrets/aliases/default") {
      return {error_reply("org.freedesktop.Secret.Error.NoSuchObject", "no such alias")};
    }
    if (call.member == "CreateCollection") {
      // A collection path of "/" means none exists yet and the prompt must be run to make it.
      return {method_return({Value::object_path("/"), Value::object_path("/prompt/2")})};
    }
    if (call.member == "Prompt") {
      // The prompt's result is the path of the new collection, where the client then creates the
      // item.
      return {method_return({}),
              completed("/prompt/2", false,
                        Value::object_path("/org/freedesktop/secrets/collection/Default_keyring"))};
    }
    // This second CreateItem goes to the new collection; "/" as the prompt means none is needed.
    if (call.member == "CreateItem") {
      return {method_return({Value::object_path("/org/freedesktop/secrets/collection/Default_keyring/1"),
                             Value::object_path("/")})};
    }
    return {error_reply("org.freedesktop.DBus.Error.UnknownMethod", call.member)};
  }));
  auto connection = dbus::Connection::open(bus.address(), kShortCalls);
  ASSERT_TRUE(connection.has_value());
  auto client = Client::open(std::move(*connection));
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto stored = (*client)->store("vexmoril password", {{"service", "vexmoril"}, {"username", "password"}},
                                 std::string("pa\0ss", 5));
  ASSERT_TRUE(stored.has_value()) << stored.error().text();

  const auto calls = bus.calls();
  std::vector<std::string> members;
  for (const Message& call : calls) members.push_back(call.member + " " + call.path);
  // OpenSession twice (the encrypted one refused), the failed CreateItem on the alias, the
  // collection and its prompt, then the item in the new collection.
  EXPECT_EQ(members, (std::vector<std::string>{
                         "OpenSession /org/freedesktop/secrets", "OpenSession /org/freedesktop/secrets",
                         "CreateItem /org/freedesktop/secrets/aliases/default",
                         "CreateCollection /org/freedesktop/secrets", "Prompt /prompt/2",
                         "CreateItem /org/freedesktop/secrets/collection/Default_keyring"}));
  const Message& created = calls.back();
  // Properties, the secret structure and the replace flag, in that order.
  ASSERT_EQ(created.signature(), "a{sv}(oayays)b");
  // The third member of the secret structure is the value, which must keep its zero byte.
  EXPECT_EQ(created.body[1].members()[2].text(), std::string("pa\0ss", 5));
  EXPECT_EQ(created.body[2].unsigned_value(), 1u) << "an item with the same attributes is replaced";
  const Message& made = calls[3];
  // CreateCollection's second argument is the alias the new collection is made under.
  EXPECT_EQ(made.body[1].text(), "default");
}

TEST(SecretServiceClient, RepliesOfTheWrongShapeAreErrors) {
  ScriptedBus bus("OK 0123456789abcdef\r\n", [](const Message& call) -> std::vector<Message> {
    if (call.member == "OpenSession") {
      // A key that is no key: one byte of value 1.
      return {method_return({Value::variant(Value::bytes("\x01")), Value::object_path("/session/1")})};
    }
    // Nothing else is answered; the client must fail at OpenSession already.
    return {};
  });
  auto connection = dbus::Connection::open(bus.address(), kShortCalls);
  ASSERT_TRUE(connection.has_value());
  auto client = Client::open(std::move(*connection));
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().text(), "the Secret Service sent an unusable session key");

  ScriptedBus odd("OK 0123456789abcdef\r\n", plain_service([](const Message&) -> std::vector<Message> {
    // Every call after OpenSession gets a lone string instead of the two path lists SearchItems
    // should return.
    return {method_return({Value::string("not two lists")})};
  }));
  auto second = dbus::Connection::open(odd.address(), kShortCalls);
  ASSERT_TRUE(second.has_value());
  auto plain_client = Client::open(std::move(*second));
  ASSERT_TRUE(plain_client.has_value());
  auto found = (*plain_client)->lookup({{"service", "vexmoril"}});
  ASSERT_FALSE(found.has_value());
  // The error names both the member and the signature it received.
  EXPECT_EQ(found.error().text(),
            "the Secret Service answered SearchItems with the unexpected signature \"s\"");
}

}  // namespace
}  // namespace vexmoril::secret_service::test_secret_service

#endif  // _WIN32
