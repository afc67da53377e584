#include "commands/external_agent/broker/pending_calls.hpp"

namespace velmora::agent {

bool PendingToolCalls::insert_within(std::string call_id, PendingToolCall call,
                                     std::size_t per_session_limit) {
  std::lock_guard lock(mutex_);
  std::size_t waiting = 0;
  for (const auto& [id, other] : calls_)
    if (other.session_id == call.session_id && ++waiting >= per_session_limit) return false;
  calls_.insert_or_assign(std::move(call_id), std::move(call));
  return true;
}

void PendingToolCalls::abandon(const std::string& call_id) {
  std::optional<PendingToolCall> gone;  // its sender goes outside the lock
  std::lock_guard lock(mutex_);
  auto node = calls_.extract(call_id);
  if (!node) return;
  if (abandoned_order_.size() >= kMaxRememberedAbandonedCalls) {
    abandoned_.erase(abandoned_order_.front());
    abandoned_order_.pop_front();
  }
  abandoned_.insert_or_assign(call_id, node.mapped().session_id);
  abandoned_order_.push_back(call_id);
  gone = std::move(node.mapped());
}

std::optional<PendingToolCall> PendingToolCalls::take(const std::string& call_id) {
  std::lock_guard lock(mutex_);
  auto node = calls_.extract(call_id);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

PendingToolCalls::Claim PendingToolCalls::take_for_session(const std::string& call_id,
                                                           std::string_view session_id,
                                                           std::optional<PendingToolCall>& out) {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(call_id);
  if (it == calls_.end()) {
    auto gone = abandoned_.find(call_id);
    if (gone == abandoned_.end()) return Claim::Missing;
    return gone->second == session_id ? Claim::Abandoned : Claim::OtherSession;
  }
  if (it->second.session_id != session_id) return Claim::OtherSession;
  out = std::move(calls_.extract(it).mapped());
  return Claim::Taken;
}

std::vector<ExternalAgentEvent> PendingToolCalls::events_of(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  std::vector<ExternalAgentEvent> out;
  for (const auto& [id, call] : calls_)
    if (call.session_id == session_id) out.push_back(call.event);
  return out;
}

std::vector<std::string> PendingToolCalls::ids_of(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, call] : calls_)
    if (call.session_id == session_id) out.push_back(id);
  return out;
}

bool PendingToolCalls::contains(const std::string& call_id) const {
  std::lock_guard lock(mutex_);
  return calls_.contains(call_id);
}

std::size_t PendingToolCalls::size() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

std::vector<PendingToolCall> PendingToolCalls::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<PendingToolCall> out;
  for (auto& [id, call] : calls_) out.push_back(std::move(call));
  calls_.clear();
  return out;
}

ExternalAgentToolResolution session_closed_resolution() {
  ExternalAgentToolResolution closing;
  closing.outcome = "denied";
  closing.error_code = "session_closed";
  closing.message = "The Canvas session closed before approval.";
  return closing;
}

void deny_session_tool_calls(PendingToolCalls& calls, std::string_view session_id) {
  for (const auto& id : calls.ids_of(session_id))
    if (auto call = calls.take(id)) call->reply.send(session_closed_resolution());
}

std::size_t refuse_tool_calls_as_the_application_closes(PendingToolCalls& calls) {
  // Dropping the senders (outside the lock) wakes each waiting connection with "closed"; the
  // broker, seeing the application's end begun, answers the closing refusal.
  return calls.take_all().size();
}

}  // namespace velmora::agent
