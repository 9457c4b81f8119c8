/*
 * Commits several store files as one unit. Each step pairs a target with a callback that prepares
 * its replacement text. `run` takes every step's lock in sorted path order, then prepares and
 * writes the temporary files in step order, flushes them all, renames them in step order and
 * flushes each directory that received a rename. The first failing step stops the later ones;
 * renames already done stay in place, and the error carries the failing step's index.
 */
#include "qel/store/commit.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <utility>

#include "json_record.hpp"
#include "qel/os/bytes.hpp"
#include "qel/store/atomic.hpp"

namespace qel::store {

namespace fs = std::filesystem;

void StoreCommit::add(fs::path target, Prepare prepare) {
    steps_.push_back(Step{std::move(target), std::move(prepare)});
}

namespace {

// A step's file about to be replaced.
struct Pending {
    // Index into `steps_`, reported in any CommitError for this file and passed to the
    // before-rename hook.
    std::size_t step;
    // Points into `steps_`, so a Pending is only valid during the `run` that made it.
    const fs::path* target;
    fs::path temp;
    // True when the present file did not load; it is moved to its `.damaged` sibling just before
    // the rename.
    bool damaged;
};

void remove_temps(std::span<const Pending> pending) {
    for (const Pending& p : pending) (void)os::remove_file(p.temp);
}

// One flush per directory that received a rename; the first failure is the error of the first step
// renamed into that directory.
std::optional<CommitError> sync_directories(std::span<const Pending> renamed) {
    std::set<fs::path> synced;
    for (const Pending& p : renamed) {
        // A bare file name has an empty parent, so the current directory is flushed for it.
        const fs::path dir = p.target->parent_path().empty() ? fs::path(".") : p.target->parent_path();
        if (!synced.insert(dir).second) continue;
        if (auto flushed = os::sync_directory(dir); !flushed) return CommitError{p.step, flushed.error()};
    }
    return std::nullopt;
}

}  // namespace

std::expected<void, CommitError> StoreCommit::run(const CommitHooks& hooks) const {
    // Every lock first, in the byte order of the lock paths, and released only after the last rename.
    std::vector<std::size_t> lock_order(steps_.size());
    // Sorting indices instead of steps keeps step order for the changes while the locks follow a
    // fixed byte order of paths. Two commits over overlapping files therefore take their shared
    // locks in the same sequence.
    std::iota(lock_order.begin(), lock_order.end(), std::size_t{0});
    std::vector<fs::path> lock_paths;
    lock_paths.reserve(steps_.size());
    for (const Step& step : steps_) lock_paths.push_back(lock_path_for(step.target));
    std::ranges::sort(lock_order, [&](std::size_t a, std::size_t b) {
        return lock_paths[a].native() < lock_paths[b].native();
    });
    // A failed lock is stored, not returned. It fails its step only when that step has something
    // to write, so a step that writes nothing never needs its lock.
    std::vector<std::optional<std::expected<os::FileLock, os::IoError>>> locks(steps_.size());
    for (std::size_t i : lock_order) locks[i].emplace(detail::lock_with_parent(steps_[i].target));

    // Changes in step order; the first step that fails ends the commit there.
    std::optional<CommitError> failed;
    std::vector<Pending> pending;
    for (std::size_t i = 0; i < steps_.size() && !failed; ++i) {
        auto replacement = steps_[i].prepare();
        if (!replacement) {
            failed = CommitError{i, std::move(replacement.error())};
        } else if (!*replacement) {
            continue;  // nothing to write: saved as it is
        } else if (!*locks[i]) {
            failed = CommitError{i, locks[i]->error()};
        } else {
            Pending p{i, &steps_[i].target, temp_path_for(steps_[i].target), (*replacement)->damaged};
            // Flushed below with the others, before any rename.
            auto written =
                os::write_file(p.temp, os::as_bytes((*replacement)->text), os::WriteOptions{.mode = 0600});
            if (!written) {
                (void)os::remove_file(p.temp);
                failed = CommitError{i, std::move(written.error())};
            } else {
                pending.push_back(std::move(p));
            }
        }
    }

    std::vector<fs::path> temps;
    for (const Pending& p : pending) temps.push_back(p.temp);
    // All temps are flushed in one call, and `index` names the first that failed. That temp and
    // every later one are removed and dropped, while earlier ones still get renamed. Example: with
    // three pending and index 1 failing, temps 1 and 2 are removed and only pending[0] is renamed.
    if (auto synced = os::sync_files(temps); !synced) {
        const std::size_t bad = synced.error().index;
        remove_temps(std::span(pending).subspan(bad));
        failed = CommitError{pending[bad].step, std::move(synced.error().error)};
        pending.resize(bad);
    }

    std::size_t renamed = 0;
    for (; renamed < pending.size(); ++renamed) {
        const Pending& p = pending[renamed];
        // A hook that refuses ends the run at once with an unclassified I/O error for that step.
        if (hooks.before_rename && !hooks.before_rename(p.step, *p.target)) {
            return std::unexpected(
                CommitError{p.step, os::IoError::other("commit stopped before its rename")});
        }
        // A damaged file is moved aside first; if that move fails, the temp is not renamed.
        auto replaced = p.damaged ? keep_damaged(*p.target) : std::expected<void, os::IoError>{};
        if (replaced) replaced = rename_with_retry(p.temp, *p.target);
        if (!replaced) {
            remove_temps(std::span(pending).subspan(renamed));
            failed = CommitError{p.step, std::move(replaced.error())};
            break;
        }
    }
    // Only directories of completed renames are flushed, and a flush failure is returned in place
    // of a step's earlier failure.
    if (auto unsynced = sync_directories(std::span(pending).first(renamed)))
        return std::unexpected(*unsynced);
    if (failed) return std::unexpected(std::move(*failed));
    return {};
}

}  // namespace qel::store
