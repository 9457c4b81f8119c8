// Any text given to the strict JSON reader (every store file and every JSON value a peer sends goes
// through it). The first byte picks the reader's limits: the deepest nesting and down to which depth a
// repeated key is an error. Reading never crashes and keeps its limits, and what reads writes back, in
// both layouts, to text that reads as an equal value.
#include "qel/json/json.hpp"
#include "samples.hpp"
#include "support.hpp"

using namespace qel;

namespace {

std::size_t depth_of(const json::Value& v) {
    if (!v.is_array() && !v.is_object()) return 0;
    std::size_t deepest = 0;
    for (const auto& element : v) deepest = std::max(deepest, depth_of(element));
    return deepest + 1;
}

fuzz::Bytes with_options(std::uint8_t options, std::string_view text) {
    fuzz::Bytes out{options};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::vector<fuzz::Bytes> seeds() {
    const auto [members, tombstones] = fuzz::sample_roster("duetlink");
    json::Value doc = json::Value::object();
    doc["numbers"] = {0, -1, 18446744073709551615ull, -9223372036854775807ll - 1, 1.5, 1e300, -0.0};
    doc["text"] = "tab\t quote\" \u00e9 \U0001f600";
    doc["nested"] = {{"a", {{"b", {1, 2, json::Value::object()}}}}, {"null", nullptr}, {"t", true}};
    doc["address"] = fuzz::sample_address_json();
    return {
        with_options(0x7f, json::dump_pretty(doc).value()),
        with_options(0x03, json::dump_compact(doc).value()),
        with_options(0x23, R"({"a": 1, "a": 2, "b": {"c": 1, "c": 2}})"),
        with_options(0x02, "[[[[1]]]]"),
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    json::ParseOptions options;
    options.max_depth = data[0] & 0x1f ? data[0] & 0x1f : 127;
    const std::size_t strict_down_to = data[0] >> 5;
    options.duplicate_is_error = [strict_down_to](std::size_t depth) { return depth <= strict_down_to; };
    const std::string_view text = os::as_text(os::ByteView(data + 1, size - 1));

    for (const auto& parsed : {json::parse(text, options), json::parse_opaque(text)}) {
        if (!parsed) {
            fuzz::require(!parsed.error().message.empty(), "a refusal says why");
            continue;
        }
        fuzz::require(depth_of(*parsed) <= 127, "no value is nested deeper than the limit");
        for (const auto& written : {json::dump_compact(*parsed), json::dump_pretty(*parsed)}) {
            fuzz::require(written.has_value(), "what reads can be written");
            auto again = json::parse_opaque(*written);
            fuzz::require(again && json::equal(*again, *parsed), "read, write, read gives an equal value");
        }
    }
    if (auto parsed = json::parse(text, options)) {
        fuzz::require(depth_of(*parsed) <= options.max_depth, "the nesting stays within the given limit");
    }
    return 0;
}
