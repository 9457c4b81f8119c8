// The names of the subnets this node is detached from (attachment.json); only read by this system.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/store/subnet.hpp"

namespace qel::store {

struct AttachmentStore {
    std::set<std::string> detached;

    // Never fail: a missing, unreadable or malformed file gives the empty store, which detaches nothing.
    static AttachmentStore load();  // from attachment_path()
    static AttachmentStore load_from(const std::filesystem::path& path);

    bool is_detached(std::string_view name) const;
    // Removes the detached subnets from `subnets`, keeping the others in order.
    void retain_attached(std::vector<SubnetRecord>& subnets) const;
};

}  // namespace qel::store
