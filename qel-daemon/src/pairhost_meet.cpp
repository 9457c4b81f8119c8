/*
 * Finds a pairing partner through per-step meet servers. The joiner retries `meet_connect` under
 * the current TOTP step until a connection succeeds or `meet_give_up` has elapsed. On the host
 * side, a scheduler spawns one meet server per attached subnet each step. It then sleeps until the
 * next step boundary and hands the new servers to a `ServerTasks` list, whose move assignment
 * aborts the servers it held before. Each server binds once and answers meet requests until it is
 * aborted, reporting progress through the status-line builders.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "qel/daemon/pairhost.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/os/os.hpp"
#include "qel/store/attachment.hpp"
#include "qel/store/subnet.hpp"

namespace qel::daemon {

using net::pairing::MeetError;
using net::pairing::MeetServer;

// ---- the joiner's side --------------------------------------------------------------------------

rt::Task<std::expected<quic::Connection, PairError>> connect_through_meet(net::NetEndpoint endpoint,
                                                                          std::string subnet,
                                                                          JoinOptions options) {
    // The give-up limit is measured on the monotonic clock, while each attempt's step comes from
    // the wall clock `options.clock`.
    const auto start = options.monotonic();
    for (;;) {
        // The step is recomputed on every attempt, so a retry made after a step boundary uses the
        // new step.
        const std::uint64_t step = net::pairing::totp_step(options.clock()).first;
        auto connection = co_await net::pairing::meet_connect(endpoint, subnet, step);
        if (connection) co_return std::move(*connection);
        // The limit is checked only after a failed attempt, so at least one attempt is made even
        // when `meet_give_up` is zero.
        if (options.monotonic() - start >= options.meet_give_up) {
            co_return std::unexpected(PairError::no_seed_holder(net::pairing::to_string(connection.error())));
        }
        const rt::Duration pause = MEET_RETRY_PAUSE;
        co_await options.sleep(pause);
    }
}

// ---- status lines -------------------------------------------------------------------------------

std::string meet_up_line(std::string_view subnet, std::uint64_t step, std::string_view id_hex,
                         std::string_view addr) {
    return "PAIR_MEET_UP:" + std::string(subnet) + " step=" + std::to_string(step) +
           " id=" + std::string(id_hex) + " addr=" + std::string(addr);
}

std::string meet_bind_fail_line(std::string_view subnet, const net::EndpointError& e) {
    return "PAIR_MEET_BIND_FAIL:" + std::string(subnet) + ": " + net::to_string(e);
}

std::string meet_answered_line(std::string_view subnet, std::uint64_t step) {
    return "PAIR_MEET_ANSWERED:" + std::string(subnet) + " step=" + std::to_string(step);
}

std::string meet_serve_err_line(std::string_view subnet, const MeetError& e) {
    return "PAIR_MEET_SERVE_ERR:" + std::string(subnet) + ": " + net::pairing::to_string(e);
}

// ---- servers and scheduler ----------------------------------------------------------------------

std::uint64_t meet_sleep_secs(std::uint64_t now) {
    // `boundary` is the start of the step after the current one. For example, with boundary 90 and
    // now 88, wait is 2, and the result is the larger of 2 and `MEET_MIN_SLEEP_SECS`. A now past
    // the boundary gives 0 before that floor is applied.
    const std::uint64_t step = net::pairing::totp_step(now).first;
    const std::uint64_t boundary = (step + 1) * net::pairing::TOTP_STEP_SECS;
    const std::uint64_t wait = now > boundary ? 0 : boundary - now;
    return std::max(wait, MEET_MIN_SLEEP_SECS);
}

net::BindMode meet_bind_mode(net::BindMode host_bind) {
    // A fixed-port bind is replaced by the default `BindMode` for meet servers. Every other mode
    // is passed through unchanged.
    if (host_bind.kind == net::BindMode::Kind::Port) return net::BindMode{};
    return host_bind;
}

rt::Task<void> serve_meet_subnet(net::RelayChoice relay, std::string subnet, std::uint64_t step,
                                 net::PeerAddress reply, bool no_publish, net::BindMode bind) {
    auto server = co_await MeetServer::bind(subnet, step, std::move(relay), no_publish, bind);
    // A failed bind ends this subnet's server for the step. The scheduler binds again only on its
    // next pass.
    if (!server) {
        os::status_line(meet_bind_fail_line(subnet, server.error()));
        co_return;
    }
    const net::NetEndpoint& endpoint = server->endpoint();
    os::status_line(meet_up_line(subnet, step, net::endpoint_id_hex(endpoint),
                                 quic::to_string(net::endpoint_addr(endpoint))));
    // The loop never returns on its own: it ends only when the scheduler aborts the task. After
    // each serve error it pauses for `MEET_SERVE_ERROR_PAUSE` on the runtime's clock rather than
    // through the options.
    for (;;) {
        auto served = co_await server->serve_one(reply);
        if (served) {
            os::status_line(meet_answered_line(subnet, step));
            continue;
        }
        os::status_line(meet_serve_err_line(subnet, served.error()));
        const rt::Duration pause = MEET_SERVE_ERROR_PAUSE;
        co_await rt::sleep(pause);
    }
}

namespace {

// The servers of one step. Whoever drops the list aborts them: the scheduler owns its servers.
class ServerTasks {
  public:
    ServerTasks() = default;
    // The source is left with an empty list, so its destructor aborts nothing.
    ServerTasks(ServerTasks&& other) noexcept : tasks_(std::exchange(other.tasks_, {})) {}
    ServerTasks& operator=(ServerTasks&& other) noexcept {
        // The tasks held until now are aborted before the new ones are taken over. This is how the
        // scheduler stops an earlier step's servers.
        abort();
        tasks_ = std::exchange(other.tasks_, {});
        return *this;
    }
    ~ServerTasks() { abort(); }

    void add(rt::AbortHandle task) { tasks_.push_back(std::move(task)); }
    void abort() {
        for (const auto& task : tasks_) task.abort();
        tasks_.clear();
    }

  private:
    std::vector<rt::AbortHandle> tasks_;
};

// The names of the attached subnets, in store order.
std::vector<std::string> attached_subnets() {
    // A subnet is kept unless the attachment store marks it detached.
    const auto attachment = store::AttachmentStore::load();
    std::vector<std::string> names;
    for (const auto& record : store::SubnetStore::load().subnets) {
        if (!attachment.is_detached(record.name)) names.push_back(record.name);
    }
    return names;
}

}  // namespace

rt::Task<void> run_meet_scheduler(net::NetEndpoint endpoint, net::RelayChoice relay, bool no_publish,
                                  net::BindMode bind) {
    return run_meet_scheduler(std::move(endpoint), std::move(relay), no_publish, bind,
                              MeetSchedulerOptions{});
}

rt::Task<void> run_meet_scheduler(net::NetEndpoint endpoint, net::RelayChoice relay, bool no_publish,
                                  net::BindMode bind, MeetSchedulerOptions options) {
    // The current runtime's handle is kept so that every server is spawned on the runtime the
    // scheduler runs on.
    const rt::Handle runtime = rt::Handle::current();
    ServerTasks running;
    for (;;) {
        const std::uint64_t step = net::pairing::totp_step(options.clock()).first;
        // Each step's servers stay up through the following step as well. They are replaced, and
        // so aborted, only after the next pass's sleep has ended.
        ServerTasks started;
        for (auto& name : attached_subnets()) {
            started.add(runtime.spawn(
                options.serve(relay, std::move(name), step, net::endpoint_addr(endpoint), no_publish, bind)));
        }
        // Read again: loading and binding may have taken this pass past a boundary.
        const rt::Duration wait = std::chrono::seconds(meet_sleep_secs(options.clock()));
        co_await options.sleep(wait);
        // Assigning over `running` aborts the servers of two passes back.
        running = std::move(started);
    }
}

void spawn_meet_scheduler(const rt::Handle& runtime, net::NetEndpoint endpoint, net::RelayChoice relay,
                          bool no_publish, net::BindMode bind) {
    spawn_meet_scheduler(runtime, std::move(endpoint), std::move(relay), no_publish, bind,
                         MeetSchedulerOptions{});
}

void spawn_meet_scheduler(const rt::Handle& runtime, net::NetEndpoint endpoint, net::RelayChoice relay,
                          bool no_publish, net::BindMode bind, MeetSchedulerOptions options) {
    // `meet_bind_mode` is applied here. Calling `run_meet_scheduler` directly passes `bind`
    // through unchanged.
    runtime.spawn(run_meet_scheduler(std::move(endpoint), std::move(relay), no_publish, meet_bind_mode(bind),
                                     std::move(options)));
}

}  // namespace qel::daemon
