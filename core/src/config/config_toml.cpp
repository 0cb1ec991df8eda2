#include "config/config_toml.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/number_text.h"
#include "base/utf8.h"
#include "config/error_text.h"
#include "domain/debug.h"

namespace vexmoril {

namespace {

// ---------------------------------------------------------------------------
// Reading

// The first thing in the document that does not fit the schema.
struct Problem {
  std::string message;
  toml::source_position where;
  const toml::node* node = nullptr;  // the value at fault, when there is one
};
using ReadResult = std::optional<Problem>;

// What reading carries down the records: whether the value at hand is
// concealed (the password), and where to note the texts read that an error
// excerpt may show.
struct Reading {
  bool conceal = false;
  std::vector<const toml::node*>* shown_texts = nullptr;
  // In a positional record that holds a password, an element out of place
  // (one left out before it) may be the password: found texts are named by
  // their kind alone.
  bool conceal_texts = false;
  Reading concealed() const { return {true, shown_texts, conceal_texts}; }
  Reading texts_concealed() const { return {conceal, shown_texts, true}; }
  bool hides(const toml::node& node) const { return conceal || (conceal_texts && node.is_string()); }
};

// A found text as an error quotes it: in debug form, cut to a sane width (a
// value may be megabytes long).
std::string quoted_text(std::string_view text) {
  const std::string_view kept = truncate_chars(text, kQuotedValueChars);
  return debug_repr(kept) + (kept.size() < text.size() ? "..." : "");
}

// How a found value is named in a type error, e.g. integer `5` or string "x".
// A concealed value (the password) is named by its kind alone.
std::string describe(const toml::node& node, bool conceal) {
  const auto with_value = [&](std::string_view kind, const std::string& value) {
    return conceal ? std::string(kind) : fmt::format("{} {}", kind, value);
  };
  switch (node.type()) {
    case toml::node_type::string:
      return with_value("string", quoted_text(node.as_string()->get()));
    case toml::node_type::integer:
      return with_value("integer", fmt::format("`{}`", node.as_integer()->get()));
    case toml::node_type::floating_point:
      return with_value("floating point",
                        fmt::format("`{}`", format_double(node.as_floating_point()->get())));
    case toml::node_type::boolean:
      return with_value("boolean", node.as_boolean()->get() ? "`true`" : "`false`");
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      std::ostringstream text;
      node.visit([&](const auto& value) { text << value; });
      return with_value("datetime", fmt::format("`{}`", text.str()));
    }
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::none: break;
  }
  return "unknown value";
}

Problem invalid_type(const toml::node& node, const Reading& reading, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(node, reading.hides(node)), expected),
          node.source().begin, &node};
}

// How one kind of value is read from TOML and written back. Specialised below
// for every member type the records use.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static ReadResult read(const toml::node& node, std::string& out, const Reading& reading) {
    const auto* value = node.as_string();
    if (!value) return invalid_type(node, reading, "a string");
    out = value->get();
    if (!reading.hides(node) && reading.shown_texts) reading.shown_texts->push_back(&node);
    return std::nullopt;
  }
};

template <>
struct Codec<bool> {
  static ReadResult read(const toml::node& node, bool& out, const Reading& reading) {
    const auto* value = node.as_boolean();
    if (!value) return invalid_type(node, reading, "a boolean");
    out = value->get();
    return std::nullopt;
  }
};

// Whole numbers: TOML holds 64-bit signed integers; narrower or unsigned
// members take only the values that fit.
template <class Int, const char* Name>
struct IntegerCodec {
  static ReadResult read(const toml::node& node, Int& out, const Reading& reading) {
    const auto* value = node.as_integer();
    if (!value) return invalid_type(node, reading, Name);
    const std::int64_t number = value->get();
    if (!std::in_range<Int>(number)) {
      return Problem{
          fmt::format("invalid value: {}, expected {}", describe(node, reading.hides(node)), Name),
          node.source().begin, &node};
    }
    out = static_cast<Int>(number);
    return std::nullopt;
  }
};
inline constexpr char kI32[] = "i32";
inline constexpr char kU64[] = "u64";
template <>
struct Codec<std::int32_t> : IntegerCodec<std::int32_t, kI32> {};
template <>
struct Codec<std::uint64_t> : IntegerCodec<std::uint64_t, kU64> {};

template <>
struct Codec<double> {
  static ReadResult read(const toml::node& node, double& out, const Reading& reading) {
    if (const auto* value = node.as_floating_point()) {
      out = value->get();
    } else if (const auto* whole = node.as_integer()) {
      out = static_cast<double>(whole->get());
    } else {
      return invalid_type(node, reading, "f64");
    }
    return std::nullopt;
  }
};

template <>
struct Codec<BrokerType> {
  static constexpr std::array kVariants = {BrokerType::DxTrade, BrokerType::Ibkr};

  static ReadResult read(const toml::node& node, BrokerType& out, const Reading& reading) {
    const auto* value = node.as_string();
    if (!value) return invalid_type(node, reading, "enum BrokerType");
    for (const BrokerType variant : kVariants) {
      if (value->get() == to_string(variant)) {
        out = variant;
        return std::nullopt;
      }
    }
    const std::string found =
        reading.hides(node) ? std::string() : fmt::format(" `{}`", shortened(value->get(), kQuotedValueChars));
    return Problem{fmt::format("unknown variant{}, expected `{}` or `{}`", found,
                               to_string(kVariants[0]), to_string(kVariants[1])),
                   node.source().begin, &node};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static ReadResult read(const toml::node& node, std::optional<T>& out, const Reading& reading) {
    T value{};
    if (auto problem = Codec<T>::read(node, value, reading)) return problem;
    out = std::move(value);
    return std::nullopt;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static ReadResult read(const toml::node& node, std::vector<T>& out, const Reading& reading) {
    const auto* array = node.as_array();
    if (!array) return invalid_type(node, reading, "a sequence");
    std::vector<T> values;
    values.reserve(array->size());
    for (const toml::node& element : *array) {
      T value{};
      if (auto problem = Codec<T>::read(element, value, reading)) return problem;
      values.push_back(std::move(value));
    }
    out = std::move(values);
    return std::nullopt;
  }
};

// ---------------------------------------------------------------------------
// Writing

// A value's TOML text, or why TOML cannot hold it.
using ValueText = std::expected<std::string, std::string>;

ValueText quote(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(std::string("text is not valid UTF-8"));
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

ValueText value_text(const std::string& value) { return quote(value); }
ValueText value_text(bool value) { return std::string(value ? "true" : "false"); }
ValueText value_text(std::int32_t value) { return std::to_string(value); }
ValueText value_text(std::uint64_t value) {
  if (!std::in_range<std::int64_t>(value)) {
    return std::unexpected(fmt::format("integer {} is beyond the TOML integer range", value));
  }
  return std::to_string(value);
}
ValueText value_text(double value) {
  if (std::isnan(value)) return std::string("nan");
  return format_double(value);  // whole values keep ".0"; infinities print as inf and -inf
}
ValueText value_text(BrokerType value) { return quote(to_string(value)); }

// ---------------------------------------------------------------------------
// Records

enum class Presence { Optional, Required };
// A key that reading takes but writing leaves out.
enum class Writing { Written, NeverWritten };
// A value that an error text must not show.
enum class Visibility { Shown, Concealed };

// What a record's writer produces: the table's own key lines, and the
// sub-tables and arrays of tables that follow them.
struct TableText {
  std::string keys;
  std::string sections;
};
using WriteResult = std::optional<std::string>;  // why writing failed

template <class R>
struct TomlField {
  std::string_view key;
  Presence presence;
  Writing writing;
  Visibility visibility;
  ReadResult (*read)(const toml::node&, R&, const Reading& reading);
  WriteResult (*write)(const R&, std::string_view key, std::string_view path, TableText& out);
};

template <class R>
struct Description;

template <class R>
struct RecordCodec;

template <class T>
concept IsRecord = requires { Description<T>::name; };

// Writes one member: plain values as key lines, records and lists of records
// as sections; an absent optional value writes nothing.
template <class T>
WriteResult write_member(const T& value, std::string_view key, std::string_view path,
                         TableText& out);

template <class T>
WriteResult write_member(const std::optional<T>& value, std::string_view key,
                         std::string_view path, TableText& out) {
  if (!value) return std::nullopt;
  return write_member(*value, key, path, out);
}

template <class T>
WriteResult write_member(const T& value, std::string_view key, std::string_view path,
                         TableText& out) {
  if constexpr (IsRecord<T>) {
    auto body = RecordCodec<T>::write(value, path);
    if (!body) return body.error();
    out.sections += fmt::format("\n[{}]\n{}", path, *body);
  } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
    if (value.empty()) {
      out.keys += fmt::format("{} = []\n", key);
      return std::nullopt;
    }
    static_assert(IsRecord<typename T::value_type>, "only lists of records are written");
    for (const auto& element : value) {
      auto body = RecordCodec<typename T::value_type>::write(element, path);
      if (!body) return body.error();
      out.sections += fmt::format("\n[[{}]]\n{}", path, *body);
    }
  } else {
    auto text = value_text(value);
    if (!text) return fmt::format("`{}`: {}", key, text.error());
    out.keys += fmt::format("{} = {}\n", key, *text);
  }
  return std::nullopt;
}

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

template <auto Member>
constexpr TomlField<typename MemberOf<decltype(Member)>::Record> field(
    std::string_view key, Presence presence = Presence::Optional,
    Writing writing = Writing::Written, Visibility visibility = Visibility::Shown) {
  using R = typename MemberOf<decltype(Member)>::Record;
  using T = typename MemberOf<decltype(Member)>::Type;
  return {key, presence, writing, visibility,
          [](const toml::node& node, R& record, const Reading& reading) {
            return Codec<T>::read(node, record.*Member, reading);
          },
          [](const R& record, std::string_view key, std::string_view path, TableText& out) {
            return write_member(record.*Member, key, path, out);
          }};
}

struct Entry {
  toml::source_position where;
  std::string_view key;
  const toml::node* value;
};

// The entries of a table in the order the file holds them. toml++ keeps a
// table's keys sorted, but remembers where each key stood.
std::vector<Entry> in_file_order(const toml::table& table) {
  std::vector<Entry> entries;
  entries.reserve(table.size());
  for (const auto& [key, node] : table) entries.push_back({key.source().begin, key.str(), &node});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.where < b.where; });
  return entries;
}

template <class R>
struct RecordCodec {
  static constexpr const auto& fields = Description<R>::fields;

  // A table, or an array holding the values in declared order.
  static ReadResult read(const toml::node& node, R& out, const Reading& reading) {
    R record{};
    if (const auto* table = node.as_table()) {
      std::array<bool, fields.size()> seen{};
      for (const Entry& entry : in_file_order(*table)) {
        const auto* found = std::find_if(fields.begin(), fields.end(),
                                         [&](const TomlField<R>& f) { return f.key == entry.key; });
        if (found == fields.end()) continue;
        seen[static_cast<std::size_t>(found - fields.begin())] = true;
        if (auto problem = found->read(*entry.value, record, reading_of(*found, reading))) {
          return problem;
        }
      }
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].presence == Presence::Required) {
          return Problem{fmt::format("missing field `{}`", fields[i].key), table->source().begin};
        }
      }
    } else if (const auto* array = node.as_array()) {
      const bool holds_secret = std::any_of(fields.begin(), fields.end(), [](const TomlField<R>& f) {
        return f.visibility == Visibility::Concealed;
      });
      const Reading elements = holds_secret ? reading.texts_concealed() : reading;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < array->size()) {
          if (auto problem = fields[i].read(*array->get(i), record, reading_of(fields[i], elements))) {
            return problem;
          }
        } else if (fields[i].presence == Presence::Required) {
          return Problem{fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                     Description<R>::name, fields.size()),
                         array->source().begin};
        }
      }
    } else {
      return invalid_type(node, reading, fmt::format("struct {}", Description<R>::name));
    }
    out = std::move(record);
    return std::nullopt;
  }

  // The body of the record's table; `path` is its dotted name ("" at the root).
  static std::expected<std::string, std::string> write(const R& record, std::string_view path) {
    TableText text;
    for (const TomlField<R>& f : fields) {
      if (f.writing == Writing::NeverWritten) continue;
      const std::string sub_path =
          path.empty() ? std::string(f.key) : fmt::format("{}.{}", path, f.key);
      if (auto error = f.write(record, f.key, sub_path, text)) return std::unexpected(*error);
    }
    return text.keys + text.sections;
  }

  static Reading reading_of(const TomlField<R>& f, const Reading& reading) {
    return f.visibility == Visibility::Concealed ? reading.concealed() : reading;
  }
};

template <class R>
  requires IsRecord<R>
struct Codec<R> : RecordCodec<R> {};

// The schema, one table per record, keys in declared order.

template <>
struct Description<BrokerConfig> {
  static constexpr std::string_view name = "BrokerConfig";
  static constexpr std::array fields = {
      field<&BrokerConfig::broker_type>("broker_type"),
      field<&BrokerConfig::base_url>("base_url", Presence::Required),
      field<&BrokerConfig::gateway_address>("gateway_address"),
      field<&BrokerConfig::client_id>("client_id"),
      field<&BrokerConfig::username>("username", Presence::Optional, Writing::NeverWritten),
      field<&BrokerConfig::password>("password", Presence::Optional, Writing::NeverWritten,
                                     Visibility::Concealed),
  };
};

template <>
struct Description<AccountConfig> {
  static constexpr std::string_view name = "AccountConfig";
  static constexpr std::array fields = {
      field<&AccountConfig::id>("id"),
      field<&AccountConfig::allow_live>("allow_live"),
  };
};

template <>
struct Description<TuiConfig> {
  static constexpr std::string_view name = "TuiConfig";
  static constexpr std::array fields = {
      field<&TuiConfig::refresh_ms>("refresh_ms"),
      field<&TuiConfig::debug_log>("debug_log"),
  };
};

template <>
struct Description<HotkeyBinding> {
  static constexpr std::string_view name = "HotkeyBinding";
  static constexpr std::array fields = {
      field<&HotkeyBinding::key>("key", Presence::Required),
      field<&HotkeyBinding::action>("action", Presence::Required),
      field<&HotkeyBinding::quantity>("quantity"),
      field<&HotkeyBinding::price_offset>("price_offset"),
  };
};

template <>
struct Description<Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array fields = {
      field<&Config::broker>("broker", Presence::Required),
      field<&Config::account>("account"),
      field<&Config::tui>("tui"),
      field<&Config::hotkeys>("hotkeys"),
      field<&Config::theme>("theme"),
  };
};

// ---------------------------------------------------------------------------
// Error texts

TextPlace place_of(const toml::source_position& where) {
  return {std::max<std::size_t>(where.line, 1), std::max<std::size_t>(where.column, 1)};
}

// The lines on which a well-formed document holds the password, in the table
// form or as the sixth element of the positional form.
struct LineRange {
  std::size_t first = 0;
  std::size_t last = 0;
};
std::optional<LineRange> password_lines(const toml::table& root) {
  const toml::node* password = nullptr;
  if (const auto* broker = root.get_as<toml::table>("broker")) {
    password = broker->get("password");
  } else if (const auto* positional = root.get_as<toml::array>("broker")) {
    password = positional->get(5);
  }
  if (!password) return std::nullopt;
  const auto& region = password->source();
  return LineRange{region.begin.line, std::max(region.begin.line, region.end.line)};
}

// Whether a text value on line `line` is neither one that reading took as a
// shown value nor the value at fault: a text under a misspelt or undeclared
// key, or one that reading had not reached, may be a password put in the
// wrong place.
bool holds_unread_text(const toml::node& node, std::size_t line,
                       const std::vector<const toml::node*>& shown, const toml::node* at_fault) {
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      if (holds_unread_text(value, line, shown, at_fault)) return true;
    }
    return false;
  }
  if (const auto* array = node.as_array()) {
    for (const toml::node& element : *array) {
      if (holds_unread_text(element, line, shown, at_fault)) return true;
    }
    return false;
  }
  if (!node.is_string() || &node == at_fault) return false;
  const auto& region = node.source();
  if (line < region.begin.line || line > std::max(region.begin.line, region.end.line)) return false;
  return std::find(shown.begin(), shown.end(), &node) == shown.end();
}

// The records whose every key holds a plain value that an excerpt may show,
// under their table names; at the root only the theme is such a value.
template <class R>
bool shows(std::string_view key) {
  if (key.empty()) return true;
  return std::any_of(Description<R>::fields.begin(), Description<R>::fields.end(),
                     [&](const TomlField<R>& f) { return f.key == key && f.visibility == Visibility::Shown; });
}

bool shown_value(std::string_view table, std::string_view key) {
  if (table == "account") return shows<AccountConfig>(key);
  if (table == "tui") return shows<TuiConfig>(key);
  if (table == "hotkeys") return shows<HotkeyBinding>(key);
  return table.empty() && key == "theme";
}

// A document that was read knows where its password stands. A line that
// names a password, or that holds a text the reading did not take, is not
// shown either.
Excerpt excerpt_for(std::string_view document, const toml::table& root, const Problem& problem,
                    const std::vector<const toml::node*>& shown) {
  const TextPlace where = place_of(problem.where);
  if (const auto secret = password_lines(root);
      secret && secret->first <= where.line && where.line <= secret->last) {
    return Excerpt::HoldsPassword;
  }
  const std::string_view line = line_text(document, where.line);
  if (mentions_password(line)) return Excerpt::HoldsPassword;
  if (holds_unread_text(root, where.line, shown, problem.node)) return Excerpt::MayHoldPassword;
  // A comment may hold a value put out of use.
  if (const auto hash = line.find('#');
      hash != std::string_view::npos && line.find_first_of("\"'", hash) != std::string_view::npos) {
    return Excerpt::MayHoldPassword;
  }
  return Excerpt::Shown;
}

}  // namespace

std::expected<Config, std::string> read_config_toml(std::string_view document) {
  toml::table root;
  try {
    root = toml::parse(document);
  } catch (const toml::parse_error& error) {
    // Where the document broke, it cannot be told for sure where the password
    // stands: a line that may hold it is not shown, and neither is the text
    // the reader quotes from it.
    const TextPlace where = place_of(error.source().begin);
    if (syntax_error_line_may_hold_password(document, where, shown_value)) {
      return std::unexpected(frame_error(document, where, without_document_text(error.description()),
                                         Excerpt::MayHoldPassword));
    }
    return std::unexpected(frame_error(document, where,
                                       shortened(error.description(), kDescriptionChars),
                                       Excerpt::Shown));
  }
  Config config;
  std::vector<const toml::node*> shown;
  if (auto problem = Codec<Config>::read(root, config, Reading{false, &shown})) {
    return std::unexpected(frame_error(document, place_of(problem->where), problem->message,
                                       excerpt_for(document, root, *problem, shown)));
  }
  return config;
}

std::expected<std::string, std::string> write_config_toml(const Config& config) {
  auto text = RecordCodec<Config>::write(config, "");
  if (!text) return text;
  // A root without plain keys starts straight with its first table.
  if (text->starts_with('\n')) text->erase(0, 1);
  return text;
}

}  // namespace vexmoril
