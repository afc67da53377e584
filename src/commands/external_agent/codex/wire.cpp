#include "commands/external_agent/codex/wire.hpp"

#include <cerrno>
#include <exception>
#include <string_view>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>

#include "platform/process/process_tree.hpp"

namespace velmora::agent {
namespace {

ExternalAgentError stdin_closed() {
  return agent_error(AgentErrorCode::ProcessError, "Codex app-server stdin is closed.");
}

// Writes every byte, waiting while the pipe is full.
async::Task<std::expected<void, ExternalAgentError>> write_all(
    std::shared_ptr<asio::posix::stream_descriptor> writer, std::string bytes) {
  std::error_code ec;
  writer->native_non_blocking(true, ec);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write to an app-server that has gone fails with EPIPE instead of ending this process.
    ssize_t n = process::write_holding_sigpipe(writer->native_handle(), bytes.data() + done,
                                               bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int error = n < 0 ? errno : EIO;  // a write that takes nothing is a failure
    if (error == EAGAIN || error == EWOULDBLOCK) {
      auto [wait_ec] =
          co_await writer->async_wait(asio::posix::stream_descriptor::wait_write, async::use_tuple);
      if (!wait_ec) continue;
      co_return std::unexpected(
          agent_error(AgentErrorCode::ProcessError, process::os_error_text(wait_ec.value())));
    }
    co_return std::unexpected(
        agent_error(AgentErrorCode::ProcessError, process::os_error_text(error)));
  }
  co_return std::expected<void, ExternalAgentError>{};
}

// Takes the id's entry out of the table; whether it was still there.
bool forget_request(ExternalAgentSession& session, std::uint64_t id) {
  return session.io->pending_requests.with(
      [id](std::map<std::uint64_t, async::OneshotSender<CodexReply>>& pending) {
        return pending.erase(id) > 0;
      });
}

}  // namespace

async::Task<std::expected<void, ExternalAgentError>> write_codex_line(
    std::shared_ptr<ExternalAgentSession> session, Json message) {
  std::string line;
  try {
    line = dump_json(sort_keys(message));
  } catch (const std::exception& failure) {
    co_return std::unexpected(agent_error(AgentErrorCode::ProtocolError, failure.what()));
  }
  line += '\n';
  auto permit = co_await session->io->codex_input_lock.lock();
  if (!permit) co_return std::unexpected(stdin_closed());
  auto writer = session->io->codex_input;
  if (!writer) co_return std::unexpected(stdin_closed());
  co_return co_await write_all(std::move(writer), std::move(line));
}

async::Task<CodexReply> codex_request(std::shared_ptr<ExternalAgentSession> session,
                                      std::string method, Json params,
                                      std::chrono::milliseconds timeout) {
  const std::uint64_t id = session->next_request_id.fetch_add(1);
  auto [responder, reply] = async::make_oneshot<CodexReply>(co_await asio::this_coro::executor);
  session->io->pending_requests.with(
      [&](std::map<std::uint64_t, async::OneshotSender<CodexReply>>& pending) {
        pending.insert_or_assign(id, std::move(responder));
      });
  Json request = Json::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = std::move(params);
  if (auto written = co_await write_codex_line(session, std::move(request)); !written) {
    forget_request(*session, id);
    co_return std::unexpected(std::move(written.error()));
  }
  auto got = co_await async::with_timeout(reply.receive(), timeout);
  if (!got) {
    forget_request(*session, id);
    co_return std::unexpected(
        agent_error(AgentErrorCode::ProtocolError, "Codex request '" + method + "' timed out."));
  }
  if (!*got)
    co_return std::unexpected(
        agent_error(AgentErrorCode::ProcessError, "Codex app-server closed before replying."));
  co_return std::move(**got);
}

}  // namespace velmora::agent
