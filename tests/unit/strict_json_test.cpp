/*
 * Checks the strict JSON layer in three stages: parse_strict_json turns text into a Value or into
 * an error that gives line and column, dump_compact and dump_pretty write a Value back as text,
 * and the read helpers and decode_record turn a Value into typed data. Each table row sends one
 * input through one stage and compares the exact message. Two test records, with Owner nested
 * inside Request, show how decode_record treats the object and array forms, optional fields,
 * unknown keys and repeated fields.
 */
#include "utils/strict_json.hpp"

#include <gtest/gtest.h>

namespace mp::json {
namespace {

// Row by row, either the parse succeeds or its error message matches exactly, including the line
// and column where parsing stopped.
TEST(StrictJsonParse, RefusesWhatTheDomWouldLetThrough) {
  struct Row {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  // Worked limits: 129 opening brackets fail at column 129, the bracket that goes one level too
  // deep, while 128 pass, so nesting may go 128 levels deep. "01" reads the value 0 and then fails
  // on the 1 at column 2. Repeated keys pass the parser and are judged later by decode_record.
  const Row rows[] = {
      {"plain object", R"({"a":1,"b":[true,null]})", nullptr},
      {"white space around", " \n\t{} \r\n", nullptr},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", nullptr},
      // Whether a repeated key is refused depends on the record that reads the object.
      {"repeated key left to the record", R"({"a":1,"a":2})", nullptr},
      {"repeated key holding a nested value", R"({"a":1,"a":{"b":[1],"b":{}}})", nullptr},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"cut object", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"cut list", "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"cut string", R"({"a":"xy)", "EOF while parsing a string at line 1 column 8"},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
      {"second value", "1 2", "trailing characters at line 1 column 3"},
      {"bare word", "nope", "expected value at line 1 column 2"},
      {"leading zero", "01", "trailing characters at line 1 column 2"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"unquoted key", "{a:1}", "key must be a string at line 1 column 2"},
      {"missing comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"raw control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"bad escape", R"("\q")", "invalid escape at line 1 column 3"},
      {"too deep", std::string(129, '[') + std::string(129, ']'),
       "recursion limit exceeded at line 1 column 129"},
      {"deep but within the limit", std::string(128, '[') + std::string(128, ']'), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_strict_json(row.text);
    if (row.error == nullptr) {
      // The streamed message is evaluated only when the check fails, so error() is read only when
      // there is no value.
      EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
    } else {
      // ASSERT leaves the test on an unexpected success, so error() below is never read from a
      // held value.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), row.error);
    }
  }
}

TEST(StrictJsonParse, KeepsKeyOrderAndNumberKinds) {
  auto parsed = parse_strict_json(R"({"z":18446744073709551615,"a":-5,"m":1.5})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(dump_compact(*parsed), R"({"z":18446744073709551615,"a":-5,"m":1.5})");
  EXPECT_TRUE((*parsed)["z"].is_number_unsigned());
  EXPECT_TRUE((*parsed)["a"].is_number_integer());
}

TEST(StrictJsonDump, ReplacesInvalidUtf8AndPrettyPrintsTwoSpaces) {
  Value v = Value::object();
  // The literal is split so that the escape \xff does not absorb the following b as another hex
  // digit.
  v["name"] = std::string(
      "a\xff"
      "b");
  v["list"] = Value::array({1, 2});
  v["empty"] = Value::array();
  // The lone 0xff byte comes out as the UTF-8 replacement character EF BF BD in both dumps.
  EXPECT_EQ(dump_compact(v),
            "{\"name\":\"a\xef\xbf\xbd"
            "b\",\"list\":[1,2],\"empty\":[]}");
  // The pretty form indents by two spaces at each level and prints an empty array as [] on the
  // same line.
  EXPECT_EQ(dump_pretty(v),
            "{\n  \"name\": \"a\xef\xbf\xbd"
            "b\",\n  \"list\": [\n    1,\n    2\n  ],\n"
            "  \"empty\": []\n}");
}

// Each value is read as u8, as u64 and as i64; a null entry in a row means that read must succeed.
TEST(StrictJsonRead, IntegerRangesAndTypes) {
  struct Row {
    const char* name;
    const char* text;
    const char* u8_error;
    const char* u64_error;
    const char* i64_error;
  };
  // 256 is one past the u8 maximum of 255. 18446744073709551616 is one past the u64 maximum, so
  // the parser keeps it as a float and every integer read refuses it as the wrong type.
  const Row rows[] = {
      {"zero", "0", nullptr, nullptr, nullptr},
      {"byte max", "255", nullptr, nullptr, nullptr},
      {"above a byte", "256", "invalid value: integer `256`, expected u8", nullptr, nullptr},
      {"u64 max", "18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected u8", nullptr,
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"negative", "-1", "invalid value: integer `-1`, expected u8",
       "invalid value: integer `-1`, expected u64", nullptr},
      {"fraction", "1.5", "invalid type: floating point `1.5`, expected u8",
       "invalid type: floating point `1.5`, expected u64",
       "invalid type: floating point `1.5`, expected i64"},
      {"past u64 becomes a float", "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u8",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64",
       "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
      {"string", R"("7")", "invalid type: string \"7\", expected u8",
       "invalid type: string \"7\", expected u64", "invalid type: string \"7\", expected i64"},
      {"bool", "true", "invalid type: boolean `true`, expected u8",
       "invalid type: boolean `true`, expected u64", "invalid type: boolean `true`, expected i64"},
      {"null", "null", "invalid type: unit value, expected u8",
       "invalid type: unit value, expected u64", "invalid type: unit value, expected i64"},
  };
  // Shared by the three reads, since each result has the same has_value and error interface.
  auto check = [](const auto& result, const char* error) {
    if (error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), error);
    }
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = parse_strict_json(row.text);
    // Every text in the table is valid JSON, so only the reads can fail.
    ASSERT_TRUE(v.has_value());
    check(read_integer<std::uint8_t>(*v), row.u8_error);
    check(read_u64(*v), row.u64_error);
    check(read_i64(*v), row.i64_error);
  }
}

struct Owner {
  std::string product;
  std::uint32_t instance = 0;
};

// The error is passed on unchanged; on success o holds every field that decode_record filled.
Result<Owner> decode_owner(const Value& v) {
  Owner o;
  // The name "struct Owner" appears in messages such as the length error for an array form with
  // three elements.
  auto done = decode_record(v, "struct Owner",
                            {field("product", o.product), field("instance", o.instance)});
  if (!done) return std::unexpected(done.error());
  return o;
}

struct Request {
  std::uint64_t revision = 0;
  std::uint64_t minute_bytes = 0;
  std::optional<std::array<std::uint8_t, 4>> ipv4;
  Owner owner;
  std::vector<std::uint64_t> samples;
};

// The order of the field list decides what the array form means: element 0 is revision, 1 is
// minute_bytes, 2 is ipv4, 3 is owner and 4 is samples.
Result<Request> decode_request(const Value& v) {
  Request r;
  auto done = decode_record(
      v, "struct Request",
      {field("revision", r.revision), optional_field("minute_bytes", r.minute_bytes),
       field("ipv4", r.ipv4), field("owner", r.owner, decode_owner), field("samples", r.samples)});
  if (!done) return std::unexpected(done.error());
  return r;
}

TEST(StrictJsonRecord, ObjectAndArrayForms) {
  struct Row {
    const char* name;
    const char* text;
    const char* error;
    std::uint64_t minute_bytes;
    bool has_ipv4;
  };
  const Row rows[] = {
      {"all fields",
       R"({"revision":1,"minute_bytes":9,"ipv4":[192,168,1,20],"owner":{"product":"p","instance":2},"samples":[1,2]})",
       nullptr, 9, true},
      {"optional fields absent, unknown keys skipped",
       R"({"extra":{"deep":[1]},"revision":1,"owner":{"product":"p","instance":2,"x":0},"samples":[]})",
       nullptr, 0, false},
      {"null optional", R"({"revision":1,"ipv4":null,"owner":["p",2],"samples":[]})", nullptr, 0,
       false},
      {"array form", R"([1,5,null,["p",2],[3]])", nullptr, 5, false},
      {"missing field names the first in declaration order", R"({"minute_bytes":1})",
       "missing field `revision`", 0, false},
      {"missing nested field", R"({"revision":1,"owner":{"product":"p"},"samples":[]})",
       "missing field `instance`", 0, false},
      {"array form too short", R"([1,5,null])",
       "invalid length 3, expected struct Request with 5 elements", 0, false},
      {"nested array form too long", R"({"revision":1,"owner":["p",2,3],"samples":[]})",
       "invalid length 3, expected struct Owner with 2 elements", 0, false},
      {"not a record", R"("text")", "invalid type: string \"text\", expected struct Request", 0,
       false},
      {"wrong element type", R"({"revision":1,"owner":["p",2],"samples":[1,-2]})",
       "invalid value: integer `-2`, expected u64", 0, false},
      {"address of three bytes", R"({"revision":1,"ipv4":[1,2,3],"owner":["p",2],"samples":[]})",
       "invalid length 3, expected an array of length 4", 0, false},
      {"address byte too large",
       R"({"revision":1,"ipv4":[1,2,3,256],"owner":["p",2],"samples":[]})",
       "invalid value: integer `256`, expected u8", 0, false},
      {"first bad value in document order wins", R"({"samples":"x","revision":"y"})",
       "invalid type: string \"x\", expected a sequence", 0, false},
      {"a field given twice is refused where the repeat stands",
       R"({"revision":1,"owner":["p",2],"samples":[],"revision":2})",
       "duplicate field `revision` at line 1 column 53", 0, false},
      {"a field given twice in a nested record",
       "{\"revision\":1,\"owner\":{\"product\":\"p\",\"instance\":2,\n\"product\":\"q\"},"
       "\"samples\":[]}",
       "duplicate field `product` at line 2 column 9", 0, false},
      {"a repeated key that is no field is skipped, whatever its values",
       R"({"zz":1,"zz":{"a":1,"a":2},"revision":1,"zz":[3],"owner":["p",2],"samples":[]})", nullptr,
       0, false},
      {"a field after a repeated unknown key still counts once",
       R"({"zz":1,"zz":2,"revision":1,"owner":{"x":0,"x":1,"product":"p","instance":2},"samples":[]})",
       nullptr, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = parse_strict_json(row.text);
    // Every row is valid JSON, so failures come from decoding alone.
    ASSERT_TRUE(v.has_value()) << v.error().message();
    auto r = decode_request(*v);
    if (row.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->minute_bytes, row.minute_bytes);
      EXPECT_EQ(r->ipv4.has_value(), row.has_ipv4);
      // Every success row carries owner p with instance 2, in either form.
      EXPECT_EQ(r->owner.product, "p");
      EXPECT_EQ(r->owner.instance, 2u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), row.error);
    }
  }
}

TEST(StrictJsonRecord, DuplicateInABuiltValueIsRefused) {
  // Values built in code bypass the parser; the record reader still refuses a repeated field.
  Value v = Value::object();
  // The cast exposes the object's member list as a container, so emplace_back can add a second
  // product entry to the built value.
  auto& members = static_cast<Value::object_t::Container&>(v.get_ref<Value::object_t&>());
  members.emplace_back("product", "a");
  members.emplace_back("product", "b");
  members.emplace_back("instance", 1);
  auto o = decode_owner(v);
  ASSERT_FALSE(o.has_value());
  // Unlike a parsed duplicate, the message has no line or column.
  EXPECT_EQ(o.error().message(), "duplicate field `product`");
}

}  // namespace
}  // namespace mp::json
