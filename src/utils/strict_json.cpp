/*
 * Parses JSON text into an ordered Value and decodes records from it, with serde-style error
 * texts. parse_strict_json hands nlohmann's SAX parser a pair of CountingIterators that share one
 * byte counter with a StrictBuilder, so the builder's callbacks can report positions. The builder
 * limits nesting and keeps a repeated key as a binary marker carrying its refusal. decode_record
 * then walks an object's members against its FieldSpecs and turns a marker into an error only when
 * the key names a field. The typed readers and read_into overloads give each field its value or an
 * "invalid type" / "invalid value" error.
 */
#include "utils/strict_json.hpp"

#include <deque>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

namespace mp::json {
namespace {

// JSON text can hold no binary value: one in a parsed object marks a repeated key, its bytes
// the refusal a record gives when the key is one of its fields.
constexpr std::uint8_t kRepeatedKeySubtype = 0x4b;

// Returns none for every ordinary member, so decode_record falls back to a position-less
// "duplicate field" text when a repeat carries no marker.
std::optional<std::string> repeated_key_refusal(const Value& member) {
  if (!member.is_binary()) return std::nullopt;
  const auto& bytes = member.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kRepeatedKeySubtype) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

// Counts the bytes the lexer has taken, so that errors found in the SAX callbacks (a duplicate
// key, too deep a nesting) can say where they are.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // `consumed` points at one counter for all copies, since the parser copies iterators; every copy
  // advances the same count.
  const char* at = nullptr;
  std::size_t* consumed = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    ++*consumed;
    return *this;
  }
  // Goes through the prefix form, so each byte is counted once.
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  // Compares only `at`, so the end iterator's counter never matters.
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

std::string at_position(std::string_view text, std::size_t position) {
  const auto prefix = text.substr(0, std::min(position, text.size()));
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, prefix.size() - line_start);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Builds an ordered DOM while refusing what nlohmann's own builder lets through.
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  // `consumed` refers to parse_strict_json's counter, so the builder must not outlive it; reading
  // it in a callback gives the bytes taken so far.
  StrictBuilder(std::string_view text, const std::size_t& consumed, std::size_t max_depth)
      : text_(text), consumed_(consumed), max_depth_(max_depth) {}

  // Scalars go through add, which never refuses.
  bool null() { return add(Value(nullptr)); }
  bool boolean(bool v) { return add(Value(v)); }
  bool number_integer(number_integer_t v) { return add(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Value(v)); }
  bool string(string_t& v) { return add(Value(std::move(v))); }
  bool binary(binary_t& v) { return add(Value::binary(std::move(v))); }

  // The size hint is ignored; open alone decides refusal, by depth.
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // A repeated key is refused only by a record that has a field of that name (decode_record);
  // any other reader skips it. Its value is parsed (and checked) but set aside: the object keeps
  // the first value and, in the repeat's place, a marker carrying the refusal with its position.
  bool key(string_t& k) {
    // keys_.back() is the innermost open object's key set, since key is only called inside an
    // object. A repeat is only noted and parsing goes on, so its value is still checked.
    if (!keys_.back().insert(k).second) {
      repeat_ = fmt::format("duplicate field `{}`", k) + at_position(text_, consumed_);
    }
    pending_key_ = std::move(k);
    return true;
  }

  // Uses the parser's own position, not the byte counter; returning false stops the parse.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    error_ = Error(describe_syntax_error(ex.what()) + at_position(text_, position));
    return false;
  }

  // A stored error wins over everything; a parse that failed without one reads as "expected
  // value".
  Result<Value> finish(bool parsed) {
    if (error_) return std::unexpected(*error_);
    if (!parsed) return fail("expected value" + at_position(text_, consumed_));
    return std::move(root_);
  }

 private:
  // The position is the byte count at the time of refusal.
  bool refuse(std::string message) {
    error_ = Error(std::move(message) + at_position(text_, consumed_));
    return false;
  }

  // Places a finished value into its parent; returns where it now lives.
  Value* place(Value&& v) {
    // With no open container the value is the root; root_done_ makes any later syntax error read
    // as trailing characters.
    if (stack_.empty()) {
      root_ = std::move(v);
      root_done_ = true;
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    // Append without ordered_map's linear lookup: a key is either new or marked as a repeat.
    auto& members = static_cast<Value::object_t::Container&>(parent.get_ref<Value::object_t&>());
    // The marker is a second entry under the same key, after the first value. The repeat's own
    // value goes to set_aside_ and is returned, so a container's nested values land in it rather
    // than in the object.
    if (repeat_) {
      const std::string& text = *repeat_;
      members.emplace_back(std::move(pending_key_),
                           Value::binary(Value::binary_t::container_type(text.begin(), text.end()),
                                         kRepeatedKeySubtype));
      // Reset before any nested key arrives, so keys inside the repeat's value are placed
      // normally.
      repeat_.reset();
      set_aside_.push_back(std::move(v));
      return &set_aside_.back();
    }
    members.emplace_back(std::move(pending_key_), std::move(v));
    return &members.back().second;
  }

  bool add(Value&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Value&& container) {
    if (stack_.size() + 1 > max_depth_) return refuse("recursion limit exceeded");
    const bool is_object = container.is_object();
    // Pointers on stack_ stay valid: only the innermost container receives elements, so an open
    // container is always the last of its parent's items until it closes.
    stack_.push_back(place(std::move(container)));
    root_done_ = false;
    // Only objects get a key set, so keys_ and the open objects pop in step.
    if (is_object) keys_.emplace_back();
    return true;
  }

  bool close() {
    if (stack_.back()->is_object()) keys_.pop_back();
    stack_.pop_back();
    // The root is done only once the outermost container closes.
    root_done_ = stack_.empty();
    return true;
  }

  // nlohmann's parse messages, retold in the serde-style forms the daemon reports.
  std::string describe_syntax_error(std::string_view what) const {
    // Any error after a complete root is trailing text, whatever the parser's message says.
    if (root_done_) return "trailing characters";
    if (contains(what, "missing closing quote")) return "EOF while parsing a string";
    // Checked before the generic object and array cases below, which match the same "while
    // parsing" words.
    if (contains(what, "unexpected end of input")) {
      if (contains(what, "while parsing object")) return "EOF while parsing an object";
      if (contains(what, "while parsing array")) return "EOF while parsing a list";
      return "EOF while parsing a value";
    }
    if (contains(what, "control character")) {
      return "control character (\\u0000-\\u001F) found while parsing a string";
    }
    if (contains(what, "forbidden character after backslash")) return "invalid escape";
    if (contains(what, "must be followed by 4 hex digits")) return "invalid escape";
    if (contains(what, "surrogate")) return "lone surrogate in hex escape";
    if (contains(what, "ill-formed UTF-8")) return "invalid unicode code point";
    if (contains(what, "invalid number")) return "invalid number";
    // Key and separator messages must be tested before the plain "while parsing object".
    if (contains(what, "while parsing object key")) return "key must be a string";
    if (contains(what, "while parsing object separator")) return "expected `:`";
    if (contains(what, "while parsing object")) return "expected `,` or `}`";
    if (contains(what, "while parsing array")) return "expected `,` or `]`";
    return "expected value";
  }

  std::string_view text_;
  const std::size_t& consumed_;
  std::size_t max_depth_;
  Value root_;
  bool root_done_ = false;
  std::vector<Value*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string pending_key_;
  std::optional<std::string> repeat_;
  // Values of repeated keys, kept only while their nested values are still being parsed into
  // them (a deque: earlier elements never move).
  std::deque<Value> set_aside_;
  std::optional<Error> error_;
};

// Escapes only quotes and backslashes; control bytes pass through as they are. For example, a"b
// becomes "a\"b".
std::string escape_for_message(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// fmt prints 2.0 as "2", so ".0" is added to keep it a float; exponents ("1e+20") and nan/inf (the
// 'n') are left as they are.
std::string float_text(double v) {
  auto text = fmt::format("{}", v);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

Result<Value> parse_strict_json(std::string_view text, std::size_t max_depth) {
  std::size_t consumed = 0;
  StrictBuilder builder(text, consumed, max_depth);
  CountingIterator first{text.data(), &consumed};
  // `last` is never advanced; it only marks where the text ends.
  CountingIterator last{text.data() + text.size(), &consumed};
  bool parsed = false;
  try {
    // False when a callback returned false or the syntax failed; the builder holds the reason.
    parsed = Value::sax_parse(first, last, &builder);
  } catch (const std::exception& ex) {
    // The SAX path reports through parse_error; anything thrown is an internal surprise
    // (allocation), which must still come back as a value.
    return fail(ex.what());
  }
  return builder.finish(parsed);
}

std::string dump_compact(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_pretty(const Value& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Signed and unsigned integers read alike as "integer"; the default covers binary and discarded
// values.
std::string describe_unexpected(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "unit value";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Value::value_t::string:
      return "string " + escape_for_message(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "byte array";
  }
}

Error invalid_type(const Value& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected));
}

Error integer_out_of_range(const Value& value, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expected));
}

std::string fmt_array_expectation(std::size_t n) {
  return fmt::format("an array of length {}", n);
}

Error invalid_array_length(std::size_t got, std::size_t wanted) {
  return Error(fmt::format("invalid length {}, expected {}", got, fmt_array_expectation(wanted)));
}

Result<std::uint64_t> read_u64(const Value& value) {
  return read_integer<std::uint64_t>(value);
}
Result<std::int64_t> read_i64(const Value& value) {
  return read_integer<std::int64_t>(value);
}

Result<bool> read_bool(const Value& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::string> read_string(const Value& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

namespace {
// `out` is left unchanged when the value is refused.
template <typename T>
Result<void> read_integer_into(const Value& value, T& out) {
  auto v = read_integer<T>(value);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}
}  // namespace

Result<void> read_into(const Value& value, std::uint8_t& out) {
  return read_integer_into(value, out);
}
Result<void> read_into(const Value& value, std::uint16_t& out) {
  return read_integer_into(value, out);
}
Result<void> read_into(const Value& value, std::uint32_t& out) {
  return read_integer_into(value, out);
}
Result<void> read_into(const Value& value, std::uint64_t& out) {
  return read_integer_into(value, out);
}
Result<void> read_into(const Value& value, std::int32_t& out) {
  return read_integer_into(value, out);
}
Result<void> read_into(const Value& value, std::int64_t& out) {
  return read_integer_into(value, out);
}

Result<void> read_into(const Value& value, bool& out) {
  auto v = read_bool(value);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

Result<void> read_into(const Value& value, std::string& out) {
  auto v = read_string(value);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

// Copies the value as it is and never fails.
Result<void> read_into(const Value& value, Value& out) {
  out = value;
  return {};
}

Result<void> decode_record(const Value& value, std::string_view expectation,
                           std::initializer_list<FieldSpec> fields) {
  if (value.is_array()) {
    // For example, 2 elements against 4 fields give "invalid length 2, expected struct Foo with 4
    // elements".
    if (value.size() != fields.size()) {
      return fail(fmt::format("invalid length {}, expected {} with {} element{}", value.size(),
                              expectation, fields.size(), fields.size() == 1 ? "" : "s"));
    }
    std::size_t i = 0;
    for (const auto& f : fields) {
      if (auto done = f.read(value[i++]); !done) return done;
    }
    return {};
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, expectation));

  // `seen` is indexed by a field's position in `fields`.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, member] : value.items()) {
    // A linear search by name; the first field with an equal name is taken.
    std::size_t i = 0;
    for (const auto& f : fields) {
      if (f.name == key) break;
      ++i;
    }
    // Markers under unknown keys are skipped too, so repeats there pass.
    if (i == fields.size()) continue;  // not a field of this record: skipped
    // Only a second appearance can be a marker, and that marker's text includes the position of
    // the repeat.
    if (seen[i]) {
      if (auto refusal = repeated_key_refusal(member)) return fail(std::move(*refusal));
      return fail(fmt::format("duplicate field `{}`", key));
    }
    seen[i] = true;
    // Fields are read in document order, so the first bad value in the text is the one reported.
    if (auto done = (fields.begin() + i)->read(member); !done) return done;
  }
  std::size_t i = 0;
  for (const auto& f : fields) {
    // The first missing required field in declaration order is reported.
    if (!seen[i++] && f.required) return fail(fmt::format("missing field `{}`", f.name));
  }
  return {};
}

}  // namespace mp::json
