// Load–change–saves of several store files made together, with one sync point for all of them.
//
// A commit takes every file's lock (in one fixed order, the lock paths' byte order, so that two commits
// in one process or in two never wait for each other in a circle), reads and changes each file under its
// lock in the order the steps were added, writes every temporary, flushes them to disk together, renames
// them over their files in step order and flushes each directory once.
//
// Each rename is atomic on its own, so whatever stops a commit part way (a failure, a crash) leaves every
// file whole: the steps before the stop saved, the later ones not. Callers order their steps so that
// such a prefix is a state the stores' readers already meet when one of several separate saves failed.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qel/os/os.hpp"

namespace qel::store {

// Where tests step into a commit.
struct CommitHooks {
    // Runs before the rename of each step's file. False stops the commit there as a crash would: no later
    // rename or sync runs and the temporaries stay.
    std::function<bool(std::size_t step, const std::filesystem::path& target)> before_rename{};
};

// The first step that was not saved, and why; the steps before it were saved.
struct CommitError {
    std::size_t step = 0;
    os::IoError error;
};

class StoreCommit {
  public:
    // What a step writes over its file.
    struct Replacement {
        std::string text;
        bool damaged = false;  // a file is there that did not load: it is kept aside before the rename
    };
    // Reads the file and gives its replacement, or none to leave the file as it is. Runs with the file's
    // lock held when it could be taken; a replacement without the lock fails the step with the lock's
    // error. It must not take the lock of any file of the commit itself.
    using Prepare = std::function<std::expected<std::optional<Replacement>, os::IoError>()>;

    // Adds a step for `target`, which no other step of the commit names. Its parent directory is created.
    void add(std::filesystem::path target, Prepare prepare);
    std::size_t size() const { return steps_.size(); }

    // Runs every step. Steps that give no replacement are saved as they are. Blocks on locks and the
    // disk: run it off the network workers.
    std::expected<void, CommitError> run(const CommitHooks& hooks = {}) const;

  private:
    struct Step {
        std::filesystem::path target;
        Prepare prepare;
    };
    std::vector<Step> steps_;
};

}  // namespace qel::store
