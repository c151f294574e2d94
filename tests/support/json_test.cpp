/*
 * Tests arv::json's strict parser, value descriptions, typed readers and field helpers by pinning
 * their exact failure texts. A wrong kind reads "invalid type: X, expected Y" and an out-of-range
 * integer "invalid value: X, expected Y", where X is always the wording describe gives. Duplicate
 * keys are refused by default; with RepeatedKeys::mark they parse, and only the field reads that
 * reach them fail. Input is echoed in errors only as a short prefix. Changing any message wording
 * in the helpers means changing the expectations here.
 */
#include "support/json.h"

#include <gtest/gtest.h>

namespace arv::json {
namespace {

// Records a non-fatal failure carrying the parser's text and returns a null json, so the rest of
// the test still runs.
json parse(std::string_view text) {
  auto v = parse_strict(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error());
  return v ? *v : json();
}

TEST(JsonParseStrict, ReadsNestedDocuments) {
  // 18446744073709551615 is the largest uint64 value; reading it back exactly shows it is kept as
  // an integer rather than a double.
  auto v = parse(R"({"a":[1,-2,2.5,"x",{"b":null}],"c":{"d":true},"e":18446744073709551615})");
  EXPECT_EQ(v["a"][0], 1);
  EXPECT_EQ(v["a"][1], -2);
  EXPECT_EQ(v["a"][2], 2.5);
  EXPECT_EQ(v["a"][3], "x");
  EXPECT_TRUE(v["a"][4]["b"].is_null());
  EXPECT_EQ(v["c"]["d"], true);
  EXPECT_EQ(v["e"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(parse("[]"), json::array());
  EXPECT_EQ(parse("{}"), json::object());
  // Whitespace around a lone scalar document is accepted.
  EXPECT_EQ(parse(" \"s\" "), "s");
  // Arrays of containers keep every element in place while siblings are appended.
  auto arrays = parse(R"([[1,[2,3]],{"k":[4]},[[],[5]]])");
  // An identical dump means no nested element was lost or moved while later siblings were added.
  EXPECT_EQ(arrays.dump(), R"([[1,[2,3]],{"k":[4]},[[],[5]]])");
}

TEST(JsonParseStrict, RefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"b":1,"c":2,"b":3}})", "duplicate field `b`"},
      {R"([{"ok":1},{"k":[{"z":1,"z":1}]}])", "duplicate field `z`"},
      // Compared after unescaping.
      {R"({"a":1,"\u0061":2})", "duplicate field `a`"},
      {R"({"é":1,"\u00e9":2})", "duplicate field `é`"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])").has_value());
  // Each object is checked only against its own keys, so an inner "a" does not clash with the
  // outer one.
  EXPECT_TRUE(parse_strict(R"({"a":{"a":1}})").has_value());
}

TEST(JsonParseStrict, SyntaxErrorsGiveReadableText) {
  for (const char* text :
       {"", "{", "{\"a\":}", "[1,]", "{} x", "nul", "1e400", "\"\xff\"", "{'a':1}", "// c\n1"}) {
    auto v = parse_strict(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_FALSE(v.error().empty());
    // The library's own exception prefix must not reach the message.
    EXPECT_FALSE(v.error().starts_with("[json.exception")) << v.error();
  }
  // 128 nested levels is the limit: 128 brackets parse, 129 fail with the fixed text.
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_strict(deep_ok).has_value());
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(parse_strict(too_deep).error(),
            "recursion limit exceeded: more than 128 nested levels");
  auto v = parse_strict("{\"a\":}");
  // In {"a":} the closing brace is the sixth character, hence column 6.
  EXPECT_NE(v.error().find("line 1, column 6"), std::string::npos) << v.error();
}

// A failure text repeats at most a short prefix of the input it names, however large the input.
TEST(JsonFailureTexts, RepeatOnlyAShortPrefixOfTheInput) {
  // 10 << 20 gives 10,485,760 bytes.
  const std::string huge(10 << 20, 'x');
  // Long values are shown as 128 characters followed by these marker bytes.
  const std::string prefix = std::string(128, 'x') + "\xE2\x80\xA6";
  EXPECT_EQ(describe(json(huge)), "string \"" + prefix + "\"");
  EXPECT_EQ(read<std::int64_t>(json(huge)).error(),
            "invalid type: string \"" + prefix + "\", expected i64");
  EXPECT_EQ(parse_strict("{\"" + huge + "\":1,\"" + huge + "\":2}").error(),
            "duplicate field `" + prefix + "`");
  // An unterminated text: the parser names the token it stopped in.
  auto cut = parse_strict("[\"" + huge);
  ASSERT_FALSE(cut);
  // The parser's own message stays under 400 bytes even though the input is over 10 MiB.
  EXPECT_LT(cut.error().size(), 400u) << cut.error().substr(0, 400);
  // The token includes its opening quote, so the quote plus 127 x's fill the same 128-character
  // prefix before the marker.
  EXPECT_NE(cut.error().find("last read: '\"" + std::string(127, 'x') + "\xE2\x80\xA6'"),
            std::string::npos)
      << cut.error().substr(0, 400);
}

TEST(JsonDescribe, NamesValuesTheWayFailureTextsDo) {
  struct Case {
    const char* json_text;
    const char* description;
  };
  const Case cases[] = {
      {"2.5", "floating point `2.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e3", "floating point `1000.0`"},
      {"-0.5", "floating point `-0.5`"},
      {"0.001", "floating point `0.001`"},
      {"0.0", "floating point `0.0`"},
      {"1e300", "floating point `1e300`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"123456789012345678", "integer `123456789012345678`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"1e16", "floating point `1e16`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"null", "null"},
      {"[1]", "sequence"},
      {"{}", "map"},
      {R"("100")", R"(string "100")"},
      {R"("a\"b\\c\nd\u0001")", R"(string "a\"b\\c\nd\u{1}")"},
      {R"("été")", R"(string "été")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse(c.json_text)), c.description) << c.json_text;
  }
}

TEST(JsonReaders, IntegersMustBeExactAndInRange) {
  struct Case {
    const char* json_text;
    const char* i64;
    const char* i32;
    const char* u64;
  };
  // "" marks success.
  const Case cases[] = {
      {"0", "", "", ""},
      {"-5", "", "", "invalid value: integer `-5`, expected u64"},
      {"2147483647", "", "", ""},
      {"2147483648", "", "invalid value: integer `2147483648`, expected i32", ""},
      {"-2147483649", "", "invalid value: integer `-2147483649`, expected i32",
       "invalid value: integer `-2147483649`, expected u64"},
      {"9223372036854775807", "", "invalid value: integer `9223372036854775807`, expected i32", ""},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64",
       "invalid value: integer `9223372036854775808`, expected i32", ""},
      {"-9223372036854775808", "", "invalid value: integer `-9223372036854775808`, expected i32",
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {"2.5", "invalid type: floating point `2.5`, expected i64",
       "invalid type: floating point `2.5`, expected i32",
       "invalid type: floating point `2.5`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected i64",
       "invalid type: floating point `1.0`, expected i32",
       "invalid type: floating point `1.0`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected i64",
       "invalid type: floating point `1000.0`, expected i32",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"("100")", R"(invalid type: string "100", expected i64)",
       R"(invalid type: string "100", expected i32)",
       R"(invalid type: string "100", expected u64)"},
      {"null", "invalid type: null, expected i64", "invalid type: null, expected i32",
       "invalid type: null, expected u64"},
      {"true", "invalid type: boolean `true`, expected i64",
       "invalid type: boolean `true`, expected i32", "invalid type: boolean `true`, expected u64"},
      {"[]", "invalid type: sequence, expected i64", "invalid type: sequence, expected i32",
       "invalid type: sequence, expected u64"},
      {"{}", "invalid type: map, expected i64", "invalid type: map, expected i32",
       "invalid type: map, expected u64"},
  };
  // ASSERT_FALSE returns only from this lambda, so a failing case still lets the loop check the
  // others.
  auto check = [](const auto& result, const char* expected_error, const char* text) {
    if (*expected_error == '\0') {
      EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << text;
      EXPECT_EQ(result.error(), expected_error) << text;
    }
  };
  // Each text is read as i64, i32 and u64. Floating values are refused even when integral, as 1.0
  // and 1e3 show.
  for (const auto& c : cases) {
    auto v = parse(c.json_text);
    check(as_i64(v), c.i64, c.json_text);
    check(as_i32(v), c.i32, c.json_text);
    check(as_u64(v), c.u64, c.json_text);
  }
  // Each type's extreme values are accepted exactly.
  EXPECT_EQ(*as_i64(parse("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*as_u64(parse("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(*as_i32(parse("-2147483648")), INT32_MIN);
  // 4294967296 is 2^32, one past the largest u32.
  EXPECT_EQ(as_u32(parse("4294967296")).error(),
            "invalid value: integer `4294967296`, expected u32");
}

TEST(JsonReaders, StringsAndBooleans) {
  EXPECT_EQ(*as_string(parse(R"("x\u00e9")")), "x\xc3\xa9");
  EXPECT_EQ(as_string(parse("5")).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(as_string(parse("null")).error(), "invalid type: null, expected a string");
  EXPECT_EQ(*as_bool(parse("false")), false);
  // There is no coercion: neither the number 1 nor the string "true" counts as a boolean.
  EXPECT_EQ(as_bool(parse("1")).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(as_bool(parse(R"("true")")).error(),
            R"(invalid type: string "true", expected a boolean)");
}

TEST(JsonFields, RequiredOptionalAndNestedFields) {
  auto obj = parse(R"({"name":"n","count":3,"none":null,"bad":2.5,"list":["a","b"],
                       "nums":[0,18446744073709551615],"mixed":["a",1],"sub":{"x":1}})");
  EXPECT_EQ(*field<std::string>(obj, "name"), "n");
  EXPECT_EQ(field<std::string>(obj, "missing").error(), "missing field `missing`");
  // A null in a required field is a type error, not "missing".
  EXPECT_EQ(field<std::string>(obj, "none").error(), "invalid type: null, expected a string");
  EXPECT_EQ(field<std::int64_t>(obj, "bad").error(),
            "invalid type: floating point `2.5`, expected i64");

  // optional_field maps both null and absence to nullopt, but a present value of the wrong type
  // still fails.
  EXPECT_EQ(*optional_field<std::int64_t>(obj, "count"), 3);
  EXPECT_EQ(*optional_field<std::int64_t>(obj, "none"), std::nullopt);
  EXPECT_EQ(*optional_field<std::int64_t>(obj, "missing"), std::nullopt);
  EXPECT_EQ(optional_field<std::int64_t>(obj, "name").error(),
            R"(invalid type: string "n", expected i64)");
  // A required field that may be null: absence is still refused.
  EXPECT_EQ(*field<std::optional<std::string>>(obj, "none"), std::nullopt);
  EXPECT_EQ(field<std::optional<std::string>>(obj, "missing").error(), "missing field `missing`");

  // Sequences are read element by element; the first bad element's error is returned, as "mixed"
  // fails at 1.
  EXPECT_EQ(*field<std::vector<std::string>>(obj, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*field<std::vector<std::uint64_t>>(obj, "nums"),
            (std::vector<std::uint64_t>{0, UINT64_MAX}));
  EXPECT_EQ(field<std::vector<std::string>>(obj, "mixed").error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(field<std::vector<std::string>>(obj, "name").error(),
            R"(invalid type: string "n", expected a sequence)");

  struct Sub {
    std::int64_t x;
  };
  auto read_sub = [](const json& v) -> Result<Sub> {
    // The name passed to expect_object becomes the "expected ..." part of the type error checked
    // below.
    if (auto s = expect_object(v, "struct Sub"); !s) return fail(s.error());
    auto x = field<std::int64_t>(v, "x");
    if (!x) return fail(x.error());
    return Sub{*x};
  };
  EXPECT_EQ(field_with(obj, "sub", read_sub)->x, 1);
  EXPECT_EQ(field_with(obj, "list", read_sub).error(),
            "invalid type: sequence, expected struct Sub");
  EXPECT_EQ(*optional_field_with(obj, "none", read_sub), std::nullopt);
  EXPECT_EQ((*optional_field_with(obj, "sub", read_sub))->x, 1);
  // find returns a pointer into the object itself, and nullptr when the value is not an object.
  EXPECT_EQ(find(obj, "sub"), &obj["sub"]);
  EXPECT_EQ(find(parse("[1]"), "a"), nullptr);
}

TEST(JsonFields, DefaultedFieldsTakeTheirFallbackOnlyWhenAbsent) {
  auto obj = parse(R"({"n":4,"none":null,"s":"x"})");
  // Only absence takes the fallback; null and wrong types fail, as with field.
  EXPECT_EQ(*defaulted_field<std::int64_t>(obj, "n", 7), 4);
  EXPECT_EQ(*defaulted_field<std::int64_t>(obj, "missing", 7), 7);
  EXPECT_EQ(defaulted_field<std::int64_t>(obj, "none", 7).error(),
            "invalid type: null, expected i64");
  EXPECT_EQ(defaulted_field<bool>(obj, "s", false).error(),
            R"(invalid type: string "x", expected a boolean)");
}

TEST(JsonParseStrict, MarkedRepeatsFailOnlyTheFieldsThatReadThem) {
  auto doc = parse_strict(
      R"({"a":1,"a":2,"b":{"c":[1,{"d":0,"d":0}],"c":null},"b":0,"\u0065":1,"e":"x","e":true,"k":3})",
      RepeatedKeys::mark);
  ASSERT_TRUE(doc) << doc.error();
  const json& v = *doc;
  // Reads of keys that were never repeated are unaffected by marking.
  EXPECT_EQ(*field<std::int64_t>(v, "k"), 3);  // untouched members read as usual
  EXPECT_EQ(field<std::int64_t>(v, "a").error(), "duplicate field `a`");
  EXPECT_EQ(optional_field<std::string>(v, "e").error(), "duplicate field `e`");
  EXPECT_EQ(defaulted_field<std::int64_t>(v, "a", 0).error(), "duplicate field `a`");
  // field_with fails before calling the reader, whose value 0 is never returned.
  EXPECT_EQ(field_with(v, "b", [](const json&) -> Result<int> { return 0; }).error(),
            "duplicate field `b`");
  // A repeated key's value is replaced by a marker that is_repeated_marker recognises.
  EXPECT_TRUE(is_repeated_marker(v.at("a")));
  EXPECT_FALSE(is_repeated_marker(v.at("k")));
  // The value of a repeated key is still parsed: a syntax error in it fails the text.
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":[1,}])", RepeatedKeys::mark));
  // Marking changes nothing for a text without repeats, and the default still refuses them.
  EXPECT_EQ(*parse_strict(R"({"x":[{"y":1}]})", RepeatedKeys::mark), parse(R"({"x":[{"y":1}]})"));
  // Without the mode argument repeats are refused with the same text that marked reads give.
  EXPECT_EQ(parse_strict(R"({"a":1,"a":2})").error(), "duplicate field `a`");
}

}  // namespace
}  // namespace arv::json
