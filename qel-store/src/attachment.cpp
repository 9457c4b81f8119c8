/*
 * Reads a JSON store file naming detached subnets and filters subnet records against that set. The
 * top object may hold a `detached` array of strings. A missing file, any other shape or a damaged
 * file gives an empty store, in which nothing counts as detached.
 */
#include "qel/store/attachment.hpp"

#include "json_record.hpp"
#include "qel/store/perch.hpp"

namespace qel::store {

namespace fs = std::filesystem;
using detail::Field;
using detail::Presence;

namespace {

// Inserts names one by one, so a bad element can leave earlier names in `out`. The load then
// returns an empty store anyway. A name listed twice collapses into one entry of the set.
detail::Reader name_set(std::set<std::string>& out) {
    return [&out](const json::Value& v, const detail::Reading&) {
        if (!v.is_array()) return false;
        for (const json::Value& name : v) {
            if (!name.is_string()) return false;
            out.insert(name.get<std::string>());
        }
        return true;
    };
}

}  // namespace

AttachmentStore AttachmentStore::load() { return load_from(attachment_path()); }

AttachmentStore AttachmentStore::load_from(const fs::path& path) {
    AttachmentStore store;
    const Field fields[] = {{"detached", Presence::Defaulted, name_set(store.detached)}};
    // Only `detached` given twice in the top object fails the load.
    if (detail::load_store_file(path, detail::Repeats::FieldNames, fields) != detail::FileState::Loaded) {
        return {};
    }
    return store;
}

bool AttachmentStore::is_detached(std::string_view name) const {
    return detached.contains(std::string(name));
}

void AttachmentStore::retain_attached(std::vector<SubnetRecord>& subnets) const {
    std::erase_if(subnets, [this](const SubnetRecord& r) { return detached.contains(r.name); });
}

}  // namespace qel::store
