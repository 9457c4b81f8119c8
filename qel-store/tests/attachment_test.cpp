/*
 * Checks how AttachmentStore reads its file and how it filters subnet records by name. Both an
 * object with a "detached" array and a bare array holding one list of names are accepted, and any
 * other shape, or a file that does not parse, gives an empty set.
 */
#include "qel/store/attachment.hpp"

#include <gtest/gtest.h>

#include "qel/store/perch.hpp"
#include "qel/testing/home.hpp"

using namespace qel::store;
using qel::test::write_text;

namespace {

class Attachment : public qel::test::TempHomeTest {};

TEST_F(Attachment, ReadingRules) {
    struct Case {
        std::string text;
        std::set<std::string> detached;
    };
    // Duplicate names collapse in the set, and a repeated key elsewhere in the object is
    // tolerated. A repeated "detached" key, a key in the wrong case, a non-string name or an outer
    // array of two lists gives nothing.
    const Case cases[] = {
        {R"({"detached": ["b", "a", "b"], "note": {"x": 1, "x": 2}})", {"a", "b"}},
        {R"({"detached": []})", {}},
        {R"({})", {}},
        {R"([["x"]])", {"x"}},
        {R"([])", {}},
        {R"([["x"], []])", {}},
        {R"({"detached": ["a", 1]})", {}},
        {R"({"detached": null})", {}},
        {R"({"detached": {"a": 1}})", {}},
        {R"({"detached": "a"})", {}},
        {R"({"detached": ["a"], "detached": ["a"]})", {}},
        {R"({"Detached": ["a"]})", {}},
        {R"({"detached": ["a"]},)", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        write_text(attachment_path(), c.text);
        EXPECT_EQ(AttachmentStore::load().detached, c.detached) << c.text;
    }
    std::filesystem::remove(attachment_path());
    EXPECT_TRUE(AttachmentStore::load().detached.empty());
}

TEST(AttachmentFilter, RetainsTheAttachedInOrder) {
    // Aggregate order: name, seed_hex, epoch, prev_seed_hex, user, created, hide_new_endpoints.
    const auto record = [](const char* name) { return SubnetRecord{name, "", 0, {}, {}, "0", false}; };
    const AttachmentStore store{{"gone", "also"}};
    EXPECT_TRUE(store.is_detached("gone"));
    EXPECT_FALSE(store.is_detached("Gone"));

    std::vector<SubnetRecord> list = {record("a"), record("gone"), record("Gone"), record("b"),
                                      record("also")};
    // Names match case-sensitively, and the surviving records keep their order.
    store.retain_attached(list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "a");
    EXPECT_EQ(list[1].name, "Gone");
    EXPECT_EQ(list[2].name, "b");

    std::vector<SubnetRecord> all = {record("gone"), record("also")};
    store.retain_attached(all);
    EXPECT_TRUE(all.empty());

    std::vector<SubnetRecord> none = {record("x"), record("y")};
    AttachmentStore{}.retain_attached(none);
    EXPECT_EQ(none.size(), 2u);
}

}  // namespace
