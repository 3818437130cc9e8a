/*
 * Runs a set of event loops, each on a thread of its own, and lets other threads run a function on
 * a chosen loop and wait for it. The list of loops has no lock, so starting and stopping must not
 * overlap with other calls.
 */
#include "loops.h"

#include "log.h"

#include <asio/post.hpp>

#include <algorithm>
#include <future>

namespace plenvik::net {

unsigned defaultLoopCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  // The core count may be reported as 0, which becomes 1; 16 cores give 8 loops.
  return std::clamp(cores, 1u, 8u);
}

void LoopPool::start(unsigned n) {
  if (running()) return;
  for (unsigned i = 0; i < std::max(1u, n); ++i) {
    auto loop = std::make_unique<Loop>();
    loop->io = std::make_unique<asio::io_context>(1);
    // Keeps `run()` from returning while the loop has nothing to do.
    loop->work.emplace(loop->io->get_executor());
    loop->thread = std::thread([io = loop->io.get()] {
      for (;;) {
        try {
          // A handler's exception leaves `run()`; calling it again carries on with the remaining
          // handlers.
          io->run();
          break;
        } catch (const std::exception& e) {
          log("loop: ", e.what());
        }
      }
    });
    loops_.push_back(std::move(loop));
  }
}

void LoopPool::stop() {
  for (auto& l : loops_) {
    l->work.reset();
    l->io->stop();
  }
  // Must not be reached from a loop's own thread, which cannot join itself.
  for (auto& l : loops_)
    if (l->thread.joinable()) l->thread.join();
  loops_.clear();
}

int LoopPool::current() const {
  for (std::size_t i = 0; i < loops_.size(); ++i)
    if (loops_[i]->thread.get_id() == std::this_thread::get_id()) return int(i);
  return -1;
}

bool LoopPool::run(unsigned i, const std::function<void()>& f, std::chrono::milliseconds limit) {
  if (i >= loops_.size()) return false;
  // Posting to the own loop and waiting would block the very thread that has to run `f`.
  if (current() == int(i)) {
    f();
    return true;
  }
  // Shared with the task, which may still run after the wait timed out; whatever `f` refers to
  // must live that long.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(*loops_[i]->io, [f, done] {
    try {
      f();
    } catch (const std::exception& e) {
      log("loop task: ", e.what());
    }
    done->set_value();
  });
  if (future.wait_for(limit) == std::future_status::ready) return true;
  log("loop ", i, " did not answer within ", limit.count(), " ms");
  return false;
}

}  // namespace plenvik::net
