// Two machines on one link for a test: two network namespaces joined by a veth pair (made with
// `ip`, as root), and a way to run a piece of the test as a process inside either of them.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace qel::quic::testing {

// Waits for `pid` at most `limit`; kills it past that. The exit status, or none when killed.
inline std::optional<int> wait_child(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class NetnsPair {
  public:
    // Addresses of the two ends; IPv6 link-local addresses come up too (without duplicate detection,
    // so that they are usable at once).
    static constexpr const char* ADDR_A = "10.231.0.1";
    static constexpr const char* ADDR_B = "10.231.0.2";

    NetnsPair() {
        std::string id = std::to_string(getpid());
        a_ = "qelt" + id + "a";
        b_ = "qelt" + id + "b";
        if (geteuid() != 0) {
            why_ = "needs root to make network namespaces";
            return;
        }
        if (!run("ip netns add " + a_) || !run("ip netns add " + b_)) {
            why_ = "cannot make network namespaces with `ip netns add` (is iproute2 installed?)";
            return;
        }
        made_ = true;
        const std::string va = "qv" + id + "a", vb = "qv" + id + "b";
        bool ok = true;
        for (const auto& ns : {a_, b_}) {
            ok = ok &&
                 run("ip netns exec " + ns + " sh -c 'echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad'");
            ok = ok && run("ip -n " + ns + " link set lo up");
        }
        ok = ok && run("ip -n " + a_ + " link add " + va + " type veth peer name " + vb + " netns " + b_);
        ok = ok && run("ip -n " + a_ + " addr add " + ADDR_A + "/24 dev " + va);
        ok = ok && run("ip -n " + b_ + " addr add " + ADDR_B + "/24 dev " + vb);
        ok = ok && run("ip -n " + a_ + " link set " + va + " up");
        ok = ok && run("ip -n " + b_ + " link set " + vb + " up");
        if (!ok) why_ = "cannot join the namespaces with a veth pair";
    }
    ~NetnsPair() {
        if (made_) {
            run("ip netns del " + a_);
            run("ip netns del " + b_);
        }
    }
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    // Empty when the pair is up; otherwise why it could not be made.
    const std::string& unavailable() const { return why_; }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

    // Runs `body` in a child process inside namespace `ns`; the child's exit status is 0 when
    // `body` returns true.
    static pid_t spawn_in(const std::string& ns, const std::function<bool()>& body) {
        pid_t pid = fork();
        if (pid != 0) return pid;
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(2);
        close(fd);
        _exit(body() ? 0 : 1);
    }

  private:
    static bool run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    std::string a_, b_, why_;
    bool made_ = false;
};

}  // namespace qel::quic::testing
