// An instance registry's JSON text (a peer's, or the file on disk): reading never crashes, and what
// reads writes back to text that reads as the same registry.
#include "qel/net/registry.hpp"

#include "qel/json/json.hpp"
#include "support.hpp"

using namespace qel;

namespace {

// One seed is a registry with an instance that sets each field shown, a bare instance with only a
// node, an id with an empty instance list, and a node label. The other is an empty registry in
// compact layout.
std::vector<fuzz::Bytes> seeds() {
    net::SubnetRegistry registry;
    net::Instance full;
    full.node = std::string(64, 'a');
    full.status = net::Status::Dormant;
    full.epoch = 7;
    full.resources = "{}";
    full.last_active_ms = 1700000000000;
    full.shell_adapters = {"pwsh", "bash"};
    full.node_label = "laptop";
    full.machine_id = "m-1";
    full.endpoint_type = "daemon";
    net::Instance bare;
    bare.node = std::string(64, 'b');
    registry.by_id["i1"] = {full, bare};
    // An id mapped to no instances checks that an empty list survives writing and reading.
    registry.by_id["i2"] = {};
    registry.node_labels[std::string(64, 'a')] = {"laptop", 3};
    return {fuzz::text_bytes(json::dump_pretty(registry.to_json()).value()),
            fuzz::text_bytes(json::dump_compact(net::SubnetRegistry{}.to_json()).value())};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // from_json takes the raw text, so bytes that are not valid JSON reach it as well.
    auto registry = net::SubnetRegistry::from_json(os::as_text(os::ByteView(data, size)));
    if (!registry) {
        // The error is turned into text through to_string, and that text must not be empty.
        fuzz::require(!to_string(registry.error()).empty(), "a refusal says why");
        return 0;
    }
    // Only the compact layout is written back, and the reread registry must compare equal through
    // the registry's operator==.
    auto text = json::dump_compact(registry->to_json());
    fuzz::require(text.has_value(), "what reads can be written");
    auto again = net::SubnetRegistry::from_json(*text);
    fuzz::require(again && *again == *registry, "read, write, read gives the same registry");
    return 0;
}
