// A small internet for tests, made of network namespaces (as root, with `ip` and `iptables`):
//
//   h1 10.77.1.2 -- nat1 (MASQUERADE; new inbound connections dropped) 203.0.113.101 --+
//                                                                                      +-- wan
//                                                                                      203.0.113.0/24:
//   h2 10.77.2.2 -- nat2 (MASQUERADE --random-fully)                   203.0.113.102 --+   TURN .1, DHT
//   .11-.15,
//                                                                                          a public host .20
//
// nat1 keeps a mapping per inside socket, so a peer it has sent to may answer (hole punching works
// against it); nat2 picks a new outside port for every destination, so nothing gets in that the
// inside did not send to exactly (punching cannot work).
//
// Every namespace is named after the test process; the lab removes them when it goes, and one that
// a crashed run left behind is removed by the next lab. Processes the lab starts die with the test
// (parent-death signal) and are killed by their owners' destructors. Tests that cannot start DHT nodes
// of their own run the qel_lab_dht program (src/lab_dht.cpp) on the public side.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/quic/quic.hpp"
#include "qel/testing/sockaddr.hpp"

namespace qel::quic::testing {

// Runs a shell command, output discarded; true when it exits 0.
inline bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Moves the calling thread into the named namespace (threads it starts afterwards are in it too).
inline bool enter_netns(const std::string& ns) {
    if (ns.empty()) return true;
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// Runs `body` on a new thread inside the namespace and hands back its result: sockets, endpoints
// and DHT nodes made there live in that namespace for good.
template <class F>
auto start_in(const std::string& ns, F body) -> std::future<decltype(body())> {
    using R = decltype(body());
    std::packaged_task<R()> task([ns, body = std::move(body)]() mutable -> R {
        if (!enter_netns(ns)) {
            ADD_FAILURE() << "cannot enter network namespace " << ns;
            std::abort();
        }
        return body();
    });
    auto f = task.get_future();
    std::thread(std::move(task)).detach();
    return f;
}
template <class F>
auto run_in(const std::string& ns, F body) {
    auto f = start_in(ns, std::move(body));
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "a task in namespace " << ns << " did not finish";
        std::abort();
    }
    return f.get();
}

// A process started by a test: killed when its owner goes, and when the test process dies.
class Child {
  public:
    Child() = default;
    // Runs `argv` inside the namespace with standard output and error going to `log`, and `env` added
    // to this process's environment. What the new process needs is made before the fork: the copy
    // of a test that runs threads may only make system calls until it execs.
    static Child exec_in(const std::string& ns, const std::vector<std::string>& argv, const std::string& log,
                         const std::vector<std::string>& env = {}) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const std::string netns = ns.empty() ? std::string() : "/run/netns/" + ns;
        Child c;
        c.pid_ = fork();
        if (c.pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (!netns.empty()) {
                int nsfd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
                if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
            }
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        return c;
    }
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Child& operator=(Child&& o) noexcept {
        if (this != &o) {
            stop();
            pid_ = std::exchange(o.pid_, -1);
        }
        return *this;
    }
    ~Child() { stop(); }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // The exit status, waiting at most `limit`; none when it was killed or did not end in time (it
    // is killed then).
    std::optional<int> wait(std::chrono::seconds limit) {
        if (pid_ <= 0) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return std::nullopt;
            }
            if (r < 0 || std::chrono::steady_clock::now() > deadline) {
                stop();
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // SIGTERM, then SIGKILL after a second.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// A UDP socket bound to `where`, made inside the namespace (empty: the test's own).
inline int udp_socket_in(const std::string& ns, const SocketAddr& where) {
    return run_in(ns, [where] {
        int fd = socket(where.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto sa = to_sockaddr_storage(where);
        if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&sa.first), sa.second) != 0) {
            close(fd);
            fd = -1;
        }
        return fd;
    });
}

// The next datagram on `fd` within `limit`, with its source; none on time-out.
inline std::optional<std::pair<Bytes, SocketAddr>> receive(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes buf(65536);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    auto src = from_sockaddr_storage(from, len);
    if (!src) return std::nullopt;
    return std::make_pair(std::move(buf), *src);
}

inline bool send_to(int fd, ByteView data, const SocketAddr& to) {
    const auto sa = to_sockaddr_storage(to);
    return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&sa.first), sa.second) ==
           static_cast<ssize_t>(data.size());
}

// Whether a STUN server answers at `server` within `limit`: a Binding request (RFC 5389's 20-byte
// header, no attributes), sent every 200 ms, and any datagram from there that carries its transaction.
inline bool answers_stun(int fd, const SocketAddr& server, std::chrono::seconds limit) {
    Bytes request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 12; ++i) request.push_back(static_cast<std::uint8_t>(0x5A ^ (i * 37)));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        send_to(fd, request, server);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < until) {
            auto got = receive(fd, std::chrono::milliseconds(50));
            if (got && got->second == server && got->first.size() >= 20 &&
                std::equal(request.begin() + 8, request.end(), got->first.begin() + 8))
                return true;
        }
    }
    return false;
}

// A free UDP port on `ip` in the namespace, as the system picks one.
inline std::uint16_t free_udp_port(const std::string& ns, const SocketAddr& ip) {
    int fd = udp_socket_in(ns, ip);
    if (fd < 0) return 0;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    auto a = from_sockaddr_storage(sa, len);
    return a ? a->port() : 0;
}

// A temporary directory, removed with everything in it when it goes.
class TempDir {
  public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "qel-lab-XXXXXX").string();
        if (mkdtemp(t.data()) != nullptr) path_ = t;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A coturn server with a configuration of its own (long-term credentials, one user), listening on
// UDP only, started in a namespace (empty: the test's own).
class Coturn {
  public:
    static constexpr const char* BINARY = "/usr/bin/turnserver";
    static constexpr const char* REALM = "qel.test";
    static constexpr const char* USER = "alice";
    static constexpr const char* PASSWORD = "wonderland";

    // Why no coturn can be started here, or empty.
    static std::string unavailable() {
        return access(BINARY, X_OK) == 0 ? "" : std::string(BINARY) + " is missing (apt-get install coturn)";
    }

    Coturn(std::string ns, const SocketAddr& listen, std::vector<std::string> extra = {})
        : ns_(std::move(ns)) {
        if (!unavailable().empty() || dir_.path().empty()) return;
        SocketAddr where = listen;
        if (where.port() == 0) where = with_port(listen, free_udp_port(ns_, listen));
        addr_ = where;
        const std::string ip = ip_text(where);
        std::ofstream conf(dir_.path() / "turnserver.conf");
        conf << "listening-ip=" << ip << "\nrelay-ip=" << ip << "\nlistening-port=" << where.port()
             << "\nmin-port=49152\nmax-port=65535\nlt-cred-mech\nuser=" << USER << ":" << PASSWORD
             << "\nrealm=" << REALM << "\nno-tcp\nno-tls\nno-dtls\nno-tcp-relay\nno-cli\nno-rfc5780\n"
             << "no-multicast-peers\nno-software-attribute\nsimple-log\nuserdb="
             << (dir_.path() / "turndb").string() << "\npidfile=" << (dir_.path() / "turnserver.pid").string()
             << "\nlog-file=" << (dir_.path() / "turn.log").string() << "\n";
        for (const auto& line : extra) conf << line << "\n";
        conf.close();
        process_ = Child::exec_in(ns_, {BINARY, "-c", (dir_.path() / "turnserver.conf").string()},
                                  (dir_.path() / "stdout.log").string());
        // Up once it answers a Binding request.
        int fd = udp_socket_in(ns_, with_port(where, 0));
        if (fd >= 0) {
            ready_ = answers_stun(fd, where, std::chrono::seconds(20));
            close(fd);
        }
    }
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;
    // One on 127.0.0.1 that also relays to peers on loopback.
    static std::unique_ptr<Coturn> on_loopback() {
        return std::make_unique<Coturn>("", SocketAddr::v4({127, 0, 0, 1}, 0),
                                        std::vector<std::string>{"allow-loopback-peers"});
    }

    // Empty once the server answers; otherwise why not.
    std::string failure() const {
        if (!unavailable().empty()) return unavailable();
        if (!ready_) return "coturn did not answer at " + to_string(addr_) + "; its log: " + log();
        return "";
    }
    const SocketAddr& address() const { return addr_; }
    std::string log() const {
        std::ifstream in(dir_.path() / "turn.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::string ns_;
    TempDir dir_;
    SocketAddr addr_;
    Child process_;
    bool ready_ = false;
};

// The lab. `unavailable()` is empty when it is up.
class NatLab {
  public:
    enum class Site { Wan, Nat1, Nat2, Host1, Host2 };

    static constexpr std::array<std::uint8_t, 4> TURN_IP{203, 0, 113, 1};
    static constexpr std::array<std::uint8_t, 4> PUBLIC_HOST_IP{203, 0, 113, 20};
    static constexpr std::array<std::uint8_t, 4> NAT1_WAN_IP{203, 0, 113, 101};
    static constexpr std::array<std::uint8_t, 4> NAT2_WAN_IP{203, 0, 113, 102};
    static constexpr std::array<std::uint8_t, 4> HOST1_IP{10, 77, 1, 2};
    static constexpr std::array<std::uint8_t, 4> HOST2_IP{10, 77, 2, 2};
    static constexpr int DHT_NODES = 5;
    // The i-th DHT node's address (0 to 4): 203.0.113.11 to .15.
    static SocketAddr dht_ip(int i) {
        return SocketAddr::v4({203, 0, 113, static_cast<std::uint8_t>(11 + i)}, 0);
    }

    NatLab() {
        if (geteuid() != 0) {
            why_ = "needs root to make network namespaces";
            return;
        }
        if (!sh("command -v ip") || !sh("command -v iptables")) {
            why_ = "needs `ip` and `iptables` (apt-get install iproute2 iptables)";
            return;
        }
        sweep_stale();
        const std::string id = std::to_string(getpid());
        for (const char* role : {"wan", "nat1", "nat2", "h1", "h2"})
            names_.push_back(PREFIX + id + "-" + role);
        for (const auto& n : names_) {
            if (!sh("ip netns add " + n)) {
                why_ = "cannot make network namespaces with `ip netns add`";
                return;
            }
            made_.push_back(n);
            if (!sh("ip -n " + n + " link set lo up")) why_ = "cannot bring up loopback in " + n;
        }
        const auto& wan = ns(Site::Wan);
        bool ok = why_.empty();
        auto run = [&](const std::string& cmd) {
            if (ok && !sh(cmd)) {
                ok = false;
                why_ = "lab set-up failed at: " + cmd;
            }
        };
        run("ip -n " + wan + " link add br0 type bridge");
        run("ip -n " + wan + " link set br0 up");
        run("ip -n " + wan + " addr add 203.0.113.1/24 dev br0");
        for (int i = 0; i < DHT_NODES; ++i)
            run("ip -n " + wan + " addr add 203.0.113." + std::to_string(11 + i) + "/24 dev br0");
        run("ip -n " + wan + " addr add 203.0.113.20/24 dev br0");
        struct Router {
            Site router, host;
            const char* wan_ip;
            const char* lan;  // the inside /24's first three parts
            const char* masquerade;
        };
        const Router routers[] = {{Site::Nat1, Site::Host1, "203.0.113.101", "10.77.1", ""},
                                  {Site::Nat2, Site::Host2, "203.0.113.102", "10.77.2", " --random-fully"}};
        int n = 0;
        for (const auto& r : routers) {
            const auto& rt = ns(r.router);
            const auto& host = ns(r.host);
            const std::string port = "r" + std::to_string(++n);
            run("ip -n " + wan + " link add " + port + " type veth peer name wan netns " + rt);
            run("ip -n " + wan + " link set " + port + " master br0 up");
            run("ip -n " + rt + " addr add " + std::string(r.wan_ip) + "/24 dev wan");
            run("ip -n " + rt + " link set wan up");
            run("ip -n " + rt + " link add lan type veth peer name eth0 netns " + host);
            run("ip -n " + rt + " addr add " + std::string(r.lan) + ".1/24 dev lan");
            run("ip -n " + rt + " link set lan up");
            run("ip netns exec " + rt + " sysctl -qw net.ipv4.ip_forward=1");
            run("ip netns exec " + rt + " iptables -t nat -A POSTROUTING -o wan -j MASQUERADE" +
                r.masquerade);
            run("ip -n " + host + " addr add " + std::string(r.lan) + ".2/24 dev eth0");
            run("ip -n " + host + " link set eth0 up");
            run("ip -n " + host + " route add default via " + std::string(r.lan) + ".1");
        }
        // nat1: answers to what the inside sent get in, nothing else does. Dropped on the way to the
        // router itself too: a datagram that got that far would leave a connection-tracking entry
        // behind, and the router would then map the inside socket to another port for that peer.
        const auto& nat1 = ns(Site::Nat1);
        for (const char* chain : {"FORWARD", "INPUT"}) {
            run("ip netns exec " + nat1 + " iptables -A " + chain +
                " -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT");
            run("ip netns exec " + nat1 + " iptables -A " + chain + " -i wan -j DROP");
        }
    }
    ~NatLab() {
        for (const auto& n : made_) sh("ip netns del " + n);
    }
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    const std::string& unavailable() const { return why_; }
    const std::string& ns(Site s) const { return names_.at(static_cast<std::size_t>(s)); }

  private:
    static constexpr const char* PREFIX = "qel-lab-";

    // Namespaces of lab runs whose process is gone.
    static void sweep_stale() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(PREFIX, 0) != 0) continue;
            const std::string rest = name.substr(std::string(PREFIX).size());
            const std::string pid = rest.substr(0, rest.find('-'));
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (std::filesystem::exists("/proc/" + pid)) continue;
            sh("ip netns del " + name);
        }
    }

    std::vector<std::string> names_, made_;
    std::string why_;
};

}  // namespace qel::quic::testing
