/*
 * Implements the Secret Service client on top of a D-Bus connection: it opens an encrypted or
 * plain session, looks up secrets by attribute, unlocks locked items and stores new ones, creating
 * the default collection when it is missing. The state shared across methods is the connection,
 * the session path and the session key. A null key marks plain transfer and decides whether
 * secrets are decrypted or encrypted. open runs open_session before a Client is handed out, and
 * lookup and store open a new session and retry once when the service answers NoSession. Any user
 * prompt goes through prompt(), which waits for the prompt's Completed signal.
 */
#include "credentials/secret_service.h"

#ifndef _WIN32

#include <fmt/core.h>

#include "credentials/secret_session.h"

namespace vexmoril::secret_service {

using dbus::Message;
using dbus::Value;
using dbus::failure;

namespace {

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kDefaultAlias = "default";
// CreateItem is first sent to this alias path; when no collection is behind it, the call fails
// with one of the errors is_missing_object accepts, and store then creates the collection.
constexpr const char* kDefaultCollectionPath = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kDhAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* kContentType = "text/plain";
// What the default collection is called when this client has to make it.
constexpr const char* kDefaultCollectionLabel = "Default keyring";

// These are the error names store treats as "the default collection does not exist". Any other
// error from CreateItem is passed back to the caller unchanged.
bool is_missing_object(const CallError& error) {
  return error.name == "org.freedesktop.Secret.Error.NoSuchObject" ||
         error.name == "org.freedesktop.DBus.Error.UnknownObject" ||
         error.name == "org.freedesktop.DBus.Error.UnknownMethod";
}

// The service does not know the session path sent. Callers react by opening a fresh session and
// retrying exactly once.
bool is_no_session(const CallError& error) {
  return error.name == "org.freedesktop.Secret.Error.NoSession";
}

// Builds an a{ss} from the attributes in their given order, without merging duplicates. The
// element signature is passed explicitly so that an empty attribute list still encodes as a valid
// empty array.
Value attribute_map(const Attributes& attributes) {
  std::vector<Value> entries;
  for (const auto& [name, value] : attributes) {
    entries.push_back(Value::dict_entry(Value::string(name), Value::string(value)));
  }
  return Value::array("{ss}", std::move(entries));
}

// Each reply signature is checked before its body is indexed. That check is what makes the fixed
// indices like body[0] and members()[1] further down stay in range.
CallError unexpected_reply(const Message& reply, std::string_view what) {
  return failure(fmt::format("the Secret Service answered {} with the unexpected signature \"{}\"",
                             what, reply.signature()));
}

}  // namespace

Client::Client(std::unique_ptr<dbus::Connection> connection) : connection_(std::move(connection)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::open(dbus::ConnectionOptions options) {
  auto connection = dbus::Connection::open_session_bus(options);
  if (!connection) return std::unexpected(connection.error());
  return open(std::move(*connection));
}

// If the session cannot be opened, the new client and its connection are destroyed and only the
// error is returned.
Result<std::unique_ptr<Client>> Client::open(std::unique_ptr<dbus::Connection> connection) {
  std::unique_ptr<Client> client(new Client(std::move(connection)));
  if (auto session = client->open_session(); !session) return std::unexpected(session.error());
  return client;
}

Result<Message> Client::call(std::string path, std::string interface, std::string member,
                             std::vector<Value> body) {
  return connection_->call(kService, std::move(path), std::move(interface), std::move(member),
                           std::move(body));
}

// Offers the DH public key first. The reply "vo" carries the service's public key in a variant and
// then the session path. session_path_ and key_ are replaced only after agreement succeeds, so a
// failed attempt leaves the previous session in place.
Result<void> Client::open_session() {
  auto generated = SessionKey::generate();
  if (!generated) return std::unexpected(generated.error());
  std::unique_ptr<SessionKey> key = std::move(*generated);
  auto reply = call(kServicePath, kServiceInterface, "OpenSession",
                    {Value::string(kDhAlgorithm), Value::variant(Value::bytes(key->public_key()))});
  if (!reply && reply.error().name == "org.freedesktop.DBus.Error.NotSupported") {
    // A service without encrypted transfer: the secrets cross the bus as they are.
    reply = call(kServicePath, kServiceInterface, "OpenSession",
                 {Value::string("plain"), Value::variant(Value::string(""))});
    // Dropping the key skips agreement below and leaves key_ null, which tells lookup and
    // create_item to move secrets unencrypted.
    key.reset();
  }
  if (!reply) return std::unexpected(reply.error());
  if (reply->signature() != "vo") return std::unexpected(unexpected_reply(*reply, "OpenSession"));
  if (key) {
    // The signature check above guarantees a variant here, so members()[0] is its inner value.
    const Value& output = reply->body[0].members()[0];
    if (output.signature != "ay") return std::unexpected(unexpected_reply(*reply, "OpenSession"));
    if (auto agreed = key->agree(output.text()); !agreed) return agreed;
  }
  session_path_ = std::string(reply->body[1].text());
  key_ = std::move(key);
  return {};
}

// The match rule is registered before Prompt is called, so that the Completed signal is routed to
// this connection. Completed carries (dismissed, result); a nonzero dismissed flag gives an empty
// optional, otherwise the variant's inner value is returned.
Result<std::optional<Value>> Client::prompt(const std::string& path) {
  const std::string rule = fmt::format(
      "type='signal',interface='{}',member='Completed',path='{}'", kPromptInterface, path);
  auto matched = connection_->call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "AddMatch", {Value::string(rule)});
  if (!matched) return std::unexpected(matched.error());
  // Prompt takes a window id; the empty string passes none.
  auto shown = call(path, kPromptInterface, "Prompt", {Value::string("")});
  if (!shown) return std::unexpected(shown.error());
  // RemoveMatch runs whether or not the wait succeeded, and its own result is ignored.
  auto completed = connection_->wait_for_signal(path, kPromptInterface, "Completed");
  (void)connection_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "RemoveMatch", {Value::string(rule)});
  if (!completed) return std::unexpected(completed.error());
  if (completed->signature() != "bv") {
    return std::unexpected(unexpected_reply(*completed, "the prompt"));
  }
  if (completed->body[0].unsigned_value() != 0) return std::optional<Value>();
  return std::optional<Value>(completed->body[1].members()[0]);
}

// SearchItems answers with unlocked paths, then locked paths. The first unlocked item is
// preferred; otherwise only the first locked item is unlocked and read.
Result<std::optional<std::string>> Client::lookup(const Attributes& attributes) {
  auto found = call(kServicePath, kServiceInterface, "SearchItems", {attribute_map(attributes)});
  if (!found) return std::unexpected(found.error());
  if (found->signature() != "aoao") return std::unexpected(unexpected_reply(*found, "SearchItems"));
  const auto& unlocked = found->body[0].members();
  const auto& locked = found->body[1].members();
  std::string item;
  if (!unlocked.empty()) {
    item = unlocked.front().text();
  } else if (!locked.empty()) {
    const std::string wanted(locked.front().text());
    auto opened = call(kServicePath, kServiceInterface, "Unlock",
                       {Value::array("o", {Value::object_path(wanted)})});
    if (!opened) return std::unexpected(opened.error());
    if (opened->signature() != "aoo") return std::unexpected(unexpected_reply(*opened, "Unlock"));
    bool now_unlocked = !opened->body[0].members().empty();
    // "/" means no prompt is needed, and then the unlocked list from Unlock decides the outcome.
    // Otherwise the prompt's result must be a non-empty "ao". For example, Unlock answering ([],
    // some prompt path) followed by the user dismissing the prompt ends in the locked error below.
    if (const std::string prompt_path(opened->body[1].text()); prompt_path != "/") {
      auto result = prompt(prompt_path);
      if (!result) return std::unexpected(result.error());
      now_unlocked = result->has_value() && (*result)->signature == "ao" &&
                     !(*result)->members().empty();
    }
    if (!now_unlocked) {
      return std::unexpected(failure("the keyring that holds the entry is locked and was not unlocked"));
    }
    item = wanted;
  } else {
    return std::optional<std::string>();
  }

  // A lambda so that the retry reads session_path_ again, picking up the path of the reopened
  // session.
  const auto get_secrets = [&] {
    return call(kServicePath, kServiceInterface, "GetSecrets",
                {Value::array("o", {Value::object_path(item)}), Value::object_path(session_path_)});
  };
  auto secrets = get_secrets();
  if (!secrets && is_no_session(secrets.error())) {
    if (auto reopened = open_session(); !reopened) return std::unexpected(reopened.error());
    secrets = get_secrets();
  }
  if (!secrets) return std::unexpected(secrets.error());
  // The reply maps item paths to (session, parameters, value, content type). The loop takes the
  // entry for the chosen item; parameters feed decryption only when a session key exists.
  if (secrets->signature() != "a{o(oayays)}") {
    return std::unexpected(unexpected_reply(*secrets, "GetSecrets"));
  }
  for (const Value& entry : secrets->body[0].members()) {
    if (entry.members()[0].text() != item) continue;
    const auto& secret = entry.members()[1].members();
    const std::string_view parameters = secret[1].text();
    const std::string_view value = secret[2].text();
    if (!key_) return std::optional<std::string>(std::string(value));
    auto plain = key_->decrypt(parameters, value);
    if (!plain) return std::unexpected(plain.error());
    return std::optional<std::string>(std::move(*plain));
  }
  return std::unexpected(failure("the Secret Service did not give the secret of the item it found"));
}

// With a session key the secret is sealed into parameters and ciphertext. In plain transfer the
// parameters stay empty and the secret is sent as is. The trailing true is CreateItem's replace
// flag.
Result<void> Client::create_item(const std::string& collection, std::string_view label,
                                 const Attributes& attributes, std::string_view secret) {
  std::string parameters, value;
  if (key_) {
    auto sealed = key_->encrypt(secret);
    if (!sealed) return std::unexpected(sealed.error());
    parameters = std::move(sealed->first);
    value = std::move(sealed->second);
  } else {
    value = std::string(secret);
  }
  std::vector<Value> properties;
  properties.push_back(Value::dict_entry(Value::string("org.freedesktop.Secret.Item.Attributes"),
                                         Value::variant(attribute_map(attributes))));
  properties.push_back(Value::dict_entry(Value::string("org.freedesktop.Secret.Item.Label"),
                                         Value::variant(Value::string(std::string(label)))));
  std::vector<Value> body{
      Value::array("{sv}", std::move(properties)),
      Value::structure({Value::object_path(session_path_), Value::bytes(std::move(parameters)),
                        Value::bytes(std::move(value)), Value::string(kContentType)}),
      Value::boolean(true),
  };
  auto created = call(collection, kCollectionInterface, "CreateItem", std::move(body));
  if (!created) return std::unexpected(created.error());
  if (created->signature() != "oo") return std::unexpected(unexpected_reply(*created, "CreateItem"));
  // The returned item path is not used; only a pending prompt matters, and a dismissed one is
  // reported as failure.
  if (const std::string prompt_path(created->body[1].text()); prompt_path != "/") {
    auto result = prompt(prompt_path);
    if (!result) return std::unexpected(result.error());
    if (!result->has_value()) {
      return std::unexpected(failure("the entry was not stored: the keyring's prompt was dismissed"));
    }
  }
  return {};
}

// Success and any error other than a missing collection return right after the first attempt, or
// after the NoSession retry.
Result<void> Client::store(std::string_view label, const Attributes& attributes,
                           std::string_view secret) {
  auto stored = create_item(kDefaultCollectionPath, label, attributes, secret);
  if (!stored && is_no_session(stored.error())) {
    if (auto reopened = open_session(); !reopened) return reopened;
    stored = create_item(kDefaultCollectionPath, label, attributes, secret);
  }
  if (stored || !is_missing_object(stored.error())) return stored;

  // No default collection yet: make one under the default alias.
  std::vector<Value> properties;
  properties.push_back(Value::dict_entry(Value::string("org.freedesktop.Secret.Collection.Label"),
                                         Value::variant(Value::string(kDefaultCollectionLabel))));
  auto made = call(kServicePath, kServiceInterface, "CreateCollection",
                   {Value::array("{sv}", std::move(properties)), Value::string(kDefaultAlias)});
  if (!made) return std::unexpected(made.error());
  if (made->signature() != "oo") return std::unexpected(unexpected_reply(*made, "CreateCollection"));
  std::string collection(made->body[0].text());
  // When a prompt is needed, the collection path in the first reply field is not used. The path
  // comes from the prompt's "o" result, and the item is then created there.
  if (const std::string prompt_path(made->body[1].text()); prompt_path != "/") {
    auto result = prompt(prompt_path);
    if (!result) return std::unexpected(result.error());
    if (!result->has_value() || (*result)->signature != "o") {
      return std::unexpected(failure("the entry was not stored: the keyring's prompt was dismissed"));
    }
    collection = std::string((*result)->text());
  }
  return create_item(collection, label, attributes, secret);
}

}  // namespace vexmoril::secret_service

#endif  // _WIN32
