/*
 * Tests the strict JSON reader and the writer through their public calls only: `parse`,
 * `parse_opaque` and `parse_document` for what each refuses or keeps, `dump_pretty` and
 * `dump_compact` for layout and escaping, and `equal` for how number kinds and member order count.
 * Every test builds its own input, so none depends on another or on the order they run in.
 */
#include "qel/json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using qel::json::Value;
namespace json = qel::json;

namespace {

// Opens `depth` containers and then closes them all, so depth 3 with "[" and "]" gives "[[[]]]"
// with no value inside.
std::string nested(std::size_t depth, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(Parse, RefusesWhatTheStrictReaderMust) {
    struct Case {
        const char* what;
        std::string text;
    };
    // The NUL cases pass an explicit length because a string built from a plain literal would end
    // at the first NUL.
    const Case cases[] = {
        {"empty text", ""},
        {"white space only", "  \n"},
        {"byte-order mark", "\xef\xbb\xbf{}"},
        {"NUL after the value", std::string("{}\0x", 4)},
        {"NUL inside a string", std::string("[\"a\0b\"]", 7)},
        {"trailing text", "{} x"},
        {"two values", "1 2"},
        {"trailing comma", "[1,]"},
        {"comment", "// c\n{}"},
        {"repeated key", R"({"a":1,"a":2})"},
        {"repeated key deeper", R"({"x":[{"b":1,"b":1}]})"},
        {"unsigned past 64 bits", "18446744073709551616"},
        {"negative past 64 bits", "-9223372036854775809"},
        {"float overflow", "1e400"},
        {"invalid UTF-8 in a string", "\"\xff\""},
        {"overlong UTF-8", "\"\xc0\xaf\""},
        {"UTF-8 surrogate", "\"\xed\xa0\x80\""},
        {"lone escaped surrogate", R"("\ud800")"},
        {"raw control character", "\"a\nb\""},
        {"single quotes", "'a'"},
        {"leading zero", "01"},
        {"NaN", "NaN"},
    };
    // Default options only, so these fail without any per-call setting; `what` names the case that
    // slipped through.
    for (const auto& c : cases) EXPECT_FALSE(json::parse(c.text).has_value()) << c.what;
}

TEST(Parse, AcceptsPlainJsonAndKeepsNumberKinds) {
    // "u" and "n" sit exactly on the 64-bit limits and must stay integers; "e" has no dot but its
    // 'E' makes the builder treat it as a float rather than as an oversized integer.
    const auto v = json::parse(R"( {"u": 18446744073709551615, "n": -9223372036854775808, "f": 1.0, "e": 1E2,
                                    "s": "\u00e9/\u007f", "b": [true, false, null], "o": {}} )");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_TRUE((*v)["u"].is_number_unsigned());
    EXPECT_EQ((*v)["u"].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_TRUE((*v)["n"].is_number_integer() && !(*v)["n"].is_number_unsigned());
    EXPECT_EQ((*v)["n"].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE((*v)["f"].is_number_float());
    EXPECT_TRUE((*v)["e"].is_number_float());
    EXPECT_EQ((*v)["s"].get<std::string>(), "\xc3\xa9/\x7f");
    // Members keep the order of the text.
    std::string keys;
    for (const auto& [k, _] : v->items()) keys += k;
    // The expected string follows the order of the text, not sorted order, which would be
    // "befnosu".
    EXPECT_EQ(keys, "unfesbo");
}

// With default options 127 nested containers pass and 128 fail, for arrays and objects alike.
TEST(Parse, DepthLimitCountsTheTopContainer) {
    EXPECT_TRUE(json::parse(nested(127, "[", "]")));
    EXPECT_FALSE(json::parse(nested(128, "[", "]")));
    const auto objects = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += R"({"a":)";
        s += "1";
        for (int i = 0; i < depth; ++i) s += "}";
        return s;
    };
    EXPECT_TRUE(json::parse(objects(127)));
    EXPECT_FALSE(json::parse(objects(128)));
    json::ParseOptions shallow;
    shallow.max_depth = 2;
    // The top array counts as level 1: "[[1]]" reaches 2 and passes, while "[[[1]]]" needs a third
    // level above the limit of 2.
    EXPECT_TRUE(json::parse("[[1]]", shallow));
    EXPECT_FALSE(json::parse("[[[1]]]", shallow));
}

TEST(Parse, RepeatedKeysWinLaterWhereAllowed) {
    json::ParseOptions options;
    // The predicate receives the depth of the object holding the repeat, so only the top object
    // refuses; the repeats of "k" at depth 2 and "x" at depth 3 are let through.
    options.duplicate_is_error = [](std::size_t depth) { return depth == 1; };
    EXPECT_FALSE(json::parse(R"({"a":1,"a":2})", options));
    const auto v = json::parse(R"({"m":{"k":1,"z":0,"k":{"x":2,"x":3}}})", options);
    ASSERT_TRUE(v) << v.error().message;
    // The repeated "k" keeps its first place before "z" but takes the later value, whose own
    // repeat has kept "x":3.
    EXPECT_EQ(json::dump_compact(*v).value(), R"({"m":{"k":{"x":3},"z":0}})");

    // `parse_opaque` allows every repeat; "id" stays first with the later "b".
    const auto opaque = json::parse_opaque(R"({"id":"a","addrs":[],"id":"b"})");
    ASSERT_TRUE(opaque) << opaque.error().message;
    EXPECT_EQ(json::dump_compact(*opaque).value(), R"({"id":"b","addrs":[]})");
    // Allowing repeats loosens nothing else: trailing text is still refused.
    EXPECT_FALSE(json::parse_opaque("{\"a\":1} x"));
}

TEST(ParseDocument, RecordsRepeatedKeysPerObjectAndLetTheLaterWin) {
    auto doc = json::parse_document(
        R"({"a":1,"o":{"b":1,"c":2,"b":{"d":3}},"a":2,"l":[{"x":1},{"x":1,"y":0,"x":[]}],"k":{"z":1,"z":2},)"
        R"("k":{"w":0}})");
    ASSERT_TRUE(doc) << doc.error().message;
    // Moving the document keeps what it knows of its objects.
    const json::Document moved = std::move(*doc);
    const Value& v = moved.value;
    EXPECT_EQ(json::dump_compact(v).value(),
              R"({"a":2,"o":{"b":{"d":3},"c":2},"l":[{"x":1},{"x":[],"y":0}],"k":{"w":0}})");
    const auto keys = [&](const Value& object) {
        const auto in = moved.repeated.in(object);
        return std::vector<std::string>(in.begin(), in.end());
    };
    // The top object lists "a" and "k" in the order their repeats were met.
    EXPECT_EQ(keys(v), (std::vector<std::string>{"a", "k"}));
    EXPECT_EQ(keys(v["o"]), std::vector<std::string>{"b"});
    EXPECT_TRUE(keys(v["o"]["b"]).empty());
    EXPECT_TRUE(keys(v["l"][0]).empty());
    EXPECT_EQ(keys(v["l"][1]), std::vector<std::string>{"x"});
    // The replaced value's own repeated key went with it.
    EXPECT_TRUE(keys(v["k"]).empty());
    EXPECT_TRUE(keys(v["a"]).empty());
    // A copy is another object.
    const Value copy = v;
    // The copy has storage of its own, so no recorded address matches it.
    EXPECT_TRUE(keys(copy).empty());
}

TEST(ParseDocument, StrictOtherwise) {
    // Recording repeats leaves every other refusal in place, including the float overflow "1e400".
    for (const char* text : {"\xef\xbb\xbf{}", "[1,]", "{} x", "\"\xff\"", "1e400"}) {
        EXPECT_FALSE(json::parse_document(text)) << text;
    }
    EXPECT_TRUE(json::parse_document(nested(127, "[", "]")));
    EXPECT_FALSE(json::parse_document(nested(128, "[", "]")));
}

TEST(BigIntegers, KeptWithTheirDigitsWhereHeldOpaque) {
    const std::string text =
        R"({"n":123456789012345678901234567890,"m":[-98765432109876543210987654321,18446744073709551615]})";
    // Plain `parse` does not keep big integers, so integers past 64 bits make it fail.
    EXPECT_FALSE(json::parse(text));
    const auto v = json::parse_opaque(text);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(json::big_integer_digits((*v)["n"]), "123456789012345678901234567890");
    EXPECT_EQ(json::big_integer_digits((*v)["m"][0]), "-98765432109876543210987654321");
    // UINT64_MAX fits in 64 bits, so it stays an unsigned number and is not kept as digits.
    EXPECT_FALSE(json::big_integer_digits((*v)["m"][1]));  // a 64-bit integer stays a number
    EXPECT_FALSE((*v)["n"].is_number());
    // The writer puts kept digits back as they were read, so the compact output matches the text
    // exactly.
    EXPECT_EQ(json::dump_compact(*v).value(), text);
    EXPECT_EQ(json::dump_pretty(*v).value(),
              "{\n  \"n\": 123456789012345678901234567890,\n  \"m\": [\n    -98765432109876543210987654321,\n"
              "    18446744073709551615\n  ]\n}");
    EXPECT_TRUE(json::parse_document(text));

    const auto same = json::parse_opaque("123456789012345678901234567890").value();
    const auto other = json::parse_opaque("123456789012345678901234567891").value();
    EXPECT_TRUE(json::equal((*v)["n"], same));
    EXPECT_FALSE(json::equal((*v)["n"], other));
    // A kept big integer is binary, not a number, so it never equals a float of about the same
    // value, nor a string with the same digits.
    EXPECT_FALSE(json::equal(same, json::parse("1.2345678901234568e29").value()));
    EXPECT_FALSE(json::equal(same, Value("123456789012345678901234567890")));
}

TEST(Dump, WritesNlohmannsLayout) {
    const auto v =
        json::parse(R"({"a":[1,[],{},[[{"b":null}]],-0.5,1e300,"é"],"c":{"d":{"e":[true]}},"":""})").value();
    // For values without big integers the hand-written structure must match nlohmann's own dump in
    // both layouts.
    EXPECT_EQ(json::dump_pretty(v).value(), v.dump(2, ' ', false, Value::error_handler_t::strict));
    EXPECT_EQ(json::dump_compact(v).value(), v.dump(-1, ' ', false, Value::error_handler_t::strict));
}

TEST(Dump, PrettyLayoutAndEscaping) {
    const auto v = json::parse(R"({"name":"a\"b\\c/\u007f\u00e9\b\f\n\r\t\u0001\u001f","n":[1,-2,0.5],
                                   "e":{},"a":[],"t":true,"z":null,"o":{"k":[{}]}})");
    ASSERT_TRUE(v);
    const std::string expected =
        "{\n"
        "  \"name\": \"a\\\"b\\\\c/\x7f\xc3\xa9\\b\\f\\n\\r\\t\\u0001\\u001f\",\n"
        "  \"n\": [\n"
        "    1,\n"
        "    -2,\n"
        "    0.5\n"
        "  ],\n"
        "  \"e\": {},\n"
        "  \"a\": [],\n"
        "  \"t\": true,\n"
        "  \"z\": null,\n"
        "  \"o\": {\n"
        "    \"k\": [\n"
        "      {}\n"
        "    ]\n"
        "  }\n"
        "}";
    EXPECT_EQ(json::dump_pretty(*v).value(), expected);
    EXPECT_EQ(json::dump_compact(*v).value(),
              "{\"name\":\"a\\\"b\\\\c/\x7f\xc3\xa9\\b\\f\\n\\r\\t\\u0001\\u001f\",\"n\":[1,-2,0.5],\"e\":{},"
              "\"a\":[],\"t\":true,\"z\":null,\"o\":{\"k\":[{}]}}");
}

TEST(Dump, LowercaseHexForControlCharacters) {
    EXPECT_EQ(json::dump_compact(Value("\x1b\x0b")).value(), R"("\u001b\u000b")");
}

// The strict error handler makes invalid UTF-8, including a lead byte \xc3 with nothing after it,
// fail the dump instead of being replaced.
TEST(Dump, InvalidUtf8IsAnErrorNotReplaced) {
    Value v = Value::object();
    v["k"] = std::string("\xff");
    EXPECT_FALSE(json::dump_pretty(v));
    EXPECT_FALSE(json::dump_compact(Value::array({std::string("ok\xc3")})));
}

TEST(Dump, RoundTripsThroughTheReader) {
    const std::string text = "{\n  \"b\": 1,\n  \"a\": [\n    \"x\"\n  ]\n}";
    // Passes only if pretty output keeps member order ("b" before "a") and nlohmann's two-space
    // layout.
    EXPECT_EQ(json::dump_pretty(json::parse(text).value()).value(), text);
}

TEST(Equal, KindsAndOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"1", "1", true},
        {"1", "1.0", false},
        {"-1", "-1", true},
        {"-1", "-1.0", false},
        {"1.5", "1.50", true},
        {"0", "false", false},
        {"null", "null", true},
        {"null", "false", false},
        {R"("a")", R"("a")", true},
        {R"("a")", R"("A")", false},
        {"[1,2]", "[2,1]", false},
        {"[1,2]", "[1,2]", true},
        {"[1]", "[1,1]", false},
        {R"({"a":1,"b":[{"c":2,"d":3}]})", R"({"b":[{"d":3,"c":2}],"a":1})", true},
        {R"({"a":1})", R"({"a":1,"b":2})", false},
        {R"({"a":1})", R"({"a":1.0})", false},
        {R"({"a":1})", R"({"b":1})", false},
        {"{}", "[]", false},
    };
    // Both argument orders are checked, so `equal` must give the same answer either way.
    for (const auto& c : cases) {
        const Value a = json::parse(c.a).value(), b = json::parse(c.b).value();
        EXPECT_EQ(json::equal(a, b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(json::equal(b, a), c.same) << c.b << " vs " << c.a;
    }
}

TEST(Equal, BuiltIntegersCountByTheirSign) {
    // A value built from a signed 5 equals a parsed 5 because both are judged by sign; 5.0 is a
    // float and differs.
    EXPECT_TRUE(json::equal(Value(std::int64_t{5}), json::parse("5").value()));
    EXPECT_TRUE(json::equal(Value(std::int64_t{-5}), json::parse("-5").value()));
    EXPECT_FALSE(json::equal(Value(5.0), json::parse("5").value()));
}

}  // namespace
