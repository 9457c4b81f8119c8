// Several processes sharing one home: writers that take turns through the store locks, readers that only
// ever see a whole file, and writers killed at any moment.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qel/os/bytes.hpp"
#include "qel/store/atomic.hpp"
#include "qel/store/peeraddrs.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"

namespace fs = std::filesystem;
using namespace qel::store;
using qel::json::Value;

namespace {

// ---- two contents per store --------------------------------------------------------------------

SubnetRecord subnet_record(std::string name, char fill) {
    SubnetRecord r;
    r.name = std::move(name);
    r.seed_hex = std::string(40, fill);
    r.epoch = 7;
    r.created = "1700000000";
    return r;
}

SubnetStore subnets_of(int which) {
    SubnetStore s;
    if (which == 0) {
        s.subnets = {subnet_record("home", 'a')};
    } else {
        s.subnets = {subnet_record("work", 'b'), subnet_record("attic", 'c'), subnet_record("lab", 'd')};
    }
    return s;
}

RosterEntry roster_member(std::string key, std::string label) {
    RosterEntry e;
    e.pubkey_hex = std::move(key);
    e.subnet = "home";
    e.label = std::move(label);
    e.machine_id = std::string(64, 'm');
    e.address = Value::object({{"id", "peer"}, {"addrs", Value::array({"127.0.0.1:1"})}});
    e.last_seen = "1700000000";
    e.lease_epoch = 3;
    return e;
}

RosterStore roster_of(int which) {
    RosterStore r;
    if (which == 0) {
        r.members = {roster_member(std::string(64, '1'), "one")};
    } else {
        r.members = {roster_member(std::string(64, '2'), std::string(500, 'x')),
                     roster_member(std::string(64, '3'), "three")};
        r.tombstones = {Tombstone{std::string(64, '4'), "home", "1700000000000"}};
    }
    return r;
}

PeerAddrStore peers_of(int which) {
    PeerAddrStore p;
    if (which == 0) {
        p.addrs["k"] = Value::object({{"v", "a"}});
    } else {
        p.addrs["k"] = Value::object({{"v", std::string(3000, 'b')}});
        p.addrs["m"] = Value(1);
    }
    return p;
}

bool same_book(const PeerAddrStore& a, const PeerAddrStore& b) {
    if (a.addrs.size() != b.addrs.size()) return false;
    for (const auto& [key, value] : a.addrs) {
        const auto it = b.addrs.find(key);
        if (it == b.addrs.end() || !qel::json::equal(value, it->second)) return false;
    }
    return true;
}

// One store file as the tests below use it: which of the two contents a load gives (-1: neither), and the
// ways to save one of them.
struct StoreKind {
    const char* file;
    std::function<int(const fs::path&)> holds;
    std::function<bool(const fs::path&, int)> save;    // a whole-store save
    std::function<bool(const fs::path&, int)> update;  // a load-change-save
};

template <class Store>
StoreKind kind_of(const char* file, Store (*content)(int), bool (*same)(const Store&, const Store&)) {
    return {file,
            [=](const fs::path& p) {
                const Store loaded = Store::load_from(p);
                for (int which : {0, 1}) {
                    if (same(loaded, content(which))) return which;
                }
                return -1;
            },
            [=](const fs::path& p, int which) { return content(which).save_to(p).has_value(); },
            [=](const fs::path& p, int which) {
                const auto updated = Store::update(p, [&](Store& s) {
                    s = content(which);
                    return true;
                });
                return updated.has_value();
            }};
}

bool same_subnets(const SubnetStore& a, const SubnetStore& b) { return a.subnets == b.subnets; }
bool same_roster(const RosterStore& a, const RosterStore& b) {
    return a.members == b.members && a.tombstones == b.tombstones;
}

const std::vector<StoreKind>& store_kinds() {
    static const std::vector<StoreKind> kinds = {
        kind_of<SubnetStore>("subnet.json", subnets_of, same_subnets),
        kind_of<RosterStore>("roster.json", roster_of, same_roster),
        kind_of<PeerAddrStore>("peer-addrs.json", peers_of, same_book),
    };
    return kinds;
}

// ---- child processes ----------------------------------------------------------------------------

struct Tally {
    std::uint64_t done = 0;
    std::uint64_t bad = 0;
};

// A copy of this test process running `body`; its tally comes back through a pipe. The child
// leaves with _exit, so that nothing of the test framework runs twice.
class Child {
  public:
    static Child start(const std::function<Tally()>& body) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        // The system call itself rather than fork(): the sanitizers' fork handlers lock and unlock tables
        // of megabytes around every fork, which costs each child and this process thousands of copied
        // pages. No other thread runs while these tests do, so nothing those handlers guard is held.
        const pid_t pid = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
        if (pid < 0) std::abort();
        if (pid == 0) {
            ::close(fds[0]);
            const Tally tally = body();
            const bool sent = ::write(fds[1], &tally, sizeof tally) == static_cast<ssize_t>(sizeof tally);
            ::_exit(sent ? 0 : 1);
        }
        ::close(fds[1]);
        return Child(pid, fds[0]);
    }

    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), fd_(std::exchange(other.fd_, -1)) {}
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // Waits for the child's end; its tally, or none when it did not finish its body.
    std::optional<Tally> finish() {
        Tally tally;
        std::size_t got = 0;
        while (got < sizeof tally) {
            const ssize_t n = ::read(fd_, reinterpret_cast<char*>(&tally) + got, sizeof tally - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        int status = 0;
        ::waitpid(std::exchange(pid_, -1), &status, 0);
        if (got != sizeof tally || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return tally;
    }

    // Kills the child at once and waits for it.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    }

    int fd() const { return fd_; }

  private:
    Child(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    pid_t pid_;
    int fd_;
};

// Whether something can be read from `fd` without waiting.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A closed pipe without data reports only POLLHUP.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

class MultiProcess : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::pipe(stop_), 0); }
    void TearDown() override {
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    fs::path path(const StoreKind& kind) const { return dir_.path() / "identity" / kind.file; }

    // In memory when the machine has a tmpfs there: what is tested is how the writers take turns, and a
    // disk's sync latency under a busy machine would only slow the thousands of saves down.
    static qel::os::TempDir temp_dir() {
        std::error_code ec;
        const bool shm = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
        qel::os::ScopedEnv tmpdir("TMPDIR", shm ? std::optional<std::string_view>("/dev/shm") : std::nullopt);
        return qel::os::TempDir::create().value();
    }

    qel::os::TempDir dir_ = temp_dir();
    int stop_[2] = {-1, -1};
};

constexpr int SAVES_PER_WRITER = 1000;
constexpr int KILLS = 500;

TEST_F(MultiProcess, TwoWritersAndAReaderOfEachStore) {
    const auto started = std::chrono::steady_clock::now();
    // The three stores of one home at once: for each, two writers and a reader that loads until told.
    struct Running {
        Child reader;
        std::vector<Child> writers;
    };
    std::vector<Running> running;
    const int stop_fd = stop_[0];
    for (const StoreKind& kind : store_kinds()) {
        const fs::path file = path(kind);
        ASSERT_TRUE(kind.save(file, 0)) << kind.file;
        Child reader = Child::start([&kind, file, stop_fd] {
            Tally t;
            // At least one load, however quickly the writers end.
            do {
                ++t.done;
                if (kind.holds(file) < 0) ++t.bad;
            } while (!readable(stop_fd));
            return t;
        });
        std::vector<Child> writers;
        for (int w = 0; w < 2; ++w) {
            writers.push_back(Child::start([&kind, file, w] {
                Tally t;
                for (int i = 0; i < SAVES_PER_WRITER; ++i) {
                    ++t.done;
                    if (!kind.save(file, (i + w) % 2)) ++t.bad;
                }
                return t;
            }));
        }
        running.push_back(Running{std::move(reader), std::move(writers)});
    }

    std::vector<std::uint64_t> saves(running.size(), 0);
    for (std::size_t k = 0; k < running.size(); ++k) {
        for (auto& writer : running[k].writers) {
            const auto tally = writer.finish();
            ASSERT_TRUE(tally) << store_kinds()[k].file;
            EXPECT_EQ(tally->done, static_cast<std::uint64_t>(SAVES_PER_WRITER)) << store_kinds()[k].file;
            EXPECT_EQ(tally->bad, 0u) << "failed saves of " << store_kinds()[k].file;
            saves[k] += tally->done;
        }
    }
    ASSERT_EQ(::write(stop_[1], "x", 1), 1);
    std::string figures;
    for (std::size_t k = 0; k < running.size(); ++k) {
        const StoreKind& kind = store_kinds()[k];
        const auto loads = running[k].reader.finish();
        ASSERT_TRUE(loads) << kind.file;
        EXPECT_EQ(loads->bad, 0u) << "loads of " << kind.file << " that gave neither content, of "
                                  << loads->done;
        EXPECT_GE(kind.holds(path(kind)), 0) << kind.file;
        EXPECT_FALSE(fs::exists(temp_path_for(path(kind)))) << kind.file;
        figures += std::string(" ") + kind.file + ": " + std::to_string(saves[k]) + " saves, " +
                   std::to_string(loads->done) + " loads;";
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("two writers and a reader of each store:%s %lld ms\n", figures.c_str(),
                static_cast<long long>(ms.count()));
}

TEST_F(MultiProcess, LoadChangeSavesOfTwoProcessesLoseNothing) {
    const fs::path file = dir_.path() / "identity" / "peer-addrs.json";
    std::vector<Child> writers;
    constexpr int KEYS = 100;
    for (const char* prefix : {"a", "b"}) {
        writers.push_back(Child::start([&, prefix] {
            Tally t;
            for (int i = 0; i < KEYS; ++i) {
                ++t.done;
                if (!PeerAddrStore::record(file, prefix + std::to_string(i), Value(i))) ++t.bad;
            }
            return t;
        }));
    }
    for (auto& writer : writers) {
        const auto tally = writer.finish();
        ASSERT_TRUE(tally);
        EXPECT_EQ(tally->bad, 0u);
    }
    const auto book = PeerAddrStore::load_from(file);
    EXPECT_EQ(book.addrs.size(), 2u * KEYS);
}

TEST_F(MultiProcess, AWriterKilledAtAnyMomentLeavesOldOrNewFiles) {
    const auto started = std::chrono::steady_clock::now();
    for (const StoreKind& kind : store_kinds()) ASSERT_TRUE(kind.save(path(kind), 0));

    std::mt19937 random(20240613);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    const std::size_t stores = store_kinds().size();
    // How long a fresh writer takes for its first save of each store: a few are timed before the kills.
    constexpr int TIMED = 3;
    std::vector<std::vector<std::chrono::microseconds>> first_saves(stores);
    const auto median = [&](std::size_t k) { return first_saves[k][first_saves[k].size() / 2]; };
    int kills = 0, temps_left = 0, saved_anew = 0;
    for (int run = 0; kills < KILLS; ++run) {
        const std::size_t target = static_cast<std::size_t>(run) % stores;
        const bool timing = first_saves[target].size() < TIMED;
        int marks[2];
        ASSERT_EQ(::pipe(marks), 0);
        std::vector<int> before;
        for (const StoreKind& kind : store_kinds()) before.push_back(kind.holds(path(kind)));
        // The writer saves one store again and again, the whole-store save and the load-change-save by
        // turns, and says when it starts and when its first save is done.
        Child writer = Child::start([&] {
            ::close(marks[0]);
            if (::write(marks[1], "s", 1) != 1) return Tally{0, 1};
            const StoreKind& kind = store_kinds()[target];
            for (int i = 0;; ++i) {
                const bool whole = (i + run / static_cast<int>(stores)) % 2 == 0;
                if (!(whole ? kind.save : kind.update)(path(kind), (before[target] + i + 1) % 2))
                    return Tally{0, 1};
                if (i == 0 && ::write(marks[1], "d", 1) != 1) return Tally{0, 1};
            }
        });
        ::close(marks[1]);
        char mark;
        ASSERT_EQ(::read(marks[0], &mark, 1), 1) << "the writer did not start";
        const auto start = std::chrono::steady_clock::now();
        if (timing) {
            ASSERT_EQ(::read(marks[0], &mark, 1), 1) << "the writer stopped in its first save";
            first_saves[target].push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start));
            std::sort(first_saves[target].begin(), first_saves[target].end());
        } else {
            // A random point of the first save, whatever the machine's speed: anywhere in it.
            ::usleep(static_cast<useconds_t>(fraction(random) * static_cast<double>(median(target).count())));
        }
        ::close(marks[0]);
        writer.kill();
        if (!timing) ++kills;
        // A tally in the pipe means the writer stopped on a failed save.
        ASSERT_FALSE(readable(writer.fd())) << "a save failed in run " << run;

        for (std::size_t k = 0; k < stores; ++k) {
            const StoreKind& kind = store_kinds()[k];
            const fs::path file = path(kind);
            const int now = kind.holds(file);
            ASSERT_GE(now, 0) << kind.file << " after run " << run;
            if (!timing && now != before[k]) ++saved_anew;
            if (!timing && fs::exists(temp_path_for(file))) ++temps_left;
        }
    }
    // A temporary file left by a killed writer is no hindrance to the next save, whatever it holds.
    for (const StoreKind& kind : store_kinds()) {
        if (!fs::exists(temp_path_for(path(kind)))) {
            ASSERT_TRUE(qel::os::write_file(temp_path_for(path(kind)), qel::os::as_bytes("{\"torn")));
        }
        ASSERT_TRUE(kind.update(path(kind), 1)) << kind.file;
        EXPECT_EQ(kind.holds(path(kind)), 1);
        EXPECT_FALSE(fs::exists(temp_path_for(path(kind))));
        EXPECT_FALSE(fs::exists(damaged_path_for(path(kind)))) << "no store file was ever damaged";
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::string firsts;
    for (std::size_t k = 0; k < stores; ++k) firsts += " " + std::to_string(median(k).count());
    std::printf(
        "killed writers: %d kills, %d files found saved anew, %d temporary files left, first saves%s us, "
        "%lld ms\n",
        kills, saved_anew, temps_left, firsts.c_str(), static_cast<long long>(ms.count()));
}

}  // namespace
