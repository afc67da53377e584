#pragma once
// The template body of supervision_wait (included by diagnostic.hpp).
#include <asio/experimental/awaitable_operators.hpp>

namespace velmora::agent {

namespace detail {
// A child exit seen by the race, kept so that the ordered check can report it.
struct ExitSeen {
  std::optional<std::expected<process::ExitStatus, std::string>> status;
};
inline async::Task<void> note_exit(process::ProcessTree& tree, ExitSeen& seen) {
  auto waiting = process::wait_for_exit(tree);
  auto status = co_await std::move(waiting);
  seen.status = std::move(status);
}
}  // namespace detail

template <class ReaderResult>
async::Task<SupervisionWake> supervision_wait(async::TaskHandle<ReaderResult> reader,
                                              async::OneshotReceiver<std::monostate>& stop,
                                              process::ProcessTree& tree) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (reader.finished()) co_return ReaderFinished{};
    if (stop.ready()) {
      auto value = stop.try_receive();
      co_return StopSignalled{!value || !*value};
    }
    if (auto status = tree.try_wait()) co_return ChildExited{*status};
    detail::ExitSeen seen;
    auto reader_done = reader.wait();
    auto stopped = stop.wait();
    auto exited = detail::note_exit(tree, seen);
    co_await (std::move(reader_done) || std::move(stopped) || std::move(exited));
    if (reader.finished() || stop.ready()) continue;  // checked in order above
    if (seen.status) co_return ChildExited{std::move(*seen.status)};
  }
}

}  // namespace velmora::agent
