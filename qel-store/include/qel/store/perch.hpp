// The per-user data directory and the paths of the store files in it.
//
// Every path is composed anew from the environment on each call; nothing here creates a directory.
#pragma once

#include <filesystem>

namespace qel::store {

// QEL_HOME when set, valid UTF-8 and not empty; otherwise `default_home_dir`.
std::filesystem::path home_dir();
// LOCALAPPDATA/qel-core, else USERPROFILE/AppData/Local/qel-core, else XDG_DATA_HOME/qel-core, else
// HOME/.local/share/qel-core; stops the process when none of them is usable.
std::filesystem::path default_home_dir();

std::filesystem::path identity_dir();     // home/identity
std::filesystem::path subnet_path();      // home/identity/subnet.json
std::filesystem::path roster_path();      // home/identity/roster.json
std::filesystem::path epoch_path();       // home/identity/epoch
std::filesystem::path peer_addrs_path();  // home/identity/peer-addrs.json
std::filesystem::path attachment_path();  // home/identity/attachment.json

}  // namespace qel::store
