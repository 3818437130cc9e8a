// A set of event loops with one thread each: the core and the node server spread their node
// sessions, streams and packet flows across them.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace plenvik::net {

// The number of cores, at most 8: the built-in loop count.
unsigned defaultLoopCount();

class LoopPool {
 public:
  LoopPool() = default;
  ~LoopPool() { stop(); }
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // Starts n loops (at least one); a running pool stays as it is.
  void start(unsigned n);
  // Stops every loop and joins its thread.
  void stop();
  bool running() const { return !loops_.empty(); }
  unsigned size() const { return unsigned(loops_.size()); }
  asio::io_context& at(unsigned i) { return *loops_[i]->io; }
  // The loop the calling thread runs, or -1.
  int current() const;
  // Runs `f` on loop i and waits for it, at most `limit` (false when it did not finish in
  // time); inline when called on that loop.
  bool run(unsigned i, const std::function<void()>& f,
           std::chrono::milliseconds limit = std::chrono::seconds{10});

 private:
  struct Loop {
    std::unique_ptr<asio::io_context> io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace plenvik::net
