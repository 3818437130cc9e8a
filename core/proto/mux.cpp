/*
 * Carries many streams, network packets and control messages as frames over one TLS channel, and
 * relays sockets to and from those streams. What a relay sends is gathered in its stream, handed
 * to the session's loop as commands, queued there as slices and written by pump(), which
 * writeLoop() calls again after a full socket or a rate pause. Incoming bytes go through
 * readLoop() and readStep(), which place each payload and then pass it to a stream, a packet
 * handler or dispatchControl(). A relay may run on another thread than its session, so what both
 * sides of a stream touch is under its mutex or atomic, while the session's own queue and read
 * state belong to its loop. Credit limits what a stream may send: the reader returns it through
 * consumed() and grant().
 */
#include "mux.h"

#include "log.h"
#include "offload.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/error.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace plenvik::net {

using namespace asio::experimental::awaitable_operators;

namespace {

// Records are made until this much waits to be sent; then they go out in one send.
constexpr std::size_t kSendBatch = 256 * 1024;
// Frames read per turn of the read loop before other work gets the thread.
constexpr int kReadSteps = 512;
// Frames from this size on travel in a sealed record of their own.
constexpr std::size_t kOwnRecord = 16 * 1024;

// Two empty references do not match, so a missing tail block is not mistaken for a place to append
// to.
bool samePlace(const BlockRef& a, const BlockRef& b) { return a && b && a.data() == b.data(); }

}  // namespace

// ---- MuxStream

MuxStream::MuxStream(const std::shared_ptr<Mux>& mux, std::uint32_t id, bool open,
                     asio::io_context* relay)
    : mux_(mux),
      id_(id),
      relay_(relay),
      openState_(open ? OpenState::Open : OpenState::Pending),
      lastGrant_(std::chrono::steady_clock::now()),
      changed_(relay ? relay->get_executor() : mux->executor()) {}

// A null relay_ means that the relay side shares the session's loop, so a wake-up needs no post.
bool MuxStream::onRelay() const {
  return !relay_ || relay_->get_executor().running_in_this_thread();
}

void MuxStream::wakeRelay() {
  if (onRelay()) {
    changed_.notify();
    return;
  }
  {
    // A relay that is not waiting finds the change when it next looks: no post (and no
    // wake-up of its thread) for it.
    std::lock_guard lock(mutex_);
    // A waiter counts itself under this lock in the same step as its check, so either it already
    // saw the change or it is counted here. wakePosted_ folds several changes into one post.
    if (wakePosted_ || relayWaiting_ == 0) return;
    wakePosted_ = true;
  }
  // The posted handler holds a reference, so the stream outlives a session that forgets it in the
  // meantime.
  asio::post(*relay_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      // Cleared before the notify, so that a change arriving from now on posts a wake-up of its
      // own.
      self->wakePosted_ = false;
    }
    self->changed_.notify();
  });
}

// Hands a command from the relay's side to the session's loop, in call order. The first command
// starts a drain and later ones join it until the drain has taken the list.
void MuxStream::toSession(Command c) {
  auto m = mux_.lock();
  if (!m) return;
  {
    // The lock has to end before the dispatch below: on the session's loop that runs
    // drainToSession() inline, which takes the same mutex.
    std::lock_guard lock(mutex_);
    toSession_.push_back(std::move(c));
    if (drainPosted_) return;
    drainPosted_ = true;
  }
  // At once on the session's own loop, else there after a post.
  asio::dispatch(m->executor(), [self = shared_from_this()] { self->drainToSession(); });
}

// Turns the waiting commands into frames on the session's loop. The list is swapped out under the
// lock, so the relay can add more while these are being sent.
void MuxStream::drainToSession() {
  std::vector<Command> commands;
  {
    std::lock_guard lock(mutex_);
    commands.swap(toSession_);
    // Cleared in the same locked step as the swap: a command added later finds no drain under way
    // and starts one, so none is left lying.
    drainPosted_ = false;
  }
  auto m = mux_.lock();
  if (!m || m->closed()) return;
  // While corked, queue() and sendFrame() only append, so the commands of one drain go out
  // together instead of one send each.
  Mux::Cork cork(*m);
  for (auto& c : commands) {
    // The relay's own reset (abort, refuse) comes after its data; a reset from the peer drops
    // what the relay still sends.
    switch (c.kind) {
      case Command::Data:
        // The frame's header is already in its block and its credit already taken by send(), so it
        // is queued without a copy.
        if (!resetDone_) m->queue(std::move(c.frame));
        break;
      case Command::Fin:
        // A Fin goes out at most once. finSent_ is also half of what gone() needs to let the
        // session forget the stream.
        if (!resetDone_ && !finSent_) m->sendFrame(Frame::Fin, id_, nullptr, 0);
        finSent_ = true;
        break;
      case Command::Reset:
        if (!resetDone_) m->sendFrame(Frame::Reset, id_, nullptr, 0);
        resetDone_ = true;
        break;
      case Command::OpenFail:
        if (!resetDone_)
          m->sendFrame(Frame::OpenFail, id_, reinterpret_cast<const std::uint8_t*>(c.reason.data()),
                       c.reason.size());
        resetDone_ = true;
        break;
      case Command::OpenOk:
        if (!resetDone_) m->sendFrame(Frame::OpenOk, id_, nullptr, 0);
        break;
      case Command::Consumed:
        grant(*m, c.n);
        break;
    }
  }
  // Comes after the loop because the session may drop its reference here; the caller's `self`
  // keeps the stream alive until this returns.
  forgetIfDone();
}

// Waits for the answer to an Open. An empty string means success, and otherwise it is the peer's
// reason, or "stream reset" when the stream ended without one. The loop is needed because the same
// signal also tells of data and credit.
Task<std::string> MuxStream::opened() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (openState_ != OpenState::Pending || reset_) {
        if (openState_ == OpenState::Open && !reset_) co_return std::string();
        co_return failReason_.empty() ? std::string("stream reset") : failReason_;
      }
      ++relayWaiting_;
    }
    co_await waitForChange();
  }
}

Task<void> MuxStream::waitForChange() {
  // relayWaiting_ was counted up under the lock together with the check that found nothing.
  co_await changed_.wait();
  std::lock_guard lock(mutex_);
  --relayWaiting_;
}

// Answers an Open from the peer: such a stream starts as pending, and the state changes here at
// once while the OpenOk frame follows on the session's loop.
void MuxStream::accept() {
  {
    std::lock_guard lock(mutex_);
    openState_ = OpenState::Open;
  }
  toSession(Command{Command::OpenOk});
}

// Declines an Open. reset_ stops the relay's side at once, but resetDone_ is left to the drain,
// which would otherwise suppress the OpenFail frame itself.
void MuxStream::refuse(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    openState_ = OpenState::Failed;
    reset_ = true;
  }
  Command c{Command::OpenFail};
  c.reason = reason;
  toSession(std::move(c));
  changed_.notify();
}

// Waits until the stream may send and returns how many bytes. Grants from the peer only add to the
// credit, so the amount stays usable until this side sends. Zero means stop: a reset, an own Fin,
// a pause or a vanished session.
Task<std::size_t> MuxStream::credit() {
  for (;;) {
    auto m = mux_.lock();
    {
      std::lock_guard lock(mutex_);
      if (reset_ || finOut_ || paused_ || !m) co_return 0;
      const std::int64_t c = credit_.load(std::memory_order_acquire);
      if (c > 0) co_return std::size_t(c);
      ++relayWaiting_;
    }
    co_await waitForChange();
  }
}

// Queues n bytes that already lie in the block at offset. The kFrameHeader bytes before them must
// be free, because the header is written there: with offset equal to kFrameHeader the frame starts
// at byte 0. The caller keeps n within credit(), and nothing leaves before flush().
void MuxStream::send(BlockRef block, std::uint32_t offset, std::uint32_t n) {
  if (finOut_ || n == 0) return;
  putHeader(block.data() + offset - kFrameHeader, Frame::Data, id_, n);
  credit_.fetch_sub(std::int64_t(n), std::memory_order_acq_rel);
  Command c{Command::Data};
  c.frame = Slice{std::move(block), std::uint32_t(offset - kFrameHeader),
                  std::uint32_t(n + kFrameHeader)};
  // held_ belongs to the relay's side alone, so gathering several frames takes no lock.
  held_.push_back(std::move(c));
}

// Passes the held frames on under one lock and with one dispatch, however many there are.
void MuxStream::flush() {
  if (held_.empty()) return;
  auto m = mux_.lock();
  if (!m) {
    // Without a session there is nowhere to send to, so the frames are dropped and their blocks
    // released.
    held_.clear();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    for (auto& c : held_) toSession_.push_back(std::move(c));
    // A drain that is already on its way takes these frames along.
    if (drainPosted_) {
      held_.clear();
      return;
    }
    drainPosted_ = true;
  }
  held_.clear();
  asio::dispatch(m->executor(), [self = shared_from_this()] { self->drainToSession(); });
}

// Copies as much as the credit allows and returns that count; the caller keeps the rest. With n =
// 10 and a credit of 4 it sends 4 bytes and returns 4. It does not wait.
std::size_t MuxStream::send(const std::uint8_t* data, std::size_t n) {
  std::size_t sent = 0;
  while (n > sent && !finOut_ && !wasReset()) {
    const std::int64_t c = credit_.load(std::memory_order_acquire);
    if (c <= 0) break;
    // Each frame is bounded by what is left, by the largest payload and by the credit, which the
    // block overload of send() lowers on every round.
    const std::size_t part = std::min({n - sent, kMaxDataPayload, std::size_t(c)});
    BlockRef b = BlockRef::take();
    std::memcpy(b.data() + kFrameHeader, data + sent, part);
    send(std::move(b), kFrameHeader, std::uint32_t(part));
    sent += part;
  }
  flush();
  return sent;
}

// Ends the sending direction only; the stream can still receive. Held data is flushed first so
// that the Fin stands behind it, and finOut_ makes later sends do nothing.
void MuxStream::finish() {
  if (finOut_) return;
  finOut_ = true;
  flush();
  toSession(Command{Command::Fin});
}

// Held data goes ahead of the reset. A stream that is already reset sends no second one, whichever
// side began it.
void MuxStream::abort() {
  flush();
  {
    std::lock_guard lock(mutex_);
    if (reset_) return;
    reset_ = true;
  }
  toSession(Command{Command::Reset});
  changed_.notify();
}

// Returns when there is something to look at, which need not be data: a Fin, a reset or a pause
// ends the wait too, so callers check which it was.
Task<void> MuxStream::readable() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (buffered_ > 0 || reset_ || finIn_ || paused_) co_return;
      ++relayWaiting_;
    }
    co_await waitForChange();
  }
}

// Makes credit() return 0 and readable() return without waiting, so that both relay directions can
// leave. Buffered data stays in the stream for whoever relays next.
void MuxStream::pauseRelay() {
  {
    std::lock_guard lock(mutex_);
    paused_ = true;
  }
  changed_.notify();
}

bool MuxStream::relayPaused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

void MuxStream::moveRelay(asio::io_context* to) {
  // On the session's loop, which the relay's side ran on until now: nothing of it waits, and
  // the session's side posts to `to` from here on.
  auto m = mux_.lock();
  // The session's own loop is stored as null, the form onRelay() answers without comparing
  // threads.
  if (m && to == &m->io()) to = nullptr;
  std::lock_guard lock(mutex_);
  paused_ = false;
  if (!m) return;  // the session is gone: the stream only ends from here
  relay_ = to;
  // The signal has to follow the relay, since its waiters from now on run on the new loop.
  changed_.rebind(to ? asio::any_io_executor(to->get_executor()) : m->executor());
}

std::size_t MuxStream::buffered() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}

bool MuxStream::finishedIn() const {
  std::lock_guard lock(mutex_);
  return finIn_;
}

bool MuxStream::wasReset() const {
  std::lock_guard lock(mutex_);
  return reset_;
}

bool MuxStream::takesData() const {
  std::lock_guard lock(mutex_);
  return !reset_ && !finIn_;
}

// The session is finished with a stream once a reset was sent or received, or once both directions
// have ended: the peer's Fin came in and our own went out.
bool MuxStream::gone() const {
  std::lock_guard lock(mutex_);
  return resetDone_ || (finIn_ && finSent_);
}

// Lends the buffered bytes without copying and returns the number of entries filled, at most max.
// They stay valid until consumed(): commit() may lengthen the last slice meanwhile, but it leaves
// the bytes already lent alone.
std::size_t MuxStream::peek(iovec* iov, std::size_t max) const {
  std::lock_guard lock(mutex_);
  std::size_t k = 0;
  for (std::size_t i = head_; i < slices_.size() && k < max; ++i, ++k) {
    iov[k].iov_base = slices_[i].data();
    iov[k].iov_len = slices_[i].length;
  }
  return k;
}

// Drops n bytes from the front, at most what is buffered, and reports them as new credit. With
// slices of 100 and 50 bytes and n = 120, the first slice's block is released and the second keeps
// its last 30 bytes.
void MuxStream::consumed(std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    n = std::min(n, buffered_);
    buffered_ -= n;
    for (std::size_t left = n; left > 0 && head_ < slices_.size();) {
      Slice& s = slices_[head_];
      const std::size_t part = std::min<std::size_t>(left, s.length);
      s.offset += std::uint32_t(part);
      s.length -= std::uint32_t(part);
      left -= part;
      if (s.length == 0) {
        s.block.reset();
        ++head_;
      }
    }
    // Between room() and commit() the session writes into tail_ without the lock, so the block and
    // its fill mark have to stay until then.
    if (buffered_ == 0 && !filling_) {
      // An idle stream keeps no block.
      slices_.clear();
      head_ = 0;
      tail_.reset();
      tailUsed_ = 0;
    }
  }
  if (n) {
    Command c{Command::Consumed};
    c.n = n;
    toSession(std::move(c));
  }
}

// Gathers consumed bytes and returns them to the peer as credit in portions of at least a quarter
// window. With a window of 1 MiB no Window frame goes out before 256 KiB were consumed, which
// keeps these frames few.
void MuxStream::grant(Mux& m, std::size_t n) {
  // On the session's loop.
  unacknowledged_ += n;
  const std::uint32_t window = window_.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    // After a Fin or a reset the peer sends no more data here, so credit would be of no use to it.
    if (reset_ || finIn_) return;
  }
  if (unacknowledged_ < window / 4) return;
  // The window grows while it, not the reader, limits the stream: when a quarter of it was
  // passed on in less than half a round trip, the peer runs out of credit before new credit
  // can reach it. It then doubles, up to the session's limit.
  const auto now = std::chrono::steady_clock::now();
  const auto rtt = m.rtt();
  std::uint64_t more = unacknowledged_;
  // The comparison is elapsed / rtt < 2 * unacknowledged / window, multiplied out. With 256 KiB of
  // a 1 MiB window and a round trip of 40 ms, the right side is 0.5, so the window grows when less
  // than 20 ms went by. A zero rtt means that nothing was measured yet.
  if (rtt.count() > 0 && window < m.maxWindow() &&
      double((now - lastGrant_).count()) * double(window) <
          2.0 * double(unacknowledged_) * double(rtt.count())) {
    const std::uint32_t grown =
        std::uint32_t(std::min<std::uint64_t>(std::uint64_t(window) * 2, m.maxWindow()));
    // The peer learns of the larger window through extra credit: when 1 MiB doubles after 256 KiB
    // were consumed, the grant is 1.25 MiB.
    more += grown - window;
    window_.store(grown, std::memory_order_relaxed);
  }
  while (more > 0) {
    // One Window frame carries at most 2^31 - 1 bytes of credit; a larger amount is split over
    // several.
    const std::uint32_t part = std::uint32_t(std::min<std::uint64_t>(more, 0x7FFFFFFF));
    std::uint8_t bytes[4];
    putU32(bytes, part);
    m.sendFrame(Frame::Window, id_, bytes, 4);
    grantedTotal_ += part;
    more -= part;
  }
  unacknowledged_ = 0;
  lastGrant_ = now;
  m.measureRtt();
}

// Waits, then copies out everything buffered. Data comes first even when a reset has arrived. With
// nothing buffered, nullopt means a reset and an empty vector means the end or a pause.
Task<std::optional<std::vector<std::uint8_t>>> MuxStream::receive() {
  co_await readable();
  std::vector<std::uint8_t> out;
  bool reset = false;
  {
    std::lock_guard lock(mutex_);
    out.reserve(buffered_);
    for (std::size_t i = head_; i < slices_.size(); ++i)
      out.insert(out.end(), slices_[i].data(), slices_[i].data() + slices_[i].length);
    reset = reset_;
  }
  if (!out.empty()) {
    // Lowers the buffered count and returns the credit, without which the peer would in time have
    // to stop sending.
    consumed(out.size());
    co_return out;
  }
  if (reset) co_return std::nullopt;
  co_return std::vector<std::uint8_t>();
}

// Lends free space at the end of the tail block for the session to read into, at least `atLeast`
// bytes in one piece. If 100 bytes are left and 200 are asked for, a new block is taken. A
// commit() has to follow, with 0 if nothing was read; a request larger than a block gives null.
std::pair<std::uint8_t*, std::size_t> MuxStream::room(std::size_t atLeast) {
  if (atLeast > kBlockSize) return {nullptr, 0};
  std::lock_guard lock(mutex_);
  if (!tail_ || kBlockSize - tailUsed_ < atLeast) {
    tail_ = BlockRef::take();
    tailUsed_ = 0;
  }
  filling_ = true;
  return {tail_.data() + tailUsed_, kBlockSize - tailUsed_};
}

void MuxStream::commit(std::size_t n) {
  {
    // The mark is cleared before the test for zero, so that a failed read also ends the loan made
    // by room().
    std::lock_guard lock(mutex_);
    filling_ = false;
    if (n == 0) return;
    // Bytes that continue the last slice lengthen it: a slice of 1000 bytes ending at tailUsed_ =
    // 1000 becomes 1500 after n = 500. Many small reads thus stay one iovec for peek().
    if (slices_.size() > head_ && samePlace(slices_.back().block, tail_) &&
        slices_.back().offset + slices_.back().length == tailUsed_)
      slices_.back().length += std::uint32_t(n);
    else
      slices_.push_back(Slice{tail_, tailUsed_, std::uint32_t(n)});
    tailUsed_ += std::uint32_t(n);
    buffered_ += n;
  }
  receivedTotal_ += n;
  wakeRelay();
}

// Only marks the end; data that came before it stays readable, and relays write it out before they
// look at this mark.
void MuxStream::deliverFin() {
  {
    std::lock_guard lock(mutex_);
    finIn_ = true;
  }
  wakeRelay();
  forgetIfDone();
}

void MuxStream::deliverReset() {
  // Set first, on the session's side, so that commands the relay still has waiting send no more
  // frames.
  resetDone_ = true;
  {
    std::lock_guard lock(mutex_);
    reset_ = true;
    if (openState_ == OpenState::Pending) openState_ = OpenState::Failed;
  }
  wakeRelay();
  forgetIfDone();
}

// The credit is added before wakeRelay() takes the lock. A relay in credit() therefore either sees
// it in its check or is already counted as waiting and gets woken.
void MuxStream::deliverWindow(std::uint32_t more) {
  credit_.fetch_add(more, std::memory_order_acq_rel);
  wakeRelay();
}

// Takes the peer's answer to our Open. Only the first answer counts: an OpenOk after an OpenFail,
// or after a reset, changes nothing.
void MuxStream::deliverOpen(bool ok, std::string reason) {
  {
    std::lock_guard lock(mutex_);
    if (openState_ != OpenState::Pending) return;
    openState_ = ok ? OpenState::Open : OpenState::Failed;
    if (!ok) {
      failReason_ = reason.empty() ? "refused" : std::move(reason);
      reset_ = true;
    }
  }
  // The peer has already given the stream up, so no Reset is owed and the session can forget it.
  if (!ok) resetDone_ = true;
  wakeRelay();
  forgetIfDone();
}

void MuxStream::forgetIfDone() {
  // On the session's loop.
  if (!gone()) return;
  if (auto m = mux_.lock()) m->forget(id_);
}

// ---- Mux

namespace {

// The executor must wrap that of an io_context: target() returns null for another kind.
asio::io_context& contextOf(const asio::any_io_executor& ex) {
  return ex.target<asio::io_context::executor_type>()->context();
}

}  // namespace

// The initialisers read members set before them, executor_ from channel_ and io_ from executor_,
// so the declaration order of these members matters.
Mux::Mux(std::unique_ptr<TlsChannel> channel, bool clientSide)
    : channel_(std::move(channel)),
      executor_(channel_->executor()),
      io_(contextOf(executor_)),
      clientSide_(clientSide),
      writeWake_(executor_),
      sendPause_(executor_),
      receivePause_(executor_),
      lastReceived_(std::chrono::steady_clock::now()) {}

Mux::~Mux() = default;

// Handlers, limits and rates are in place before the two loops are spawned, because the loops use
// them from their first step.
void Mux::start(Handlers handlers, Options options) {
  handlers_ = std::move(handlers);
  options_ = options;
  if (options_.maxWindow < kStreamWindow) options_.maxWindow = kStreamWindow;
  sendBucket_.setRate(options_.sendRate);
  receiveBucket_.setRate(options_.receiveRate);
  // Each loop holds a reference, so the session lives until close() makes both return, even if its
  // owner lets go earlier.
  auto self = shared_from_this();
  asio::co_spawn(
      executor_, [self]() -> Task<void> { co_await self->readLoop(); }, asio::detached);
  asio::co_spawn(
      executor_, [self]() -> Task<void> { co_await self->writeLoop(); }, asio::detached);
  // A first ping early on: until its answer arrives rtt_ is zero and grant() leaves the windows at
  // their size.
  measureRtt();
}

// Ends the session and everything waiting on it; runs on the session's loop, and a second call
// does nothing. closed_ is set first so that whatever resumes or is called from here sees it and
// stops.
void Mux::close(const std::string& why) {
  if (closed_) return;
  closed_ = true;
  channel_->close();
  if (datagrams_) datagrams_->close();
  // The timers and the write signal are ended so that a loop waiting on one of them resumes, finds
  // closed_ set and returns.
  sendPause_.cancel();
  receivePause_.cancel();
  writeWake_.notify();
  out_.clear();
  outHead_ = 0;
  queued_ = 0;
  dataStream_.reset();
  // The map is moved out before the walk: deliverReset() leads to forget(), which works on
  // streams_ and must not disturb the iteration.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->deliverReset();
  if (handlers_.closed) {
    // Taken out of handlers_ before the call. The remaining handlers are dropped afterwards, which
    // releases whatever they hold, possibly a reference to this session.
    auto closed = std::move(handlers_.closed);
    closed(why);
  }
  handlers_ = {};
}

void Mux::fail(const std::string& why) {
  // Writes fail deep inside other work (a stream's send, a dispatch): the close comes after.
  if (failed_ || closed_) return;
  // From here on queue(), sendFrame() and pump() do nothing, so the work in progress can unwind.
  // For example drainToSession() may still be walking its commands when a write fails.
  failed_ = true;
  asio::post(executor_, [self = shared_from_this(), why] { self->close(why); });
}

// Can be called from a relay's thread: the id comes from an atomic counter and the rest is
// dispatched to the session's loop. The stream is returned still pending, and the caller awaits
// opened().
std::shared_ptr<MuxStream> Mux::openStream(const std::string& target, asio::io_context* relay) {
  const std::uint32_t id = nextId_.fetch_add(2);  // the client's ids are odd
  if (relay && relay == &io_) relay = nullptr;
  auto s = std::make_shared<MuxStream>(shared_from_this(), id, false, relay);
  // The stream is known to the session before anything the relay sends for it.
  asio::dispatch(io_, [self = shared_from_this(), s, target] {
    if (self->closed_) {
      // close() has already told the streams it knew, so this late one is reset here; otherwise
      // opened() would wait without end.
      s->deliverReset();
      return;
    }
    self->streams_[s->id()] = s;
    self->sendFrame(Frame::Open, s->id(), reinterpret_cast<const std::uint8_t*>(target.data()),
                    target.size());
  });
  return s;
}

// Sends our own clock reading as the payload. The peer echoes it in a Pong, so the two clocks need
// not agree. Callers may ask as often as they like, as calls within 100 ms of the last ping are
// ignored.
void Mux::measureRtt() {
  // While streams take credit the pings go out often: they queue behind the data, so the
  // round trip they measure is the one the windows must cover.
  const auto now = std::chrono::steady_clock::now();
  if (closed_ || now - lastPing_ < std::chrono::milliseconds{100}) return;
  lastPing_ = now;
  std::uint8_t stamp[8];
  const auto ns = std::uint64_t(now.time_since_epoch().count());
  putU64(stamp, ns);
  sendFrame(Frame::Ping, 0, stamp, 8);
}

// Sends a packet that needs no offload. The frame header is written directly before the packet,
// over the place of the vnet header, so the caller must have read that header already.
bool Mux::queuePlainPacket(const Slice& p) {
  const std::uint32_t n = p.length - std::uint32_t(kVnetHeader);
  std::uint8_t* packet = p.data() + kVnetHeader;
  putHeader(packet - kFrameHeader, Frame::Packet, 0, n);
  ++stats_.packetsOut;
  stats_.largestOut = std::max<std::size_t>(stats_.largestOut, n);
  queue(Slice{p.block, std::uint32_t(p.offset + kVnetHeader - kFrameHeader),
              std::uint32_t(n + kFrameHeader)});
  return true;
}

// Takes a slice holding a vnet header and then the packet, with room for a frame header before it.
// It tries datagrams first, then a plain frame, then an offload frame the peer can finish, and at
// last finishes the packet here. False means that the packet was not taken, as when the queue is
// too long.
bool Mux::sendPacket(Slice p) {
  if (closed_ || failed_ || queued_ > kMaxQueuedPackets || p.offset < kFrameHeader ||
      p.length <= kVnetHeader || p.length > kVnetHeader + kMaxPacket)
    return false;
  VnetHeader h = loadVnet(p.data());
  h.flags &= VnetHeader::kNeedsCsum;  // "data valid" and the like mean nothing to the peer
  if (sendDatagrams(p, h)) return true;
  std::uint8_t* packet = p.data() + kVnetHeader;
  const std::size_t n = p.length - kVnetHeader;
  if (h.plain()) return queuePlainPacket(p);
  // Both conditions are needed. If a packet needs offloads 0b11 and the peer has 0b01, then 0b10
  // remains and the packet is finished here. A malformed header must not go out either, since a
  // receiver closes the whole session over it in endPayload().
  if ((offloadNeeded(h) & ~options_.peerOffload) == 0 &&
      !checkVnet(h, packet, n, options_.peerOffload)) {
    storeVnet(p.data(), h);
    putHeader(p.data() - kFrameHeader, Frame::GsoPacket, 0, p.length);
    ++stats_.packetsOut;
    ++stats_.offloadOut;
    stats_.largestOut = std::max(stats_.largestOut, n);
    queue(Slice{std::move(p.block), std::uint32_t(p.offset - kFrameHeader),
                std::uint32_t(p.length + kFrameHeader)});
    return true;
  }
  // The peer's device cannot finish this packet: finish it here.
  if (!h.gso()) {
    completeChecksum(packet, n, h);
    return queuePlainPacket(p);
  }
  std::vector<Slice> parts;
  // With every offload bit allowed the check concerns only the header's form; the segments are
  // then cut here, whatever the peer supports.
  if (checkVnet(h, packet, n, ~0u) || !segment(packet, n, h, parts)) return false;
  // The segments of one packet are queued together and sent as one batch.
  Cork cork(*this);
  for (const auto& part : parts) queuePlainPacket(part);
  return true;
}

// True means that the packet is dealt with, even if it was dropped; false asks the caller to send
// it over the TLS channel instead.
bool Mux::sendDatagrams(Slice& p, const VnetHeader& h) {
  const auto now = std::chrono::steady_clock::now();
  if (!datagrams_ || !datagrams_->up(now)) return false;
  std::uint8_t* packet = p.data() + kVnetHeader;
  const std::size_t n = p.length - kVnetHeader;
  // A datagram carries one packet of at most a path's MTU: an offload packet goes as the
  // packets it stands for. Their checksums stay partial for a peer whose device finishes them
  // (the datagrams' seal vouches for the bytes on the way); for another they are completed.
  const bool partial = options_.peerOffload & kOffloadCsum;
  // An offload packet with a bad header, or a plain one too large for the path, is left to the
  // other way.
  if (h.gso() ? checkVnet(h, packet, n, ~0u) != nullptr : n > DatagramPath::kMaxPacket)
    return false;
  // Beyond the rate a packet is dropped rather than delayed, as a link would drop it.
  if (sendBucket_.limited() && !sendBucket_.admit(n, now)) return true;
  if (h.gso()) {
    if (!datagrams_->sendSegments(packet, n, h, partial)) return false;
  } else {
    // A partial checksum stays only if the peer finishes it and the header is well formed.
    // Otherwise it is completed here and the header cleared, so that nobody computes it twice.
    if (h.needsCsum() && (!partial || checkVnet(h, packet, n, kOffloadCsum))) {
      completeChecksum(packet, n, h);
      storeVnet(p.data(), VnetHeader{});
    } else {
      storeVnet(p.data(), h);
    }
    if (!datagrams_->send(p)) return true;  // the queue was full: dropped
  }
  ++stats_.packetsOut;
  stats_.largestOut = std::max(stats_.largestOut, n);
  if (!corks_) datagrams_->flush();
  return true;
}

void Mux::attachDatagrams(std::shared_ptr<DatagramPath> path) {
  // close() has already run and would not come back for a path attached now, so the path is closed
  // here.
  if (closed_) {
    path->close();
    return;
  }
  datagrams_ = std::move(path);
  // The session owns the path and the path keeps this callback, so a shared reference would hold
  // both alive for good.
  std::weak_ptr<Mux> weak = weak_from_this();
  datagrams_->start(
      [weak](Slice p) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        ++self->stats_.packetsIn;
        self->stats_.largestIn =
            std::max<std::size_t>(self->stats_.largestIn, p.length - kVnetHeader);
        if (self->handlers_.packet) self->handlers_.packet(std::move(p));
      },
      &receiveBucket_, options_.ownOffload);
}

// Copies a bare packet into a block. The zeroed vnet header marks it as complete, with no checksum
// or segmentation left to do, and kVnetAt leaves room for the frame header.
bool Mux::sendPacket(const std::uint8_t* data, std::size_t n) {
  if (n == 0 || n > kMaxPacket) return false;
  Slice p{BlockRef::take(), kVnetAt, std::uint32_t(kVnetHeader + n)};
  std::memset(p.data(), 0, kVnetHeader);
  std::memcpy(p.data() + kVnetHeader, data, n);
  return sendPacket(std::move(p));
}

// Copies a small frame into a shared block, so `data` need only last for the call. A frame that
// does not fit one block is dropped.
void Mux::sendFrame(Frame type, std::uint32_t id, const std::uint8_t* data, std::size_t n) {
  if (closed_ || failed_) return;
  const std::size_t size = kFrameHeader + n;
  if (size > kBlockSize) return;
  // Small frames share a block; the queue's last entry grows when it is the block's tail.
  if (!small_ || smallUsed_ + size > kBlockSize) {
    // The slices in the queue keep the old block alive; it is not written to again.
    small_ = BlockRef::take();
    smallUsed_ = 0;
  }
  std::uint8_t* at = small_.data() + smallUsed_;
  putHeader(at, type, id, std::uint32_t(n));
  if (n) std::memcpy(at + kFrameHeader, data, n);
  // If the last entry covers bytes 0 to 40 of the block and 20 more are added at 40, it simply
  // becomes 60 long. If another frame was queued in between, a new entry is made, which keeps the
  // frames in order.
  if (out_.size() > outHead_ && samePlace(out_.back().block, small_) &&
      out_.back().offset + out_.back().length == smallUsed_) {
    out_.back().length += std::uint32_t(size);
    queued_ += size;
    smallUsed_ += std::uint32_t(size);
    if (!corks_) pump();
    return;
  }
  const std::uint32_t offset = smallUsed_;
  smallUsed_ += std::uint32_t(size);
  queue(Slice{small_, offset, std::uint32_t(size)});
}

// Appends a finished frame. queued_ counts bytes not yet passed to the channel, and sendPacket()
// refuses packets by it.
void Mux::queue(Slice frame) {
  if (closed_ || failed_) return;
  queued_ += frame.length;
  out_.push_back(std::move(frame));
  if (!corks_) pump();
}

// Moves queued frames into the channel and flushes until the queue is empty, the socket is full or
// the rate calls for a pause. It does not wait itself: it leaves a flag for writeLoop(), and while
// that flag stands further calls return at once. pumping_ keeps a nested call out.
void Mux::pump() {
  if (closed_ || failed_ || pumping_ || waitingWritable_ || paused_) return;
  pumping_ = true;
  std::error_code ec;
  bool blocked = false;
  for (;;) {
    while (outHead_ < out_.size() && channel_->pending() < kSendBatch) {
      Slice& s = out_[outHead_];
      // An entry is charged once and in full, even when it is written in several steps. After a
      // pause it counts as paid and goes out without a second charge.
      if (sendBucket_.limited() && !outPaid_) {
        outPaid_ = true;
        const auto wait = sendBucket_.take(s.length, std::chrono::steady_clock::now());
        if (wait.count() > 0) {
          paused_ = true;
          pausedUntil_ = std::chrono::steady_clock::now() + wait;
          break;
        }
      }
      if (channel_->sealing()) {
        // Sealed in place and sent from the block itself; a large frame in a record of its
        // own, which the peer opens straight into the frame's place.
        queued_ -= s.length;
        const bool own = s.length >= kOwnRecord;
        // Ending the record on both sides is what leaves the large frame alone in its own.
        if (own) channel_->endRecord();
        channel_->seal(std::move(s));
        if (own) channel_->endRecord();
        ++outHead_;
        outPaid_ = false;
        continue;
      }
      // The channel may take only part of an entry. If it takes 400 of 1000 bytes, outBegun_ is
      // 400 and the next write continues there, also after a wait.
      outBegun_ += channel_->write(s.data() + outBegun_, s.length - outBegun_, ec);
      if (ec == asio::error::would_block) {
        ec = {};
        blocked = true;
        break;
      }
      if (ec) break;
      if (outBegun_ < s.length) continue;
      queued_ -= s.length;
      s.block.reset();
      ++outHead_;
      outBegun_ = 0;
      outPaid_ = false;
    }
    // Sent entries are skipped by index and the vector is cleared once everything is out, so
    // nothing is shifted for each frame.
    if (outHead_ == out_.size()) {
      out_.clear();
      outHead_ = 0;
    }
    // Closes the open record so that the flush carries everything gathered so far, not only full
    // records.
    channel_->endRecord();
    if (ec) break;
    if (!channel_->flush(ec)) {
      // An unfinished flush without an error means that the socket is full.
      if (!ec) blocked = true;
      break;
    }
    if (blocked || paused_ || outHead_ == out_.size()) break;
  }
  pumping_ = false;
  if (ec) {
    fail("write failed: " + ec.message());
    return;
  }
  if (blocked) waitingWritable_ = true;
  if (blocked || paused_) writeWake_.notify();
}

// Does the waiting for pump(): for a writable socket, for the end of a rate pause, or for a signal
// that one of the two has become necessary.
Task<void> Mux::writeLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    if (waitingWritable_) {
      const auto ec = co_await channel_->waitWritable();
      // The flag has to fall before pump() is called, which returns at once while it is set; the
      // same holds for paused_ below.
      waitingWritable_ = false;
      if (closed_) break;
      if (ec) {
        close("write failed: " + ec.message());
        break;
      }
      pump();
      continue;
    }
    if (paused_) {
      sendPause_.expires_at(pausedUntil_);
      co_await sendPause_.async_wait(useTuple);
      paused_ = false;
      if (closed_) break;
      pump();
      continue;
    }
    co_await writeWake_.wait();
  }
}

// Reads until the session closes, in turns of at most kReadSteps. It waits on the socket only when
// the channel reports that it has nothing.
Task<void> Mux::readLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    std::error_code ec;
    int steps = 0;
    {
      // Answers that arise while reading, such as pongs and window grants, gather during the turn
      // and leave in one send at its end.
      Cork cork(*this);
      while (steps < kReadSteps && !closed_ && readStep(ec)) ++steps;
    }
    if (closed_) break;
    if (ec && ec != asio::error::would_block) {
      std::string why = "read failed: " + ec.message();
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        why = "closed by peer";
      else if (ec == std::errc::bad_message)
        why = "bad record";  // a sealed record that is malformed or does not open
      close(why);
      break;
    }
    if (steps > 0) lastReceived_ = std::chrono::steady_clock::now();
    // After a full turn the channel may already hold more decoded data, for which the socket would
    // not turn readable. In that case the loop only yields and reads on.
    if (ec == asio::error::would_block) {
      const auto wec = co_await channel_->waitReadable();
      if (closed_) break;
      if (wec) {
        close("read failed: " + wec.message());
        break;
      }
    } else {
      co_await asio::post(executor_, asio::use_awaitable);
    }
  }
}

// Makes one step of progress: a header, a piece of payload or a whole sealed record. False means
// stop: nothing to read, an error or a closed session. reading_ says where the next bytes belong
// and returns to Header after each frame.
bool Mux::readStep(std::error_code& ec) {
  if (reading_ == Reading::Header && headHave_ == 0 && channel_->atRecordStart()) {
    // A sealed record that begins with a frame: its payload opened straight into its place
    // when the record holds just that frame, else read as usual. Either way the record is
    // checked before the frame is acted on.
    std::size_t rest = 0;
    if (channel_->beginRecord(head_, kFrameHeader, rest, ec)) {
      const FrameHeader h = getHeader(head_);
      if (std::uint8_t* to = placeFor(h, rest)) {
        const bool ok = channel_->openRestInto(to, ec);
        // The commit is due in both cases because it ends the loan from room(). With 0 the bytes
        // of a record that failed its check do not become visible to the reader.
        if (dataStream_) dataStream_->commit(ok ? h.length : 0);
        if (!ok) {
          dataStream_.reset();
          packetIn_ = {};
          reading_ = Reading::Header;
          return false;
        }
        // Only now that the record is verified does its header become the current frame, which
        // endPayload() acts on.
        frame_ = h;
        payloadHave_ = h.length;
        endPayload();
        return !closed_;
      }
      if (!channel_->openRestInPlace(ec)) return false;
      // The header was already taken out of the record into head_, so the code below must not read
      // it again.
      headHave_ = kFrameHeader;
    } else if (ec) {
      return false;
    }
  }
  if (reading_ == Reading::Header) {
    if (headHave_ < kFrameHeader)
      headHave_ += channel_->read(head_ + headHave_, kFrameHeader - headHave_, ec);
    if (ec) return false;
    // A header may arrive in pieces; headHave_ keeps the count for the next step.
    if (headHave_ < kFrameHeader) return true;
    headHave_ = 0;
    frame_ = getHeader(head_);
    payloadHave_ = 0;
    // Tested before beginPayload(), which sizes the control buffer by this length.
    if (frame_.length > kMaxFramePayload) {
      close("frame too large");
      return false;
    }
    beginPayload();
    if (closed_) return false;
    // A frame without payload, such as a Fin, is complete with its header; no later read would
    // finish it.
    if (frame_.length == 0) endPayload();
    return !closed_;
  }
  const std::size_t want = frame_.length - payloadHave_;
  std::size_t got = 0;
  switch (reading_) {
    case Reading::Data: {
      // The free space can be smaller than the payload, in which case the frame continues in
      // another block on the next step.
      auto [p, room] = dataStream_->room();
      got = channel_->read(p, std::min(want, room), ec);
      dataStream_->commit(got);
      break;
    }
    case Reading::Discard: {
      // The bytes have to be read to reach the next header, but nobody looks at them, so the
      // sessions of one thread can share this buffer.
      static thread_local std::uint8_t sink[16384];
      got = channel_->read(sink, std::min(want, sizeof sink), ec);
      break;
    }
    case Reading::Packet: {
      // An offload packet brings its vnet header along as the start of the payload. A plain one
      // starts behind the header that beginPayload() has zeroed.
      const std::uint32_t at = frame_.type == Frame::GsoPacket ? kVnetAt : kPacketAt;
      got = channel_->read(packetIn_.block.data() + at + payloadHave_, want, ec);
      break;
    }
    case Reading::Control:
      got = channel_->read(control_.data() + payloadHave_, want, ec);
      break;
    case Reading::Header:
      break;
  }
  if (ec) return false;
  payloadHave_ += got;
  if (payloadHave_ == frame_.length) endPayload();
  return !closed_;
}

// Finds the memory that a sealed frame can be opened into directly. Null is not an error: the
// record is then opened the usual way and beginPayload() judges the frame. The state set here is
// undone by readStep() if the record fails.
std::uint8_t* Mux::placeFor(const FrameHeader& h, std::size_t rest) {
  // Nothing here may act on the frame: the record it came in is not checked yet.
  if (h.length != rest) return nullptr;
  switch (h.type) {
    case Frame::Data: {
      const auto it = streams_.find(h.id);
      if (it == streams_.end() || !it->second->takesData() || !it->second->admits(h.length))
        return nullptr;
      std::uint8_t* to = it->second->room(h.length).first;
      if (!to) return nullptr;
      dataStream_ = it->second;
      reading_ = Reading::Data;
      return to;
    }
    case Frame::Packet:
    case Frame::GsoPacket: {
      const bool gso = h.type == Frame::GsoPacket;
      if (h.length > (gso ? kVnetHeader + kMaxPacket : kMaxPacket) ||
          h.length <= (gso ? kVnetHeader : 0))
        return nullptr;
      packetIn_ =
          Slice{BlockRef::take(), kVnetAt, std::uint32_t(h.length + (gso ? 0 : kVnetHeader))};
      if (!gso) std::memset(packetIn_.data(), 0, kVnetHeader);
      reading_ = Reading::Packet;
      return packetIn_.block.data() + (gso ? kVnetAt : kPacketAt);
    }
    default:
      return nullptr;
  }
}

// Chooses where the payload goes, now that the header can be relied on. A length or an amount of
// data against the rules closes the session, since the frames after it could not be trusted.
void Mux::beginPayload() {
  switch (frame_.type) {
    case Frame::Data: {
      const auto it = streams_.find(frame_.id);
      // Data for an unknown or ended stream is no error: the peer may have sent it before our
      // reset arrived. It is read and thrown away.
      dataStream_ = it == streams_.end() || !it->second->takesData() ? nullptr : it->second;
      if (dataStream_ && !dataStream_->admits(frame_.length)) {
        close("stream data beyond its window");
        return;
      }
      reading_ = dataStream_ ? Reading::Data : Reading::Discard;
      return;
    }
    case Frame::Packet:
    case Frame::GsoPacket: {
      const bool gso = frame_.type == Frame::GsoPacket;
      if (frame_.length > (gso ? kVnetHeader + kMaxPacket : kMaxPacket) ||
          frame_.length <= (gso ? kVnetHeader : 0)) {
        close("bad packet frame");
        return;
      }
      packetIn_ =
          Slice{BlockRef::take(), kVnetAt, std::uint32_t(frame_.length + (gso ? 0 : kVnetHeader))};
      if (!gso) std::memset(packetIn_.data(), 0, kVnetHeader);
      reading_ = Reading::Packet;
      return;
    }
    case Frame::Open:
    case Frame::OpenOk:
    case Frame::OpenFail:
    case Frame::Fin:
    case Frame::Reset:
    case Frame::Window:
    case Frame::DnsQuery:
    case Frame::DnsAnswer:
    case Frame::Ping:
    case Frame::Pong:
      // Control payloads are gathered whole before dispatchControl() looks at them.
      control_.resize(frame_.length);
      reading_ = Reading::Control;
      return;
  }
  close("unknown frame");
}

void Mux::endPayload() {
  const Reading was = reading_;
  // The state goes back to Header before handlers run, so the next step starts a new frame
  // whatever they do.
  reading_ = Reading::Header;
  switch (was) {
    case Reading::Data:
      // The bytes were committed as they came in, so only the reference is left to drop.
      dataStream_.reset();
      return;
    case Reading::Discard:
    case Reading::Header:
      return;
    case Reading::Packet: {
      Slice p = std::move(packetIn_);
      const std::size_t n = p.length - kVnetHeader;
      if (frame_.type == Frame::GsoPacket) {
        const VnetHeader h = loadVnet(p.data());
        // The header comes from the peer and will steer the device's offloads, so it is checked
        // against what our own device was set up for.
        if (const char* why = checkVnet(h, p.data() + kVnetHeader, n, options_.ownOffload)) {
          close(std::string("bad offload packet: ") + why);
          return;
        }
        ++stats_.offloadIn;
      }
      ++stats_.packetsIn;
      stats_.largestIn = std::max(stats_.largestIn, n);
      if (handlers_.packet) handlers_.packet(std::move(p));
      return;
    }
    case Reading::Control:
      dispatchControl();
      return;
  }
}

// Acts on a complete control frame. Frames for a stream that is no longer known are ignored,
// because they can cross with its end.
void Mux::dispatchControl() {
  const FrameHeader& h = frame_;
  const std::uint8_t* p = control_.data();
  const auto find = [&]() -> std::shared_ptr<MuxStream> {
    const auto it = streams_.find(h.id);
    return it == streams_.end() ? nullptr : it->second;
  };
  switch (h.type) {
    case Frame::Window:
      if (auto s = find(); s && h.length == 4) s->deliverWindow(getU32(p));
      break;
    case Frame::Fin:
      if (auto s = find()) s->deliverFin();
      break;
    case Frame::Reset:
      if (auto s = find()) s->deliverReset();
      break;
    case Frame::Open: {
      // Only the server side takes an Open, and only with a handler, an unused id and a target of
      // at most 300 bytes. Anything else is answered with a Reset, and the session goes on.
      if (clientSide_ || !handlers_.open || streams_.count(h.id) || h.length > 300) {
        sendFrame(Frame::Reset, h.id, nullptr, 0);
        break;
      }
      // The node opens the target and relays on this loop; a busy stream's relay moves on.
      auto s = std::make_shared<MuxStream>(shared_from_this(), h.id, false);
      // Registered before the handler runs, because the handler may accept or refuse at once and
      // that works through the session.
      streams_[h.id] = s;
      handlers_.open(s, std::string(reinterpret_cast<const char*>(p), h.length));
      break;
    }
    case Frame::OpenOk:
      if (auto s = find()) s->deliverOpen(true, {});
      break;
    case Frame::OpenFail:
      if (auto s = find())
        s->deliverOpen(false, std::string(reinterpret_cast<const char*>(p), h.length));
      break;
    case Frame::DnsQuery:
      if (!clientSide_ && handlers_.dnsQuery)
        handlers_.dnsQuery(h.id, std::vector<std::uint8_t>(p, p + h.length));
      break;
    case Frame::DnsAnswer:
      if (clientSide_ && handlers_.dnsAnswer)
        handlers_.dnsAnswer(h.id, std::vector<std::uint8_t>(p, p + h.length));
      break;
    case Frame::Ping:
      sendFrame(Frame::Pong, h.id, p, h.length);
      break;
    case Frame::Pong:
      if (h.length == 8) {
        const std::uint64_t sent = getU64(p);
        const auto now = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        // The stamp is whatever the peer sent back. One from the future or 60 seconds old or more
        // would spoil the estimate that window growth rests on, so it is ignored.
        if (sent <= now && now - sent < 60'000'000'000ull) {
          const std::chrono::nanoseconds sample(now - sent);
          // Each new sample counts for half: an estimate of 40 ms and a sample of 20 ms give 30
          // ms.
          rtt_ = rtt_.count() == 0 ? sample : (rtt_ + sample) / 2;
        }
      }
      break;
    default:
      close("unknown frame");
      break;
  }
}

// ---- relays

void resetConnection(asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  // With a linger time of zero, close() drops unsent data and sends a TCP reset instead of an
  // orderly end, so the other side can tell an abort from a finish.
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

namespace {

// Frames read from a stream's socket at once (256 KiB), sent together.
constexpr int kReadsPerWake = 4;

// What the two directions of one relay share: the bytes left before a hand-over (0: none).
struct RelayState {
  std::size_t handOverLeft = 0;
};

// Counts bytes that crossed; at the hand-over mark the stream's relay side pauses and the
// other direction's socket wait ends, so that both directions return.
void crossed(RelayState& state, asio::ip::tcp::socket& socket, MuxStream& stream, std::size_t n) {
  if (state.handOverLeft == 0) return;
  // With 1000 bytes left, 400 leave 600; another 700 reach the mark and start the hand-over. Both
  // directions count into the same number.
  if (n < state.handOverLeft) {
    state.handOverLeft -= n;
    return;
  }
  state.handOverLeft = 0;
  stream.pauseRelay();
  asio::error_code ec;
  socket.cancel(ec);
}

// Reads no more from the socket than the stream has credit for, so a slow peer holds the socket's
// sender back through TCP. The end of the socket's data becomes a Fin, and an error becomes a
// reset.
Task<void> socketToStream(asio::ip::tcp::socket& socket, std::shared_ptr<MuxStream> stream,
                          RelayState& state) {
  const int fd = socket.native_handle();
  bool mustWait = false;
  for (;;) {
    std::size_t credit = co_await stream->credit();
    if (stream->relayPaused()) co_return;
    if (credit == 0) {
      asio::error_code ec;
      // Zero credit without a pause means that the stream takes nothing more, so the socket's
      // receiving side is shut; the other direction ends by itself.
      socket.shutdown(asio::socket_base::shutdown_receive, ec);
      co_return;
    }
    if (mustWait) {
      // A wait costs asio a change of the socket's epoll registration: only after a read
      // found nothing.
      auto [waitEc] = co_await socket.async_wait(asio::socket_base::wait_read, useTuple);
      // Looked at before the error: crossed() cancels this wait for a hand-over, and that must not
      // be treated as a failed connection.
      if (stream->relayPaused()) co_return;
      if (waitEc || !stream->mux()) {
        stream->abort();
        co_return;
      }
      mustWait = false;
    }
    // Straight into blocks, each behind room for its frame header, so that each frame is
    // queued as it is; up to four frames per read.
    BlockRef blocks[kReadsPerWake];
    iovec iov[kReadsPerWake];
    std::size_t want = 0;
    int k = 0;
    // Takes only as many blocks as the credit needs: a credit of 100 bytes fills one entry of 100.
    for (; k < kReadsPerWake && want < credit; ++k) {
      blocks[k] = BlockRef::take();
      iov[k].iov_base = blocks[k].data() + kFrameHeader;
      iov[k].iov_len = std::min(credit - want, kMaxDataPayload);
      want += iov[k].iov_len;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = std::size_t(k);
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      // Only an empty socket leads to a wait; an interrupted call is simply tried again.
      if (errno == EAGAIN || errno == EWOULDBLOCK) mustWait = true;
      if (mustWait || errno == EINTR) continue;
      stream->abort();
      co_return;
    }
    if (n == 0) {
      stream->finish();
      co_return;
    }
    const std::size_t got = std::size_t(n);
    // The kernel fills the entries in order: 1500 bytes over two entries of 1000 give frames of
    // 1000 and 500. Blocks left over are released at the end of the round.
    for (int i = 0; i < k && n > 0; ++i) {
      const std::size_t part = std::min<std::size_t>(std::size_t(n), iov[i].iov_len);
      stream->send(std::move(blocks[i]), kFrameHeader, std::uint32_t(part));
      n -= ssize_t(part);
    }
    // Flushed before the bytes are counted, so that whatever was read is on its way to the session
    // when the relay pauses.
    stream->flush();
    crossed(state, socket, *stream, got);
  }
}

// Writes what the stream holds, as much as the socket takes now, and drops it from the stream.
ssize_t writeBuffered(int fd, MuxStream& stream) {
  iovec iov[32];
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = stream.peek(iov, 32);
  const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  // Only what the socket took is dropped and credited, so the peer's sending follows the pace of
  // this socket.
  if (n > 0) stream.consumed(std::size_t(n));
  return n;
}

// Writes buffered data before it looks at how the stream ended, so data ahead of a Fin or a reset
// still reaches the socket. A full socket is waited for.
Task<void> streamToSocket(asio::ip::tcp::socket& socket, std::shared_ptr<MuxStream> stream,
                          RelayState& state) {
  const int fd = socket.native_handle();
  for (;;) {
    co_await stream->readable();
    if (stream->relayPaused()) co_return;
    if (stream->buffered() > 0) {
      const ssize_t n = writeBuffered(fd, *stream);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          auto [wec] = co_await socket.async_wait(asio::socket_base::wait_write, useTuple);
          // As in the other direction, a wait cancelled for the hand-over is no error.
          if (stream->relayPaused()) co_return;
          if (!wec) continue;
        }
        // A failed write ends both ways: the stream's peer gets a Reset and the socket's peer a
        // TCP reset.
        stream->abort();
        resetConnection(socket);
        co_return;
      }
      crossed(state, socket, *stream, std::size_t(n));
      continue;
    }
    asio::error_code ec;
    // A reset stream resets the connection. A finished one shuts only the sending side, so the
    // socket's peer can still send its own data.
    if (stream->wasReset()) {
      resetConnection(socket);
      co_return;
    }
    socket.shutdown(asio::socket_base::shutdown_send, ec);
    co_return;
  }
}

// Copies from one socket to the other until the first one ends. Each portion is fully written
// before the next read, so a slow receiver holds the sender back.
Task<void> oneWay(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::vector<std::uint8_t> buf;
  for (;;) {
    auto [waitEc] = co_await from.async_wait(asio::socket_base::wait_read, useTuple);
    asio::error_code ec;
    if (waitEc) {
      // Closing the other socket also ends the opposite direction, which waits on it.
      to.close(ec);
      co_return;
    }
    // Allocated when the first data is there, so a direction that stays idle costs no buffer.
    if (buf.empty()) buf.resize(64 * 1024);
    const std::size_t n = from.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) {
      // An end of data is passed on as a half-close; the opposite direction may go on.
      to.shutdown(asio::socket_base::shutdown_send, ec);
      co_return;
    }
    if (ec) {
      to.close(ec);
      co_return;
    }
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), useTuple);
    if (wec) {
      from.close(ec);
      co_return;
    }
  }
}

}  // namespace

// Makes one attempt to write what a paused stream still holds. What the socket does not take stays
// in the stream for the next relay.
void passOnBuffered(asio::ip::tcp::socket& socket, MuxStream& stream) {
  if (stream.buffered() > 0) writeBuffered(socket.native_handle(), stream);
}

Task<bool> relay(asio::ip::tcp::socket& socket, std::shared_ptr<MuxStream> stream,
                 std::size_t handOverAfter) {
  asio::error_code ec;
  socket.non_blocking(true, ec);
  RelayState state;
  state.handOverLeft = handOverAfter;
  // Waits for both directions, which share `state` and `socket` by reference; both must have
  // returned before this frame goes away.
  co_await (socketToStream(socket, stream, state) && streamToSocket(socket, stream, state));
  // True means that the relay stopped only for the hand-over: the connection still works, and the
  // stream can be moved with moveRelay() and relayed again.
  co_return stream->relayPaused() && socket.is_open() && !stream->wasReset();
}

// Joins two sockets directly, without a stream, and returns when both directions have ended.
Task<void> splice(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b) {
  a.non_blocking(true);
  b.non_blocking(true);
  co_await (oneWay(a, b) && oneWay(b, a));
}

// Splits "host:port" or "[address]:port". "[::1]:443" gives "::1" and 443. "::1:80" is refused,
// because an address with colons is ambiguous without brackets.
std::optional<std::pair<std::string, std::uint16_t>> splitTarget(const std::string& target) {
  std::string host;
  std::string_view portText;
  if (!target.empty() && target.front() == '[') {
    const auto close = target.find(']');
    if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':')
      return std::nullopt;
    host = target.substr(1, close - 1);
    portText = std::string_view(target).substr(close + 2);
  } else {
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = target.substr(0, colon);
    if (host.find(':') != std::string::npos) return std::nullopt;
    portText = std::string_view(target).substr(colon + 1);
  }
  unsigned port = 0;
  // The number has to use up the whole text: "80x", "+80", "0" and "65536" are all refused.
  const auto r = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (host.empty() || portText.empty() || r.ec != std::errc() ||
      r.ptr != portText.data() + portText.size() || port == 0 || port > 65535)
    return std::nullopt;
  return std::make_pair(host, std::uint16_t(port));
}

// The counterpart of splitTarget(): a host with a colon gets brackets, so the result splits back
// into the same parts.
std::string joinTarget(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace plenvik::net
