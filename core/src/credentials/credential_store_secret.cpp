// The credential store on Linux and other non-Windows systems: the Secret
// Service through libsecret (see secret_service_store.h).
//
// Each look-up or store runs libsecret's asynchronous operations on a main
// context of the store's own, which only the calling thread iterates, and
// only while the call lasts. That lets a call end with an error of its own:
// when its time is up, or when the service leaves the bus while the call
// waits on it. libsecret alone would wait forever for a prompt whose service
// is gone; here the prompt is run by our subclass of SecretService, which
// also stops the clock while it is open.
#ifndef _WIN32

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "credentials/credential_store.h"
#include "credentials/secret_service_store.h"

namespace vexmoril {

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GRef = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ObjectList = std::unique_ptr<GList, ObjectListFree>;

struct TextFree {
  void operator()(gchar* text) const { g_free(text); }
};
using Text = std::unique_ptr<gchar, TextFree>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

// GDBus's own bound for each call, under which libsecret's calls run.
constexpr std::chrono::milliseconds kGdbusCallTimeout{25'000};

constexpr std::string_view kNotFound = "no matching entry found in secure storage";
constexpr std::string_view kEntryLocked = "the keyring that holds the entry is locked and was not unlocked";

// Items are matched on the two attributes alone, whatever schema name they
// carry (SECRET_SCHEMA_DONT_MATCH_NAME): secret-tool writes none. Ours carry
// the generic schema's name, as other clients of the service write it.
const SecretSchema kEntrySchema = {
    .name = "org.freedesktop.Secret.Generic",
    .flags = SECRET_SCHEMA_DONT_MATCH_NAME,
    .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                   {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                   {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    .reserved = 0,
    .reserved1 = nullptr,
    .reserved2 = nullptr,
    .reserved3 = nullptr,
    .reserved4 = nullptr,
    .reserved5 = nullptr,
    .reserved6 = nullptr,
    .reserved7 = nullptr,
};

// The attributes of one entry; the table borrows the texts.
class EntryAttributes {
 public:
  EntryAttributes(std::string_view service, std::string_view user)
      : service_(service), user_(user), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_.get(), const_cast<char*>("username"), user_.data());
  }
  GHashTable* table() const { return table_.get(); }

 private:
  std::string service_;
  std::string user_;
  std::unique_ptr<GHashTable, TableUnref> table_;
};

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

// An operation started for a request; when the request ends before the
// operation, the operation's late result is dropped here.
struct Pending {
  GAsyncResult* result = nullptr;
  bool abandoned = false;

  static void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Pending*>(data);
    if (self->abandoned) {
      delete self;
      return;
    }
    self->result = G_ASYNC_RESULT(g_object_ref(result));
  }
};

class Request;

// The request running on this thread, for the prompt hooks of the service.
thread_local Request* current_request = nullptr;

// One look-up or store: the time it has, its cancellable, and why it ended
// early. It makes the store's context the thread's default for its lifetime,
// so that every operation it starts completes there.
class Request {
 public:
  Request(GMainContext* context, std::chrono::milliseconds bound)
      : context_(context), bound_(bound), cancellable_(g_cancellable_new()) {
    static std::atomic<std::uint64_t> serials = 0;
    serial_ = ++serials;
    g_main_context_push_thread_default(context_);
    // What arrived since the last request (the service leaving, the late
    // results of an abandoned one) is dealt with before this one starts.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    current_request = this;
    start_clock();
  }

  ~Request() {
    stop_clock();
    current_request = nullptr;
    g_main_context_pop_thread_default(context_);
  }

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Starts an operation with `start(cancellable, callback, data)` and runs
  // the context until the operation completes or the request ends. Gives the
  // operation's result; none when the request ended (failure() says why),
  // also when it ended in the same turn as the operation completed.
  template <class Start>
  GRef<GAsyncResult> await(Start&& start) {
    auto* pending = new Pending;
    start(cancellable_.get(), &Pending::on_ready, pending);
    while (!pending->result && !ended()) g_main_context_iteration(context_, TRUE);
    if (!pending->result) {
      pending->abandoned = true;
      return nullptr;
    }
    GRef<GAsyncResult> result(pending->result);
    delete pending;
    if (ended()) return nullptr;
    return result;
  }

  bool ended() const { return why_ended_.has_value(); }
  CredentialError failure() const { return CredentialError{why_ended_.value_or("the request ended")}; }

  // Ends the request with `why`; the operation it waits on is cancelled.
  void end(std::string why) {
    if (why_ended_) return;
    why_ended_ = std::move(why);
    g_cancellable_cancel(cancellable_.get());
  }

  // The error of an operation, taking ownership of it (none when the
  // operation failed without saying why). A request that ended early says
  // why instead, since its operations fail as cancelled.
  CredentialError error(GError* raw, std::string_view context = {}) const {
    ErrorPtr error(raw);
    if (why_ended_) return CredentialError{*why_ended_};
    if (!error) return CredentialError{std::string(context) + "the Secret Service failed without saying why"};
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      return CredentialError{fmt::format("the Secret Service did not answer within {}",
                                         duration_text(kGdbusCallTimeout))};
    }
    g_dbus_error_strip_remote_error(error.get());
    return CredentialError{std::string(context) + error->message};
  }

  std::uint64_t serial() const { return serial_; }

  // A prompt is open while the service asks the user: the clock stops, and
  // starts afresh when the last open prompt closes.
  void prompt_opened() {
    ++prompts_;
    stop_clock();
  }
  void prompt_closed() {
    if (prompts_ > 0 && --prompts_ == 0 && !ended()) start_clock();
  }

 private:
  CredentialError time_up() const {
    return CredentialError{fmt::format("the Secret Service did not answer within {}", duration_text(bound_))};
  }

  void start_clock() {
    stop_clock();
    clock_ = g_timeout_source_new(static_cast<guint>(bound_.count()));
    g_source_set_callback(clock_, &Request::on_time_up, this, nullptr);
    g_source_attach(clock_, context_);
  }

  void stop_clock() {
    if (!clock_) return;
    g_source_destroy(clock_);
    g_source_unref(clock_);
    clock_ = nullptr;
  }

  static gboolean on_time_up(gpointer data) {
    auto* self = static_cast<Request*>(data);
    self->end(self->time_up().message);
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  std::chrono::milliseconds bound_;
  GRef<GCancellable> cancellable_;
  std::uint64_t serial_ = 0;
  GSource* clock_ = nullptr;
  int prompts_ = 0;
  std::optional<std::string> why_ended_;
};

}  // namespace

// Our SecretService: libsecret with its prompts run by us.
struct VexmorilSecretService {
  SecretService parent_instance;
};
struct VexmorilSecretServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(VexmorilSecretService, vexmoril_secret_service, SECRET_TYPE_SERVICE)

namespace {

void on_prompt_done(GObject* source, GAsyncResult* result, gpointer data) {
  GTask* task = G_TASK(data);
  const auto serial = reinterpret_cast<std::uintptr_t>(g_task_get_task_data(task));
  if (current_request && current_request->serial() == serial) current_request->prompt_closed();
  GError* error = nullptr;
  GVariant* value = secret_prompt_perform_finish(SECRET_PROMPT(source), result, &error);
  if (value) {
    g_task_return_pointer(task, value, [](gpointer v) { g_variant_unref(static_cast<GVariant*>(v)); });
  } else if (error) {
    g_task_return_error(task, error);
  } else {
    // Dismissed, or its service left the bus. libsecret's own prompt hook
    // has no error to return here and so completes nothing: the operation
    // that waits on the prompt would wait forever.
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "the prompt was dismissed");
  }
  g_object_unref(task);
}

void run_prompt(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(self, cancellable, callback, user_data);
  std::uintptr_t serial = 0;
  if (current_request) {
    current_request->prompt_opened();
    serial = static_cast<std::uintptr_t>(current_request->serial());
  }
  g_task_set_task_data(task, reinterpret_cast<gpointer>(serial), nullptr);
  secret_prompt_perform(prompt, nullptr, return_type, cancellable, on_prompt_done, task);
}

GVariant* finish_prompt(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

}  // namespace

static void vexmoril_secret_service_class_init(VexmorilSecretServiceClass* klass) {
  SecretServiceClass* service_class = SECRET_SERVICE_CLASS(klass);
  service_class->prompt_async = run_prompt;
  service_class->prompt_finish = finish_prompt;
}

static void vexmoril_secret_service_init(VexmorilSecretService*) {}

namespace {

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(SecretServiceOptions options)
      : options_(std::move(options)), context_(g_main_context_new()) {}

  ~SecretServiceStore() override {
    // GDBus hands back what the service's subscriptions and watch held
    // through the context, once they are gone: it runs once more for that.
    g_main_context_push_thread_default(context_);
    drop_service();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  CredentialResult<std::string> get_secret(std::string_view service,
                                           std::string_view user) override {
    return run_request([&](Request& request, SecretService* secret_service) {
      return read_secret(request, secret_service, EntryAttributes(service, user));
    });
  }

  CredentialResult<void> set_secret(std::string_view service, std::string_view user,
                                    std::string_view secret) override {
    return run_request([&](Request& request, SecretService* secret_service) {
      return write_secret(request, secret_service, EntryAttributes(service, user),
                          fmt::format("{} {}", service, user), secret);
    });
  }

 private:
  // Runs `body(request, service)` as one request, with the service open.
  template <class Body>
  std::invoke_result_t<Body&, Request&, SecretService*> run_request(Body&& body) {
    std::lock_guard lock(mutex_);
    Request request(context_, options_.request_timeout);
    Active active(*this, request);
    auto opened = open_service(request);
    if (!opened) return std::unexpected(opened.error());
    return body(request, *opened);
  }

  // Every item of the entry, locked ones included (libsecret tries to unlock
  // those first).
  CredentialResult<ObjectList> search(Request& request, SecretService* secret_service,
                                      const EntryAttributes& attributes) {
    auto searched = request.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_service_search(secret_service, &kEntrySchema, attributes.table(),
                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                            cancellable, done, data);
    });
    if (!searched) return std::unexpected(request.failure());
    GError* error = nullptr;
    ObjectList items(secret_service_search_finish(secret_service, searched.get(), &error));
    if (error) return std::unexpected(request.error(error));
    return items;
  }

  CredentialResult<std::string> read_secret(Request& request, SecretService* secret_service,
                                            const EntryAttributes& attributes) {
    auto found = search(request, secret_service, attributes);
    if (!found) return std::unexpected(found.error());
    const ObjectList items = std::move(*found);
    GError* error = nullptr;

    // The secrets of the unlocked items, read here rather than by the search:
    // a search whose request ended goes on by itself, and would read them
    // from a service that is gone.
    bool locked = false;
    std::unique_ptr<GList, decltype(&g_list_free)> unlocked(nullptr, &g_list_free);
    for (GList* link = items.get(); link; link = link->next) {
      if (secret_item_get_locked(SECRET_ITEM(link->data))) {
        locked = true;
      } else {
        unlocked.reset(g_list_prepend(unlocked.release(), link->data));
      }
    }
    unlocked.reset(g_list_reverse(unlocked.release()));
    if (unlocked) {
      auto loaded = request.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_item_load_secrets(unlocked.get(), cancellable, done, data);
      });
      if (!loaded) return std::unexpected(request.failure());
      if (!secret_item_load_secrets_finish(loaded.get(), &error)) return std::unexpected(request.error(error));
    }

    // Of several items (left by other clients), the one written last.
    Value chosen;
    guint64 chosen_modified = 0;
    for (GList* link = unlocked.get(); link; link = link->next) {
      auto* item = SECRET_ITEM(link->data);
      Value value(secret_item_get_secret(item));
      if (!value) continue;
      const guint64 modified = secret_item_get_modified(item);
      if (!chosen || modified > chosen_modified) {
        chosen = std::move(value);
        chosen_modified = modified;
      }
    }
    if (chosen) {
      gsize length = 0;
      const gchar* data = secret_value_get(chosen.get(), &length);
      return std::string(data, length);
    }
    if (locked) return std::unexpected(CredentialError{std::string(kEntryLocked)});
    if (items) return std::unexpected(CredentialError{"the Secret Service did not give the entry's secret"});

    // None at all: a locked keyring may be why (a store into it failed).
    auto locked_label = locked_collection(request, secret_service);
    if (!locked_label) return std::unexpected(locked_label.error());
    if (*locked_label) {
      return std::unexpected(CredentialError{fmt::format(
          "{}; the keyring \"{}\" is locked and was not unlocked", kNotFound, **locked_label)});
    }
    return std::unexpected(CredentialError{std::string(kNotFound)});
  }

  // Leaves exactly one item for the entry, in the default collection, holding
  // `secret`: the new one is written first, then every other item of the
  // entry (with other attributes besides, or another schema) is removed.
  CredentialResult<void> write_secret(Request& request, SecretService* secret_service,
                                      const EntryAttributes& attributes, const std::string& label,
                                      std::string_view secret) {
    auto found = search(request, secret_service, attributes);
    if (!found) return std::unexpected(found.error());
    const ObjectList older = std::move(*found);
    GError* error = nullptr;

    auto collection = default_collection(request, secret_service);
    if (!collection) return std::unexpected(collection.error());

    Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    auto created = request.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_item_create(collection->get(), &kEntrySchema, attributes.table(), label.c_str(),
                         value.get(), SECRET_ITEM_CREATE_REPLACE, cancellable, done, data);
    });
    if (!created) return std::unexpected(request.failure());
    GRef<SecretItem> item(secret_item_create_finish(created.get(), &error));
    if (!item) return std::unexpected(request.error(error));

    const std::string kept = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get()));
    for (GList* link = older.get(); link; link = link->next) {
      auto* other = SECRET_ITEM(link->data);
      if (kept == g_dbus_proxy_get_object_path(G_DBUS_PROXY(other))) continue;
      auto deleted = request.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_item_delete(other, cancellable, done, data);
      });
      if (!deleted) return std::unexpected(request.failure());
      if (!secret_item_delete_finish(other, deleted.get(), &error)) {
        return std::unexpected(request.error(error, "an older item of the entry could not be removed: "));
      }
    }
    return {};
  }

  // Makes `request` the one that the service's leaving ends, for its scope.
  class Active {
   public:
    Active(SecretServiceStore& store, Request& request) : store_(store) { store_.active_ = &request; }
    ~Active() { store_.active_ = nullptr; }
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;

   private:
    SecretServiceStore& store_;
  };

  // The service with a session open, opened on first use and kept while the
  // process that serves it stays on the bus.
  CredentialResult<SecretService*> open_service(Request& request) {
    if (service_ && service_gone_) drop_service();
    if (service_) return service_.get();

    auto got_bus = request.await([](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      g_bus_get(G_BUS_TYPE_SESSION, cancellable, done, data);
    });
    if (!got_bus) return std::unexpected(request.failure());
    GError* error = nullptr;
    GRef<GDBusConnection> bus(g_bus_get_finish(got_bus.get(), &error));
    if (!bus) return std::unexpected(request.error(error, "cannot reach the session bus: "));
    // GDBus's shared connection ends the whole program when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

    auto opened = request.await([](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_service_open(vexmoril_secret_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                          cancellable, done, data);
    });
    if (!opened) return std::unexpected(request.failure());
    GRef<SecretService> service(secret_service_open_finish(opened.get(), &error));
    if (!service) return std::unexpected(request.error(error));
    Text owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service.get())));
    if (!owner) return std::unexpected(CredentialError{"no Secret Service on the session bus"});

    // The session belongs to this process of the service: when it leaves,
    // the request under way ends and the next one opens a new session.
    service_gone_ = false;
    watch_ = g_bus_watch_name_on_connection(bus.get(), owner.get(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            nullptr, &SecretServiceStore::on_vanished, this, nullptr);
    service_ = std::move(service);
    return service_.get();
  }

  static void on_vanished(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* self = static_cast<SecretServiceStore*>(data);
    self->service_gone_ = true;
    if (!self->active_) return;
    self->active_->end(g_dbus_connection_is_closed(bus) ? "the connection to the session bus closed"
                                                        : "the Secret Service left the session bus");
  }

  void drop_service() {
    if (watch_) g_bus_unwatch_name(watch_);
    watch_ = 0;
    service_.reset();
    service_gone_ = false;
  }

  // The default collection, made when there is none (the service may ask
  // for its password) and unlocked when locked (it may ask too).
  CredentialResult<GRef<SecretCollection>> default_collection(Request& request, SecretService* service) {
    GError* error = nullptr;
    auto read = request.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                  cancellable, done, data);
    });
    if (!read) return std::unexpected(request.failure());
    GRef<SecretCollection> collection(secret_collection_for_alias_finish(read.get(), &error));
    if (error) return std::unexpected(request.error(error));
    if (!collection) {
      auto made = request.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_collection_create(service, "Default keyring", SECRET_COLLECTION_DEFAULT,
                                 SECRET_COLLECTION_CREATE_NONE, cancellable, done, data);
      });
      if (!made) return std::unexpected(request.failure());
      collection.reset(secret_collection_create_finish(made.get(), &error));
      if (!collection) {
        return std::unexpected(request.error(error, "no keyring to store the entry in, and none was made: "));
      }
    }
    if (!secret_collection_get_locked(collection.get())) return collection;

    GList objects{collection.get(), nullptr, nullptr};
    auto unlocked = request.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_service_unlock(service, &objects, cancellable, done, data);
    });
    if (!unlocked) return std::unexpected(request.failure());
    const gint count = secret_service_unlock_finish(service, unlocked.get(), nullptr, &error);
    if (error) g_error_free(error);
    if (request.ended()) return std::unexpected(request.failure());
    if (count < 1) {
      Text label(secret_collection_get_label(collection.get()));
      return std::unexpected(CredentialError{
          fmt::format("the keyring \"{}\" is locked and was not unlocked", label ? label.get() : "")});
    }
    return collection;
  }

  // The label of a locked collection of the service, if there is one.
  CredentialResult<std::optional<std::string>> locked_collection(Request& request, SecretService* service) {
    auto loaded = request.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_service_load_collections(service, cancellable, done, data);
    });
    if (!loaded) return std::unexpected(request.failure());
    GError* error = nullptr;
    if (!secret_service_load_collections_finish(service, loaded.get(), &error)) {
      return std::unexpected(request.error(error));
    }
    ObjectList collections(secret_service_get_collections(service));
    for (GList* link = collections.get(); link; link = link->next) {
      auto* collection = SECRET_COLLECTION(link->data);
      if (!secret_collection_get_locked(collection)) continue;
      Text label(secret_collection_get_label(collection));
      return std::optional<std::string>(label ? label.get() : "");
    }
    return std::optional<std::string>();
  }

  const SecretServiceOptions options_;
  std::mutex mutex_;
  // Guarded by mutex_ (the watch's callback runs inside a request).
  GMainContext* context_;
  GRef<SecretService> service_;
  guint watch_ = 0;
  bool service_gone_ = false;
  Request* active_ = nullptr;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(SecretServiceOptions options) {
  return std::make_shared<SecretServiceStore>(std::move(options));
}

std::shared_ptr<CredentialStore> platform_credential_store() {
  static const auto store = make_secret_service_store();
  return store;
}

}  // namespace vexmoril

#endif  // _WIN32
