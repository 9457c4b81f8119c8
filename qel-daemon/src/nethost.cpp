/*
 * Runs the network host: a runtime and a bound endpoint whose accept loop admits peers, registers
 * each connection and its streams in shared tables, and buffers what the streams receive until a
 * local client takes it. Buffered bytes are bounded per stream by chunk count, byte bound and an
 * optional reader window, and across the host by a BufferCount whose refusals park the stream
 * reader until chunks are taken or released. Stream data, stream ends and presence events also go
 * to an attached ClientWriter, which queues framed envelopes, writes what the sink accepts now,
 * spawns a drain task for the rest and cuts off a client whose queue outgrows its limit.
 */
#include "qel/daemon/nethost.hpp"

#include <algorithm>
#include <utility>

#include "nethost_tasks.hpp"
#include "qel/net/pairing/ntp.hpp"

namespace qel::daemon {

// ---- client writer ------------------------------------------------------------------------------

struct ClientWriter::Shared {
    // Guarded by the lock of Shared::queue: write_queued, cut and the drain mark touch these
    // fields only while it is held.
    struct Queue {
        std::deque<os::Bytes> frames;  // whole frames, oldest first; the first may be partly written
        std::size_t written = 0;       // of the first frame
        std::size_t bytes = 0;         // queued and not yet written
        bool draining = false;         // a task writes the rest as the client reads
        // Once set, nothing in the writer clears it: later frames are refused and the sink has
        // been closed.
        bool cut_off = false;
    };

    Shared(std::shared_ptr<ByteSink> s, std::size_t l) : sink(std::move(s)), limit(l) {}

    // Writes queued bytes until the client takes no more; a failed write cuts the client off, since a
    // frame cut short leaves nothing after it readable.
    std::expected<void, os::IoError> write_queued(Queue& queue) const {
        while (!queue.frames.empty()) {
            const os::Bytes& frame = queue.frames.front();
            auto n = sink->write_now(os::ByteView(frame).subspan(queue.written));
            // A flush follows only the write that completes a frame, so each finished frame is
            // flushed once; a failed flush counts as a failed write and cuts the client.
            if (n && *n > 0 && queue.written + *n == frame.size()) n = flush_after(*n);
            if (!n) {
                cut(queue);
                return std::unexpected(std::move(n.error()));
            }
            // Zero means the sink has no room now; the rest stays queued for the drain task or the
            // next write_frame.
            if (*n == 0) return {};
            // bytes drops by what was written, so a partly written first frame counts only its
            // unwritten rest.
            queue.written += *n;
            queue.bytes -= *n;
            if (queue.written == frame.size()) {
                queue.frames.pop_front();
                queue.written = 0;
            }
        }
        return {};
    }

    // `written`, once the sink has flushed the frame it completed.
    std::expected<std::size_t, os::IoError> flush_after(std::size_t written) const {
        if (auto flushed = sink->flush(); !flushed) return std::unexpected(std::move(flushed.error()));
        return written;
    }

    void cut(Queue& queue) const {
        queue.cut_off = true;
        queue.frames.clear();
        queue.written = 0;
        queue.bytes = 0;
        sink->close();
    }

    // Clears a draining task's mark however the task ends, its runtime's shutdown included.
    class DrainMark {
      public:
        explicit DrainMark(Locked<Queue>& queue) : queue_(&queue) {}
        DrainMark(const DrainMark&) = delete;
        DrainMark& operator=(const DrainMark&) = delete;
        // Without this, a drain task destroyed mid-wait would leave draining set, and no later
        // write_frame would ever start another drain.
        ~DrainMark() {
            if (queue_) queue_->lock()->draining = false;
        }
        // The task clears the mark itself, under the lock it already holds.
        void disarm() { queue_ = nullptr; }

      private:
        Locked<Queue>* queue_;
    };

    const std::shared_ptr<ByteSink> sink;
    // Bounds the bytes queued and not yet written, the new frame included; going over it cuts the
    // client.
    const std::size_t limit;
    Locked<Queue> queue;
};

namespace {
os::IoError cut_off_error() { return os::IoError::other("client cut off"); }
}  // namespace

ClientWriter::ClientWriter(std::shared_ptr<ByteSink> sink, std::size_t queue_limit)
    : shared_(std::make_shared<Shared>(std::move(sink), queue_limit)) {}

std::expected<void, os::IoError> ClientWriter::write_frame(const Envelope& envelope) const {
    auto frame = encode_envelope_frame(envelope);
    if (!frame) return std::unexpected(std::move(frame.error()));

    auto queue = shared_->queue.lock();
    if (queue->cut_off) return std::unexpected(cut_off_error());
    // Example: limit 1000, 900 bytes queued, a 150-byte frame gives 1050, so the client is cut. A
    // single frame larger than the limit cuts even an idle client.
    if (queue->bytes + frame->size() > shared_->limit) {
        shared_->cut(*queue);
        return std::unexpected(cut_off_error());
    }
    queue->bytes += frame->size();
    queue->frames.push_back(std::move(*frame));
    // A running drain task writes this frame too once the sink signals room.
    if (queue->draining) return {};
    if (auto written = shared_->write_queued(*queue); !written) return written;
    if (queue->bytes == 0) return {};
    // Off a runtime nothing waits for the client: the rest goes with the next frame.
    if (auto runtime = rt::Handle::try_current()) {
        // Set under the lock before spawning, so a second write_frame meanwhile does not start a
        // second drain task.
        queue->draining = true;
        runtime->spawn(drain(shared_));
    }
    return {};
}

rt::Task<void> ClientWriter::drain(std::shared_ptr<Shared> shared) {
    // Made before the first suspension, so the mark is cleared however the task ends.
    Shared::DrainMark mark(shared->queue);
    while (true) {
        co_await shared->sink->writable();
        auto queue = shared->queue.lock();
        // A write error is not returned here: it cuts the client, and the check below then ends
        // the task.
        if (!queue->cut_off) (void)shared->write_queued(*queue);
        if (queue->cut_off || queue->bytes == 0) {
            queue->draining = false;
            // Disarming keeps the mark's destructor from taking the lock a second time.
            mark.disarm();
            co_return;
        }
    }
}

bool ClientWriter::cut_off() const { return shared_->queue.lock()->cut_off; }

// Includes the unwritten rest of a partly written first frame.
std::size_t ClientWriter::queued_bytes() const { return shared_->queue.lock()->bytes; }

namespace {

// A writer found cut off is detached; other failures leave a gap the client notices.
void notify_subscriber(std::optional<ClientWriter>& subscriber, const Envelope& envelope) {
    if (!subscriber) return;
    // write_frame fails without cutting only when the envelope cannot be encoded, so only that
    // failure leaves the writer attached.
    if (!subscriber->write_frame(envelope) && subscriber->cut_off()) subscriber.reset();
}

}  // namespace

// ---- the host's buffer count ----------------------------------------------------------------------

bool BufferCount::try_take(std::uint64_t n, const std::shared_ptr<rt::Notify>& wake) {
    auto state = state_.lock();
    // A subtraction rather than used + n, so a huge n cannot overflow; used never passes limit_,
    // since a take succeeds only when it fits. Example: limit 100, used 80, n 30 gives 30 > 20, a
    // refusal.
    if (n > limit_ - state->used) {
        // Compares owners, so a waiter that retries many times is registered once.
        const auto same = [&](const std::weak_ptr<rt::Notify>& w) {
            return !w.owner_before(wake) && !wake.owner_before(w);
        };
        if (wake && std::none_of(state->waiting.begin(), state->waiting.end(), same)) {
            state->waiting.push_back(wake);
        }
        // The caller waits on wake; the next release notifies it to try again.
        return false;
    }
    state->used += n;
    // peak is the highest used ever reached.
    state->peak = std::max(state->peak, state->used);
    return true;
}

void BufferCount::release(std::uint64_t n) {
    if (n == 0) return;
    std::vector<std::weak_ptr<rt::Notify>> waiting;
    {
        auto state = state_.lock();
        // used never drops below zero: giving back more than was taken stops the process.
        if (n > state->used) os::fatal("a stream gave back more buffered bytes than it took");
        state->used -= n;
        // Every waiter leaves the list and is notified after the lock drops; one that still finds
        // no room registers again through try_take. Example: used 100 of 100, a release of 10
        // leaves 90, so a waiter retrying with 10 succeeds.
        waiting.swap(state->waiting);
    }
    for (const auto& weak : waiting) {
        // Waiters whose notify is gone are skipped.
        if (auto wake = weak.lock()) wake->notify_one();
    }
}

std::uint64_t BufferCount::used() const { return state_.lock()->used; }

std::uint64_t BufferCount::peak() const { return state_.lock()->peak; }

// Counts registered waiters, expired ones included, until the next release empties the list.
std::size_t BufferCount::waiting() const { return state_.lock()->waiting.size(); }

// ---- event log and stream state -----------------------------------------------------------------

void EventLog::push_presence(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex) {
    // seq keeps growing as old events are evicted, so the oldest kept event need not carry zero.
    NetPresenceEvent event{next_seq++, std::string(kind), conn_id, std::string(remote_id_hex)};
    events.push_back(event);
    while (events.size() > capacity) events.pop_front();
    // The subscriber gets every event, whether or not it stays in the log.
    notify_subscriber(subscriber, event.envelope());
}

StreamState::StreamState(std::uint64_t stream_id, std::uint64_t limit, std::uint64_t byte_limit,
                         std::shared_ptr<BufferCount> count, std::uint64_t chunk_overhead)
    : stream_id(stream_id),
      limit(limit),
      byte_limit(byte_limit),
      count(std::move(count)),
      chunk_overhead(chunk_overhead) {}

// Gives whatever the stream still holds back to the host's count.
StreamState::~StreamState() { set_bytes(0); }

// Only a shrink is given back here; growth must already have been taken through try_take, as
// push_data does before setting bytes itself.
void StreamState::set_bytes(std::uint64_t new_bytes) {
    if (count && new_bytes < bytes) count->release(bytes - new_bytes);
    bytes = new_bytes;
}

bool StreamState::push_data(os::ByteView data, const std::shared_ptr<rt::Notify>& wake) {
    // Without a window the oldest chunks give way, the new one last; with one the reader's wait bounds
    // the queue.
    std::size_t dropped = 0;
    // kept is what the buffer would hold with the new chunk and no drops.
    std::uint64_t kept = bytes + held_by(data.size());
    const std::size_t total = chunks.size() + 1;
    // Example: window 0, limit 3, three chunks held and a fourth arriving: total 4 exceeds 3, so
    // the oldest is dropped and 3 remain, unless the byte bound needs more drops.
    while (window == 0 && dropped < total && (total - dropped > limit || kept > byte_limit)) {
        // An index past the stored chunks means the new chunk itself, which goes last.
        kept -= held_by(dropped < chunks.size() ? chunks[dropped].bytes.size() : data.size());
        ++dropped;
    }
    // Only growth is taken from the count. A refusal changes nothing, not even next_seq, so the
    // caller can push the same data again once woken.
    if (!released && kept > bytes && count && !count->try_take(kept - bytes, wake)) return false;

    // Sequence numbers advance even on a released stream, which stores nothing.
    const std::uint64_t seq = next_seq++;
    if (!released) {
        chunks.push_back(StreamChunk{seq, os::Bytes(data.begin(), data.end())});
        // Dropping after the append lets the new chunk be among the dropped, as the loop allows.
        chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(dropped));
        // What the count took for the growth is now part of `bytes`.
        if (kept > bytes) {
            bytes = kept;
        } else {
            set_bytes(kept);
        }
    }
    // The subscriber gets the chunk even when the buffer dropped it or the stream was released.
    notify_subscriber(subscriber, NetStreamData::envelope(stream_id, seq, data));
    return true;
}

void StreamState::push_eof() {
    eof = true;
    // next_seq tells the subscriber how many chunks were numbered before the end.
    notify_subscriber(subscriber, NetStreamEof::envelope(stream_id, next_seq));
}

std::vector<StreamChunk> StreamState::take(std::size_t max) {
    // A max of zero or an empty buffer takes nothing and leaves bytes unchanged.
    const std::size_t n = std::min(max, chunks.size());
    std::vector<StreamChunk> taken;
    taken.reserve(n);
    std::uint64_t left = bytes;
    for (std::size_t i = 0; i < n; ++i) {
        left -= held_by(chunks.front().bytes.size());
        taken.push_back(std::move(chunks.front()));
        chunks.pop_front();
    }
    // The taken chunks' share goes back to the host count, which wakes any stream waiting on it.
    set_bytes(left);
    return taken;
}

void StreamState::release() {
    // Set before clearing, so a later push_data stores nothing and takes nothing from the count.
    released = true;
    chunks.clear();
    set_bytes(0);
}

void StreamEntry::attach(std::optional<ClientWriter> writer) const {
    // An empty optional detaches the current subscriber.
    state->lock()->subscriber = std::move(writer);
}

// Zero means no window, so push_data drops old chunks instead of making the reader wait.
void StreamEntry::set_window(std::uint64_t new_window) const {
    state->lock()->window = new_window;
    // Wakes the stream reader so it rechecks for room under the new window.
    wake->notify_one();
}

std::vector<StreamChunk> StreamEntry::take_chunks(std::size_t max) const {
    std::vector<StreamChunk> taken = state->lock()->take(max);
    // Notifies after the state lock is gone, so a reader waiting for room or for the count can go
    // on.
    wake->notify_one();
    return taken;
}

NetShared::NetShared(NetLimits limits)
    : stream_buffer_limit(limits.stream_chunks),
      stream_byte_limit(limits.stream_bytes),
      ended_stream_limit(limits.ended_streams),
      chunk_overhead(limits.chunk_overhead),
      buffered(std::make_shared<BufferCount>(limits.host_bytes)) {}

// The returned copy shares the entry's state, send half and wake with the table's entry.
std::optional<StreamEntry> find_stream(NetShared& shared, std::uint64_t stream_id) {
    auto streams = shared.streams.lock();
    auto it = streams->find(stream_id);
    if (it == streams->end()) return std::nullopt;
    return it->second;
}

// ---- registration -------------------------------------------------------------------------------

std::pair<std::uint64_t, std::string> register_connection(const std::shared_ptr<NetShared>& shared,
                                                          quic::Connection connection, SubnetNames admitted) {
    auto key = proto::PublicKey::from_bytes(connection.remote_id().bytes);
    // A remote identifier that does not parse as a key stops the process.
    if (!key) os::fatal("a connection's remote identifier is always a valid Ed25519 public key");
    std::string remote_id_hex = key->to_hex();

    // Relaxed order suffices: the counter only hands out distinct ids and orders nothing else.
    const std::uint64_t conn_id = shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
    // Inserted before the tasks are spawned: accept_streams checks this table to tell whether the
    // close watcher has already run.
    shared->connections.lock()->emplace(conn_id, ConnEntry{connection, remote_id_hex, std::move(admitted)});
    shared->events.lock()->push_presence(PRESENCE_CONNECTED, conn_id, remote_id_hex);

    rt::spawn(watch_connection_close(connection, remote_id_hex, shared, conn_id));
    rt::spawn(accept_streams(std::move(connection), remote_id_hex, shared, conn_id));
    return {conn_id, std::move(remote_id_hex)};
}

std::uint64_t register_stream(const std::shared_ptr<NetShared>& shared, std::uint64_t conn_id,
                              std::string_view remote_id_hex, StreamSend send, StreamRecv recv,
                              bool locally_opened) {
    const std::uint64_t stream_id = shared->next_stream_id.fetch_add(1, std::memory_order_relaxed);
    // The state and wake are shared by the table's entry and the reader task, which parks on wake
    // when the window or the count has no room.
    auto state = std::make_shared<Locked<StreamState>>(stream_id, shared->stream_buffer_limit,
                                                       shared->stream_byte_limit, shared->buffered,
                                                       shared->chunk_overhead);
    auto wake = std::make_shared<rt::Notify>();
    // The entry is in the table before its reader starts, so note_stream_ended and find_stream can
    // find it.
    shared->streams.lock()->emplace(
        stream_id, StreamEntry{conn_id, std::string(remote_id_hex),
                               std::make_shared<rt::AsyncMutex<StreamSend>>(std::move(send)), state, wake,
                               locally_opened});
    rt::spawn(read_stream(shared, stream_id, std::move(recv), std::move(state), std::move(wake)));
    return stream_id;
}

// ---- the host -----------------------------------------------------------------------------------

NetHost::NetHost(std::unique_ptr<rt::Runtime> runtime, net::NetEndpoint endpoint,
                 std::shared_ptr<NetShared> shared, std::shared_ptr<HooksSlot> hooks,
                 proto::PublicKey public_key, std::shared_ptr<const SubnetSource> subnet_source)
    : io_context_(runtime->keep_alive()),
      runtime_(std::move(runtime)),
      endpoint_(std::move(endpoint)),
      shared_(std::move(shared)),
      hooks_(std::move(hooks)),
      public_key_(public_key),
      subnet_source_(std::move(subnet_source)) {}

std::expected<NetHost, os::IoError> NetHost::start(NetHostConfig config) {
    // Loopback peers share this machine's clock; anywhere else the ceremony clock may correct it.
    net::pairing::set_ntp_enabled(config.bind.kind != net::BindMode::Kind::Loopback);

    auto runtime = rt::Runtime::create(HOST_WORKERS, std::string(HOST_THREAD_NAME));
    if (!runtime) return std::unexpected(std::move(runtime.error()));

    const proto::PublicKey public_key = config.host_identity.public_key();
    // Two protocols: connections on PAIR_ALPN are served as pairing, the others go through
    // admission and registration.
    auto bound = (*runtime)->block_on(
        net::bind_endpoint(config.host_identity, config.relay, config.no_publish,
                           {std::string(NET_ALPN), std::string(PAIR_ALPN)}, config.bind));
    // Returning drops the runtime, which shuts it down before the caller sees the error.
    if (!bound) return std::unexpected(os::IoError::other(net::to_string(bound.error())));

    net::NetEndpoint endpoint = std::move(*bound);
    auto shared = std::make_shared<NetShared>(config.limits);
    auto hooks = std::make_shared<HooksSlot>();
    // Nothing here keeps the context: start hands its accept loop a shared reference that keeps it
    // alive while the loop runs.
    std::make_shared<const HostContext>(net::clone_endpoint(endpoint), shared, make_pairing_slot(), hooks,
                                        config.subnet_source, public_key, config.seed_proof_limit)
        ->start(**runtime);
    spawn_meet_scheduler((*runtime)->handle(), net::clone_endpoint(endpoint), config.relay, config.no_publish,
                         config.bind);

    // The context and the meet scheduler got clones of the endpoint; the host keeps the original.
    return NetHost(std::move(*runtime), std::move(endpoint), std::move(shared), std::move(hooks), public_key,
                   std::move(config.subnet_source));
}

NetHost::~NetHost() {
    // The runtime goes first, so that no task still uses what follows when it is released.
    runtime_.reset();
    endpoint_.reset();
    shared_.reset();
    subnet_source_.reset();
    hooks_.reset();
    // The runtime's keep-alive goes last, after everything tasks could use.
    io_context_.reset();
}

net::PeerAddress NetHost::endpoint_addr() const { return net::endpoint_addr(endpoint_); }

// Replaces the hooks under their lock; each incoming connection copies them when accepted, so a
// change reaches only connections accepted afterwards.
void NetHost::set_seed_proof_hooks(std::optional<SeedProofHooks> hooks) {
    *hooks_->lock() = std::move(hooks);
}

}  // namespace qel::daemon
