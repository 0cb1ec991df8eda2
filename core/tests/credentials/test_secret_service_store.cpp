// The Secret Service store against services of the test's own on the session
// bus: one that never answers, one that leaves while its prompt is open, and
// one that floods the store with large messages while it waits. The round
// trips with a real keyring are in test_credential_store.cpp.
#ifndef _WIN32

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "credentials/secret_service_store.h"
#include "filter_call_order.h"

namespace vexmoril::test_secret_service_store {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/test";
constexpr const char* kItemPath = "/org/freedesktop/secrets/collection/test/1";
constexpr const char* kPromptPath = "/org/freedesktop/secrets/prompt/1";

// A service on its own connection to the session bus, known by the
// connection's unique name, run by a thread of its own. Every method call
// that reaches it goes to `script`, on that thread, which answers it (or
// does not). Work reaches the thread through a queue under a mutex of ours,
// so that the thread sanitizer sees each hand-over.
class FakeSecretService {
 public:
  using Script = std::function<void(FakeSecretService&, GDBusMessage* call)>;

  explicit FakeSecretService(Script script)
      : script_(std::move(script)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
    if (name_.empty()) {
      lock.unlock();
      thread_.join();
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
      throw std::runtime_error("the fake service could not reach the session bus");
    }
  }

  ~FakeSecretService() {
    leave();
    stop();
  }

  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  std::string bus_name() const {
    std::lock_guard lock(mutex_);
    return name_;
  }

  // Answers `call` with `body` (a tuple), or with an error.
  void reply(GDBusMessage* call, GVariant* body) {
    GDBusMessage* reply = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(reply, body);
    send(reply);
  }
  void fail(GDBusMessage* call, const char* name, const char* text) {
    send(g_dbus_message_new_method_error_literal(call, name, text));
  }
  // Sends a signal to `destination` alone.
  void signal(const char* destination, const char* path, const char* interface, const char* member,
              GVariant* body) {
    GDBusMessage* message = g_dbus_message_new_signal(path, interface, member);
    g_dbus_message_set_destination(message, destination);
    g_dbus_message_set_body(message, body);
    send(message);
  }

  // Leaves the bus: what was sent is delivered first, then the connection
  // closes. Callable from any thread but the service's, once or more.
  void leave() {
    run_there([this] {
      if (!connection_) return;
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      connection_ = nullptr;
      filter_calls_.connection_closed();
    });
  }

  // Waits until a call of `member` has come (or the limit, which only a
  // failing test reaches).
  bool wait_for(const std::string& member, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::find(members_.begin(), members_.end(), member) != members_.end();
    });
  }

 private:
  void run() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (connection_) {
      g_dbus_connection_set_exit_on_close(connection_, FALSE);
      // Calls are taken off the connection before GDBus answers them itself.
      filter_calls_.adding_filter();
      g_dbus_connection_add_filter(connection_, &FakeSecretService::filter, this, nullptr);
    } else {
      g_error_free(error);
    }
    {
      std::lock_guard lock(mutex_);
      if (connection_) name_ = g_dbus_connection_get_unique_name(connection_);
      started_ = true;
    }
    changed_.notify_all();
    if (connection_) g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  }

  void stop() {
    run_there([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Queues `task` for the service's thread; run_there also waits until it ran.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    g_main_context_invoke(context_, &FakeSecretService::run_tasks, this);
  }
  void run_there(std::function<void()> task) {
    bool done = false;
    post([&] {
      task();
      std::lock_guard lock(mutex_);
      done = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done; });
  }

  static gboolean run_tasks(gpointer data) {
    auto* self = static_cast<FakeSecretService*>(data);
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(self->mutex_);
        if (self->tasks_.empty()) break;
        task = std::move(self->tasks_.front());
        self->tasks_.pop_front();
      }
      task();
    }
    return G_SOURCE_REMOVE;
  }

  // On GDBus's thread.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    auto* self = static_cast<FakeSecretService*>(data);
    self->filter_calls_.call_begins();
    self->post([self, message] {
      self->handle(message);
      g_object_unref(message);
    });
    self->filter_calls_.call_ends();
    return nullptr;
  }

  void handle(GDBusMessage* call) {
    if (connection_) script_(*this, call);
    std::lock_guard lock(mutex_);
    members_.push_back(g_dbus_message_get_member(call));
    changed_.notify_all();
  }

  void send(GDBusMessage* message) {
    if (connection_) g_dbus_connection_send_message(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                    nullptr, nullptr);
    g_object_unref(message);
  }

  const Script script_;
  GMainContext* const context_;
  GMainLoop* const loop_;
  std::thread thread_;
  GDBusConnection* connection_ = nullptr;  // the service's thread's alone, once started
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::string name_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> members_;
  vexmoril::testing::FilterCallOrder filter_calls_;
};

bool is(GDBusMessage* call, const char* member) {
  return g_strcmp0(g_dbus_message_get_member(call), member) == 0;
}

// The calls every scripted service answers alike: its properties, an
// unlocked collection's and an item's (locked or not), and a session without
// encryption, which libsecret falls back to when the service offers no other.
bool answer_common(FakeSecretService& service, GDBusMessage* call, bool item_locked) {
  if (is(call, "GetAll")) {
    const char* interface = nullptr;
    g_variant_get(g_dbus_message_get_body(call), "(&s)", &interface);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    if (g_strcmp0(interface, "org.freedesktop.Secret.Collection") == 0) {
      g_variant_builder_add(&properties, "{sv}", "Items", g_variant_new_objv(nullptr, 0));
      g_variant_builder_add(&properties, "{sv}", "Label", g_variant_new_string("Default keyring"));
      g_variant_builder_add(&properties, "{sv}", "Locked", g_variant_new_boolean(FALSE));
      g_variant_builder_add(&properties, "{sv}", "Created", g_variant_new_uint64(1));
      g_variant_builder_add(&properties, "{sv}", "Modified", g_variant_new_uint64(1));
    } else if (g_strcmp0(interface, "org.freedesktop.Secret.Item") == 0) {
      GVariantBuilder attributes;
      g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
      g_variant_builder_add(&attributes, "{ss}", "service", "vexmoril");
      g_variant_builder_add(&attributes, "{ss}", "username", "password");
      g_variant_builder_add(&properties, "{sv}", "Locked", g_variant_new_boolean(item_locked));
      g_variant_builder_add(&properties, "{sv}", "Attributes", g_variant_builder_end(&attributes));
      g_variant_builder_add(&properties, "{sv}", "Label", g_variant_new_string("vexmoril password"));
      g_variant_builder_add(&properties, "{sv}", "Created", g_variant_new_uint64(1));
      g_variant_builder_add(&properties, "{sv}", "Modified", g_variant_new_uint64(1));
    } else {
      g_variant_builder_add(&properties, "{sv}", "Collections", g_variant_new_objv(nullptr, 0));
    }
    service.reply(call, g_variant_new("(a{sv})", &properties));
    return true;
  }
  if (is(call, "OpenSession")) {
    const char* algorithm = nullptr;
    GVariant* input = nullptr;
    g_variant_get(g_dbus_message_get_body(call), "(&sv)", &algorithm, &input);
    g_variant_unref(input);
    if (g_strcmp0(algorithm, "plain") != 0) {
      service.fail(call, "org.freedesktop.DBus.Error.NotSupported", "plain transfer only");
    } else {
      service.reply(call, g_variant_new("(vo)", g_variant_new_string(""), "/session/1"));
    }
    return true;
  }
  return false;
}

GVariant* paths(std::vector<const char*> list) {
  return g_variant_new_objv(list.data(), static_cast<gssize>(list.size()));
}

// Answers GetSecrets with `secret` as the item's, in the plain session.
void reply_secret(FakeSecretService& service, GDBusMessage* call, std::string_view secret) {
  GVariantBuilder secrets;
  g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
  g_variant_builder_add(&secrets, "{o(o@ay@ays)}", kItemPath, "/session/1",
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1),
                        "text/plain");
  service.reply(call, g_variant_new("(a{o(oayays)})", &secrets));
}

// A store of its own, reaching `service` only: libsecret takes the service's
// name from SECRET_SERVICE_BUS_NAME when it opens it, on the first request.
class StoreFor {
 public:
  StoreFor(const FakeSecretService& service, std::chrono::milliseconds bound)
      : store_(make_secret_service_store({.request_timeout = bound})) {
    g_setenv("SECRET_SERVICE_BUS_NAME", service.bus_name().c_str(), TRUE);
  }
  ~StoreFor() { g_unsetenv("SECRET_SERVICE_BUS_NAME"); }
  StoreFor(const StoreFor&) = delete;
  StoreFor& operator=(const StoreFor&) = delete;

  CredentialStore* operator->() const { return store_.get(); }

 private:
  std::shared_ptr<CredentialStore> store_;
};

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      if (std::getenv("CI")) FAIL() << "CI is set but DBUS_SESSION_BUS_ADDRESS is not";
      GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is not set, so there is no session bus";
    }
  }
};

TEST_F(SecretServiceStoreTest, AServiceThatNeverAnswersEndsEachRequestAtTheBound) {
  // On the heap, as each service is: GDBus's thread outlives it.
  auto silent = std::make_unique<FakeSecretService>([](FakeSecretService&, GDBusMessage*) {});
  StoreFor store(*silent, 300ms);
  auto read = store->get_secret("vexmoril", "password");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "the Secret Service did not answer within 300 ms");
  auto stored = store->set_secret("vexmoril", "password", "p");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message, "the Secret Service did not answer within 300 ms");
}

// The wait for a prompt is the user's and has no bound; a service that is
// gone ends it. The bound here is long, so only the leaving can end the call.
TEST_F(SecretServiceStoreTest, TheServiceLeavingWhileItsPromptIsOpenEndsTheCall) {
  auto service = std::make_unique<FakeSecretService>([](FakeSecretService& self, GDBusMessage* call) {
    if (answer_common(self, call, true)) return;
    if (is(call, "SearchItems")) {
      self.reply(call, g_variant_new("(@ao@ao)", paths({}), paths({kItemPath})));
    } else if (is(call, "Unlock")) {
      self.reply(call, g_variant_new("(@aoo)", paths({}), kPromptPath));
    } else if (is(call, "Prompt")) {
      self.reply(call, g_variant_new("()"));  // and the prompt stays open
    } else {
      self.fail(call, "org.freedesktop.DBus.Error.UnknownMethod", "not scripted");
    }
  });
  StoreFor store(*service, 120s);
  std::mutex mutex;
  std::condition_variable done;
  std::optional<CredentialResult<std::string>> result;
  std::thread reader([&] {
    auto read = store->get_secret("vexmoril", "password");
    std::lock_guard lock(mutex);
    result = std::move(read);
    done.notify_all();
  });
  const bool prompted = service->wait_for("Prompt");
  service->leave();
  std::unique_lock lock(mutex);
  const bool ended = done.wait_for(lock, 60s, [&] { return result.has_value(); });
  lock.unlock();
  reader.join();  // a call that still waits on the gone service hangs here
  ASSERT_TRUE(prompted);
  ASSERT_TRUE(ended) << "the call still waits on a service that is gone";
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message, "the Secret Service left the session bus");
}

// A locked item, and what the service does when asked to unlock it. Prompts
// stop the request's clock: one that stays open longer than the bound does
// not end the request.
struct UnlockCase {
  const char* what;
  bool prompts;  // Unlock answers with a prompt; otherwise it unlocks nothing, at once
  bool accepted;  // the prompt completes with the item unlocked; otherwise it is dismissed
  std::chrono::milliseconds prompt_open;
  std::optional<std::string> secret;  // what the look-up gives; none: its error
};

class LockedItemTest : public SecretServiceStoreTest, public ::testing::WithParamInterface<UnlockCase> {};

TEST_P(LockedItemTest, IsReadOnlyWhenTheServiceUnlocksIt) {
  const UnlockCase& unlock = GetParam();
  auto service = std::make_unique<FakeSecretService>([&unlock](FakeSecretService& self, GDBusMessage* call) {
    if (answer_common(self, call, true)) return;
    if (is(call, "SearchItems")) {
      self.reply(call, g_variant_new("(@ao@ao)", paths({}), paths({kItemPath})));
    } else if (is(call, "Unlock")) {
      self.reply(call, g_variant_new("(@aoo)", paths({}), unlock.prompts ? kPromptPath : "/"));
    } else if (is(call, "Prompt")) {
      self.reply(call, g_variant_new("()"));
      std::this_thread::sleep_for(unlock.prompt_open);
      // Dismissed is what a keyring that has no prompter to reach answers.
      self.signal(g_dbus_message_get_sender(call), kPromptPath, "org.freedesktop.Secret.Prompt", "Completed",
                  g_variant_new("(bv)", !unlock.accepted, paths(unlock.accepted ? std::vector{kItemPath}
                                                                                 : std::vector<const char*>{})));
    } else if (is(call, "GetSecrets")) {
      reply_secret(self, call, "s3cret");
    } else {
      self.fail(call, "org.freedesktop.DBus.Error.UnknownMethod", "not scripted");
    }
  });
  StoreFor store(*service, 1s);
  auto read = store->get_secret("vexmoril", "password");
  service.reset();
  if (unlock.secret) {
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, *unlock.secret);
  } else {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "the keyring that holds the entry is locked and was not unlocked");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Unlock, LockedItemTest,
    ::testing::Values(UnlockCase{"AcceptedPrompt", true, true, 0ms, "s3cret"},
                      UnlockCase{"PromptOpenLongerThanTheBound", true, true, 1500ms, "s3cret"},
                      UnlockCase{"DismissedPrompt", true, false, 0ms, std::nullopt},
                      UnlockCase{"NoPrompt", false, false, 0ms, std::nullopt}),
    [](const ::testing::TestParamInfo<UnlockCase>& info) { return std::string(info.param.what); });

// A service with no default collection: the store makes one, under the
// default alias, and writes the entry there.
TEST_F(SecretServiceStoreTest, StoringWithoutADefaultCollectionMakesOne) {
  std::string alias, label, created_in, stored;
  auto service = std::make_unique<FakeSecretService>([&](FakeSecretService& self, GDBusMessage* call) {
    if (answer_common(self, call, false)) return;
    GVariant* body = g_dbus_message_get_body(call);
    if (is(call, "SearchItems")) {
      self.reply(call, g_variant_new("(@ao@ao)", paths({}), paths({})));
    } else if (is(call, "ReadAlias")) {
      self.reply(call, g_variant_new("(o)", "/"));  // no such alias
    } else if (is(call, "CreateCollection")) {
      GVariant* properties = nullptr;
      const char* name = nullptr;
      g_variant_get(body, "(@a{sv}&s)", &properties, &name);
      alias = name;
      const char* text = nullptr;
      if (g_variant_lookup(properties, "org.freedesktop.Secret.Collection.Label", "&s", &text)) label = text;
      g_variant_unref(properties);
      self.reply(call, g_variant_new("(oo)", kCollectionPath, "/"));
    } else if (is(call, "CreateItem")) {
      created_in = g_dbus_message_get_path(call);
      GVariant* secret = g_variant_get_child_value(body, 1);
      GVariant* value = g_variant_get_child_value(secret, 2);
      gsize length = 0;
      const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
      stored.assign(bytes, length);
      g_variant_unref(value);
      g_variant_unref(secret);
      self.reply(call, g_variant_new("(oo)", kItemPath, "/"));
    } else {
      self.fail(call, "org.freedesktop.DBus.Error.UnknownMethod", "not scripted");
    }
  });
  StoreFor store(*service, 120s);
  auto written = store->set_secret("vexmoril", "password", "p4ss");
  service.reset();
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(alias, "default");
  EXPECT_EQ(label, "Default keyring");
  EXPECT_EQ(created_in, kCollectionPath);
  EXPECT_TRUE(stored == "p4ss") << "the stored secret differs";
}

// Any peer on the bus may send the store's connection messages (here the
// service's own connection does). Large ones while the store waits for an
// answer cost memory while each is read, but neither end the request nor
// change its answer.
TEST_F(SecretServiceStoreTest, LargeMessagesDuringARequestLeaveItsAnswerAlone) {
  // Signal bodies of empty texts (the costliest to decode per byte), made
  // before the request so that it waits only for their sending and reading.
  std::vector<GVariant*> floods;
  for (const std::size_t mib : {1, 1, 1, 1, 4}) {
    std::vector<const char*> texts(mib * 1024 * 1024 / 8, "");
    floods.push_back(g_variant_ref_sink(
        g_variant_new("(@as)", g_variant_new_strv(texts.data(), static_cast<gssize>(texts.size())))));
  }
  auto service = std::make_unique<FakeSecretService>([&floods](FakeSecretService& self, GDBusMessage* call) {
    if (answer_common(self, call, false)) return;
    if (is(call, "SearchItems")) {
      // To the store's connection alone, before the answer.
      for (GVariant* body : floods) {
        self.signal(g_dbus_message_get_sender(call), "/org/freedesktop/secrets",
                    "org.freedesktop.Secret.Service", "Flood", body);
      }
      self.reply(call, g_variant_new("(@ao@ao)", paths({kItemPath}), paths({})));
    } else if (is(call, "GetSecrets")) {
      reply_secret(self, call, "s3cret");
    } else {
      self.fail(call, "org.freedesktop.DBus.Error.UnknownMethod", "not scripted");
    }
  });
  StoreFor store(*service, 120s);
  auto read = store->get_secret("vexmoril", "password");
  service.reset();
  for (GVariant* body : floods) g_variant_unref(body);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, "s3cret");
}

}  // namespace
}  // namespace vexmoril::test_secret_service_store

#endif  // _WIN32
