/*
 * Tests SubnetRegistry: remove_nodes, which strips instances by node key across all lists, and the
 * JSON round trip through to_json and from_json. Writing emits by_id then node_labels, with map
 * keys in byte order. Each instance gets its node, status and epoch, followed only by the optional
 * fields that are set. Reading is strict about required fields, integer ranges, status spelling
 * and repeated field names inside a record. It still skips unknown keys, lets a repeated map key
 * replace the earlier one, and accepts positional array forms of the registry, instances and
 * labels. Any broken rule fails the whole read with a typed RegistryError.
 */
#include "qel/net/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::net {
namespace {

// Only node is set, so status and epoch keep their defaults, which the writing tests show as
// Active and 0.
Instance inst(std::string node) {
    Instance i;
    i.node = std::move(node);
    return i;
}

// A failed dump is recorded by EXPECT_TRUE and yields an empty string, so the caller's comparison
// fails too instead of reading a missing value.
std::string pretty(const SubnetRegistry& r) {
    auto text = json::dump_pretty(r.to_json());
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

// Wraps one instance object (as JSON text) into a registry document.
std::string with_instance(const std::string& instance) { return R"({"by_id":{"x":[)" + instance + "]}}"; }

// ---- remove_nodes -------------------------------------------------------------

TEST(SubnetRegistryRemoveNodes, EmptyKeyListRemovesNothingButDropsEmptyLists) {
    SubnetRegistry r;
    r.by_id["empty"] = {};
    r.by_id["full"] = {inst("a")};
    // The sweep also drops lists that were already empty, so "empty" goes even though no key
    // matched.
    EXPECT_EQ(r.remove_nodes({}), 0u);
    ASSERT_EQ(r.by_id.size(), 1u);
    EXPECT_EQ(r.by_id.begin()->first, "full");
}

TEST(SubnetRegistryRemoveNodes, RemovesEntryOfItsOnlyInstanceAndKeepsOrderOfTheRest) {
    SubnetRegistry r;
    r.by_id["one"] = {inst("a")};
    r.by_id["three"] = {inst("b"), inst("a"), inst("c")};
    const std::vector<std::string> keys = {"a"};
    // Two "a" instances are removed: "one" is left empty and dropped, while "b" and "c" keep their
    // relative order in "three".
    EXPECT_EQ(r.remove_nodes(keys), 2u);
    ASSERT_EQ(r.by_id.size(), 1u);
    const auto& rest = r.by_id.at("three");
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].node, "b");
    EXPECT_EQ(rest[1].node, "c");
}

TEST(SubnetRegistryRemoveNodes, CountsOverAllListsAndLeavesNodeLabels) {
    SubnetRegistry r;
    r.by_id["p"] = {inst("a"), inst("a"), inst("b")};
    r.by_id["q"] = {inst("b"), inst("c")};
    r.by_id["r"] = {inst("c")};
    r.node_labels["a"] = NodeLabel{"host-a", 3};
    r.node_labels["b"] = NodeLabel{"host-b", 4};
    const auto labels = r.node_labels;
    const std::vector<std::string> keys = {"a", "b", "zz"};
    // The count is per instance across all lists: two "a" and one "b" in "p" plus one "b" in "q"
    // make 4. "zz" matches nothing, and labels stay untouched even for removed keys.
    EXPECT_EQ(r.remove_nodes(keys), 4u);
    EXPECT_EQ(r.node_labels, labels);
    ASSERT_EQ(r.by_id.size(), 2u);
    EXPECT_EQ(r.by_id.at("q"), std::vector<Instance>{inst("c")});
    EXPECT_EQ(r.by_id.at("r"), std::vector<Instance>{inst("c")});
}

TEST(SubnetRegistryRemoveNodes, MatchesBytesExactly) {
    SubnetRegistry r;
    r.by_id["p"] = {inst("ABC"), inst("abc "), inst("abc")};
    const std::vector<std::string> keys = {"abc"};
    // Only the exact bytes "abc" match; a different case or a trailing space makes a different
    // key.
    EXPECT_EQ(r.remove_nodes(keys), 1u);
    EXPECT_EQ(r.by_id.at("p").size(), 2u);
}

// ---- writing ------------------------------------------------------------------

TEST(SubnetRegistryWrite, EmptyRegistryWritesBothMapsAsEmptyObjects) {
    // Both maps are written even when empty, with by_id first.
    EXPECT_EQ(pretty(SubnetRegistry{}), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
}

TEST(SubnetRegistryWrite, BareInstanceHasExactlyNodeStatusEpoch) {
    SubnetRegistry r;
    Instance i = inst("k1");
    i.status = Status::Suspended;
    i.epoch = 7;
    r.by_id["id"] = {i};
    const auto v = r.to_json()["by_id"]["id"][0];
    // Three members means unset optionals are left out, and an empty shell_adapters list is
    // omitted as well.
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v.dump(), R"({"node":"k1","status":"Suspended","epoch":7})");
}

TEST(SubnetRegistryWrite, FullRegistryInFieldAndKeyOrder) {
    SubnetRegistry r;
    Instance i = inst("k1");
    i.status = Status::Offline;
    i.epoch = 18446744073709551615u;
    i.resources = "r";
    i.last_active_ms = 1700000000123u;
    i.shell_adapters = {"sh", "pwsh"};
    i.node_label = "laptop";
    i.machine_id = "m1";
    i.endpoint_type = "desktop";
    // zeta is inserted first but written after alpha, and the 64-bit maximum epoch must survive
    // writing and reading back.
    r.by_id["zeta"] = {inst("k2")};
    r.by_id["alpha"] = {i};
    r.node_labels["k1"] = NodeLabel{"laptop", 2};
    EXPECT_EQ(pretty(r), R"({
  "by_id": {
    "alpha": [
      {
        "node": "k1",
        "status": "Offline",
        "epoch": 18446744073709551615,
        "resources": "r",
        "last_active_ms": 1700000000123,
        "shell_adapters": [
          "sh",
          "pwsh"
        ],
        "node_label": "laptop",
        "machine_id": "m1",
        "endpoint_type": "desktop"
      }
    ],
    "zeta": [
      {
        "node": "k2",
        "status": "Active",
        "epoch": 0
      }
    ]
  },
  "node_labels": {
    "k1": {
      "label": "laptop",
      "epoch": 2
    }
  }
})");
    // Reading the written text must give back an equal registry, so every written field must also
    // be read.
    const auto back = SubnetRegistry::from_json(pretty(r));
    ASSERT_TRUE(back.has_value()) << to_string(back.error());
    EXPECT_EQ(*back, r);
}

TEST(SubnetRegistryWrite, MapKeysInByteOrder) {
    SubnetRegistry r;
    r.by_id["\xc3\xa9"] = {inst("x")};  // U+00E9 sorts after every ASCII key
    r.by_id["z"] = {inst("x")};
    r.by_id["Z"] = {inst("x")};
    std::vector<std::string> order;
    const auto v = r.to_json();
    // Collects the keys of by_id in the order to_json laid them out.
    for (const auto& member : v["by_id"].items()) order.push_back(member.key());
    EXPECT_EQ(order, (std::vector<std::string>{"Z", "z", "\xc3\xa9"}));
}

// ---- reading ------------------------------------------------------------------

TEST(SubnetRegistryRead, EmptyObjectReadsAsEmptyRegistryAndWritesBothMaps) {
    // Both maps are optional when reading and default to empty, yet they are still written
    // afterwards.
    const auto r = SubnetRegistry::from_json("{}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, SubnetRegistry{});
    EXPECT_EQ(pretty(*r), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
}

TEST(SubnetRegistryRead, AllFieldsOfAnInstance) {
    // Fields may come in any order; here endpoint_type comes first.
    const auto r = SubnetRegistry::from_json(with_instance(
        R"({"endpoint_type":"e","node":"k","status":"Dormant","epoch":3,"resources":"r","last_active_ms":9,)"
        R"("shell_adapters":["a","b"],"node_label":"L","machine_id":"M"})"));
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    const Instance& i = r->by_id.at("x").at(0);
    EXPECT_EQ(i.node, "k");
    EXPECT_EQ(i.status, Status::Dormant);
    EXPECT_EQ(i.epoch, 3u);
    EXPECT_EQ(i.resources, "r");
    EXPECT_EQ(i.last_active_ms, 9u);
    EXPECT_EQ(i.shell_adapters, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(i.node_label, "L");
    EXPECT_EQ(i.machine_id, "M");
    EXPECT_EQ(i.endpoint_type, "e");
}

TEST(SubnetRegistryRead, NullOptionalsReadAsAbsent) {
    // A null optional reads like a missing one. shell_adapters is the exception: the broken-rule
    // cases show that null there fails.
    const auto r = SubnetRegistry::from_json(
        with_instance(R"({"node":"k","status":"Active","epoch":0,"resources":null,"last_active_ms":null,)"
                      R"("node_label":null,"machine_id":null,"endpoint_type":null})"));
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(r->by_id.at("x").at(0), inst("k"));
}

struct StatusCase {
    const char* json;
    std::optional<Status> expected;  // none: the reading fails
};

TEST(SubnetRegistryRead, StatusForms) {
    // Accepted forms are the exact variant name as a string, or an object whose single key is that
    // name with a null value. Another case, extra keys, non-null payloads and other JSON types all
    // fail.
    const std::vector<StatusCase> cases = {
        {R"("Active")", Status::Active},
        {R"("Dormant")", Status::Dormant},
        {R"("Suspended")", Status::Suspended},
        {R"("Offline")", Status::Offline},
        {R"({"Active":null})", Status::Active},
        {R"({"Offline":null})", Status::Offline},
        {R"("active")", std::nullopt},
        {R"("ACTIVE")", std::nullopt},
        {R"("")", std::nullopt},
        {R"({"active":null})", std::nullopt},
        {R"({"Active":1})", std::nullopt},
        {R"({"Active":{}})", std::nullopt},
        {R"({"Active":null,"Dormant":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(0)", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(["Active"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto r = SubnetRegistry::from_json(
            with_instance(std::string(R"({"node":"k","epoch":1,"status":)") + c.json + "}"));
        if (c.expected) {
            ASSERT_TRUE(r.has_value()) << to_string(r.error());
            EXPECT_EQ(r->by_id.at("x").at(0).status, *c.expected);
        } else {
            EXPECT_FALSE(r.has_value());
        }
    }
}

TEST(SubnetRegistryRead, BrokenRulesFailTheWholeRegistry) {
    // Each case breaks one rule. For example, epoch must be a plain non-negative integer that fits
    // in 64 bits, so 1.0, 1e2, -0 and 2^64 fail. Field names are case-sensitive, shell_adapters
    // may be absent but not null, an instance array needs 3 to 9 elements and a label array
    // exactly 2, and any bytes before or after the single object fail.
    const std::vector<std::string> cases = {
        // required fields
        with_instance(R"({"status":"Active","epoch":1})"),
        with_instance(R"({"node":"k","epoch":1})"),
        with_instance(R"({"node":"k","status":"Active"})"),
        with_instance(R"({"Node":"k","status":"Active","epoch":1})"),
        R"({"node_labels":{"k":{"label":"L"}}})",
        R"({"node_labels":{"k":{"epoch":1}}})",
        // strict types
        with_instance(R"({"node":null,"status":"Active","epoch":1})"),
        with_instance(R"({"node":5,"status":"Active","epoch":1})"),
        with_instance(R"({"node":"k","status":"Active","epoch":"1"})"),
        with_instance(R"({"node":"k","status":"Active","epoch":1.0})"),
        with_instance(R"({"node":"k","status":"Active","epoch":1e2})"),
        with_instance(R"({"node":"k","status":"Active","epoch":-1})"),
        with_instance(R"({"node":"k","status":"Active","epoch":-0})"),
        with_instance(R"({"node":"k","status":"Active","epoch":18446744073709551616})"),
        with_instance(R"({"node":"k","status":"Active","epoch":null})"),
        with_instance(R"({"node":"k","status":"Active","epoch":true})"),
        with_instance(R"({"node":"k","status":"Active","epoch":1,"last_active_ms":-5})"),
        with_instance(R"({"node":"k","status":"Active","epoch":1,"resources":1})"),
        with_instance(R"({"node":"k","status":"Active","epoch":1,"shell_adapters":null})"),
        with_instance(R"({"node":"k","status":"Active","epoch":1,"shell_adapters":"sh"})"),
        with_instance(R"({"node":"k","status":"Active","epoch":1,"shell_adapters":["sh",1]})"),
        R"({"by_id":null})",
        R"({"by_id":[]})",
        R"({"by_id":{"x":{}}})",
        R"({"by_id":{"x":null}})",
        R"({"node_labels":null})",
        R"({"node_labels":{"k":"L"}})",
        R"({"node_labels":{"k":{"label":"L","epoch":-1}}})",
        // repeated field names in a record
        R"({"by_id":{},"by_id":{}})",
        R"({"node_labels":{},"node_labels":{}})",
        with_instance(R"({"node":"k","node":"k","status":"Active","epoch":1})"),
        with_instance(R"({"node":"k","status":"Active","epoch":1,"resources":"a","resources":"b"})"),
        R"({"node_labels":{"k":{"label":"L","label":"M","epoch":1}}})",
        // array forms
        R"([{},{},{}])",
        with_instance(R"(["k","Active"])"),
        with_instance(R"(["k","Active",1,null,null,[],null,null,null,null])"),
        R"({"node_labels":{"k":["L"]}})",
        R"({"node_labels":{"k":["L",1,2]}})",
        // not a registry at all
        "",
        "null",
        "5",
        R"("registry")",
        "{} {}",
        "{",
        "\xef\xbb\xbf{}",
        // a failure deep in one of many good instances
        R"({"by_id":{"a":[{"node":"k","status":"Active","epoch":1}],"b":[{"node":"k","status":"Active","epoch":1},)"
        R"({"node":"k","status":"Active","epoch":1,"machine_id":7}]}})",
    };
    // A single bad field deep inside an otherwise valid document, as in the last case, must fail
    // the whole read with no partial registry.
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(SubnetRegistry::from_json(text).has_value());
    }
}

TEST(SubnetRegistryRead, LargestIntegerReads) {
    // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more fails in the
    // broken-rule cases.
    const auto r = SubnetRegistry::from_json(
        with_instance(R"({"node":"k","status":"Active","epoch":18446744073709551615,"last_active_ms":0})"));
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(r->by_id.at("x").at(0).epoch, 18446744073709551615u);
    EXPECT_EQ(r->by_id.at("x").at(0).last_active_ms, 0u);
}

TEST(SubnetRegistryRead, OnlyAFieldNameTwiceInOneRecordFails) {
    struct Case {
        std::string text;
        bool reads;
    };
    const std::string good = R"("node":"k","status":"Active","epoch":1)";
    // Repetition is checked only for the known field names of a record and for the status variant
    // key. Repeats among unknown keys, inside unknown values, or at top level beside by_id read
    // fine. A number too large for 64 bits fails only when it lands in epoch.
    const std::vector<Case> cases = {
        {with_instance("{" + good + R"(,"x":1,"x":2})"), true},
        {with_instance("{" + good + R"(,"x":{"a":1,"a":[{"b":0,"b":0}]}})"), true},
        {with_instance("{" + good + R"(,"x":123456789012345678901234567890})"), true},
        {R"({"by_id":{},"v":1,"v":2,"node_labels":{"k":{"label":"L","epoch":1,"n":0,"n":0}}})", true},
        {R"({"by_id":{},"by_id":{}})", false},
        {with_instance("{" + good + R"(,"node":"k"})"), false},
        {with_instance(R"({"node":"k","status":{"Active":null,"Active":null},"epoch":1})"), false},
        {R"({"node_labels":{"k":{"label":"L","epoch":1,"epoch":1}}})", false},
        {with_instance(R"({"node":"k","status":"Active","epoch":123456789012345678901234567890})"), false},
    };
    for (const auto& c : cases) {
        const auto r = SubnetRegistry::from_json(c.text);
        // The ternary keeps r.error() from being read on a successful result.
        EXPECT_EQ(r.has_value(), c.reads) << c.text << (r ? "" : ": " + to_string(r.error()));
    }
    // Skipping the repeated unknown key still leaves the known fields read.
    const auto r = SubnetRegistry::from_json(with_instance("{" + good + R"(,"x":1,"x":2})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->by_id.at("x").at(0).node, "k");
}

TEST(SubnetRegistryRead, RepeatedMapKeyKeepsTheLaterMember) {
    // by_id and node_labels are maps, not records, so repeated keys are allowed there. The later
    // "x" list replaces the earlier one whole rather than being appended, and label "new" wins.
    const auto r = SubnetRegistry::from_json(
        R"({"by_id":{"x":[{"node":"first","status":"Active","epoch":1}],"y":[],)"
        R"("x":[{"node":"second","status":"Active","epoch":2},{"node":"third","status":"Active","epoch":3}]},)"
        R"("node_labels":{"k":{"label":"old","epoch":1},"k":{"label":"new","epoch":2}}})");
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    const auto& x = r->by_id.at("x");
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0].node, "second");
    EXPECT_EQ(x[1].node, "third");
    EXPECT_TRUE(r->by_id.at("y").empty());
    EXPECT_EQ(r->node_labels.at("k"), (NodeLabel{"new", 2}));
}

TEST(SubnetRegistryRead, UnknownKeysAreSkippedAndNotWrittenBack) {
    const auto r = SubnetRegistry::from_json(
        R"({"version":[1,{"deep":[null,true,2.5]}],"by_id":{"x":[{"node":"k","colour":"red","status":"Active",)"
        R"("epoch":1,"extra":{"a":[]}}]},"node_labels":{"k":{"label":"L","epoch":1,"note":null}},"z":-1})");
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    // The expected registry holds only known fields, and the dump shows that nothing unknown is
    // kept for writing back.
    SubnetRegistry expected;
    expected.by_id["x"] = {inst("k")};
    expected.by_id["x"][0].epoch = 1;
    expected.node_labels["k"] = NodeLabel{"L", 1};
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(
        r->to_json().dump(),
        R"({"by_id":{"x":[{"node":"k","status":"Active","epoch":1}]},"node_labels":{"k":{"label":"L","epoch":1}}})");
}

TEST(SubnetRegistryRead, ArrayForms) {
    {
        // A top-level array reads positionally as by_id then node_labels; with no elements both
        // stay empty.
        const auto r = SubnetRegistry::from_json("[]");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, SubnetRegistry{});
    }
    {
        // A three-element instance array fills node, status and epoch, the minimum the broken
        // cases require.
        const auto r = SubnetRegistry::from_json(R"([{"x":[["k","Offline",4]]}])");
        ASSERT_TRUE(r.has_value()) << to_string(r.error());
        Instance i = inst("k");
        i.status = Status::Offline;
        i.epoch = 4;
        EXPECT_EQ(r->by_id.at("x"), std::vector<Instance>{i});
        EXPECT_TRUE(r->node_labels.empty());
    }
    {
        // The first instance uses all nine positions in write order. The second shows that nulls
        // and an empty adapter list read as defaults, and a label reads as [label, epoch].
        const auto r = SubnetRegistry::from_json(
            R"([{"x":[["k",{"Dormant":null},4,"r",5,["sh"],"L","M","E"],["j","Active",1,null,null,[]]]},)"
            R"({"k":["L",9]}])");
        ASSERT_TRUE(r.has_value()) << to_string(r.error());
        const auto& list = r->by_id.at("x");
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].status, Status::Dormant);
        EXPECT_EQ(list[0].resources, "r");
        EXPECT_EQ(list[0].last_active_ms, 5u);
        EXPECT_EQ(list[0].shell_adapters, std::vector<std::string>{"sh"});
        EXPECT_EQ(list[0].node_label, "L");
        EXPECT_EQ(list[0].machine_id, "M");
        EXPECT_EQ(list[0].endpoint_type, "E");
        Instance j = inst("j");
        j.epoch = 1;
        EXPECT_EQ(list[1], j);
        EXPECT_EQ(r->node_labels.at("k"), (NodeLabel{"L", 9}));
    }
}

TEST(SubnetRegistryRead, ErrorsNameTheExpectedShape) {
    // The message names the type whose shape was wrong. A string or a too-short array where an
    // instance belongs mentions struct Instance, and a number given as status mentions the variant
    // identifier.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"5", "struct SubnetRegistry"},
        {R"({"by_id":{"x":["k"]}})", "struct Instance"},
        {R"({"by_id":{"x":[["k"]]}})", "struct Instance"},
        {R"({"node_labels":{"k":true}})", "struct NodeLabel"},
        {with_instance(R"({"node":"k","status":5,"epoch":1})"), "variant identifier"},
    };
    for (const auto& [text, shape] : cases) {
        SCOPED_TRACE(text);
        const auto r = SubnetRegistry::from_json(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(to_string(r.error()).find(shape), std::string::npos) << to_string(r.error());
    }
}

TEST(SubnetRegistryRead, ErrorKinds) {
    // A repeated field name is reported as a Json error, like a syntax error, not as a kind of its
    // own. A top-level array of three elements gives InvalidLength.
    const std::vector<std::pair<std::string, RegistryError::Kind>> cases = {
        {"{", RegistryError::Kind::Json},
        {R"({"by_id":{},"by_id":{}})", RegistryError::Kind::Json},
        {with_instance(R"({"node":"k","epoch":1})"), RegistryError::Kind::MissingField},
        {with_instance(R"({"node":"k","status":"Active","epoch":"1"})"), RegistryError::Kind::InvalidType},
        {with_instance(R"({"node":"k","status":"idle","epoch":1})"), RegistryError::Kind::UnknownVariant},
        {R"([{},{},{}])", RegistryError::Kind::InvalidLength},
    };
    for (const auto& [text, kind] : cases) {
        SCOPED_TRACE(text);
        const auto r = SubnetRegistry::from_json(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), kind);
    }
    const auto missing = SubnetRegistry::from_json(with_instance(R"({"node":"k","epoch":1})"));
    // The missing-field message names the field in backticks.
    EXPECT_EQ(to_string(missing.error()), "missing field `status`");
}

}  // namespace
}  // namespace qel::net
