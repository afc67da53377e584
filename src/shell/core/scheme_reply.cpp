#include "shell/core/scheme_reply.hpp"

namespace velmora {
namespace {

class SchemeBody : public http1::BodySource {
 public:
  explicit SchemeBody(SchemeResponse answer) : answer_(std::move(answer)) {}
  std::uint64_t length() const override { return answer_.body_length(); }
  std::expected<std::string, std::string> read(std::uint64_t offset,
                                               std::size_t max) const override {
    return answer_.read_body(offset, max);
  }

 private:
  SchemeResponse answer_;
};

}  // namespace

http1::Reply scheme_reply(SchemeResponse answer) {
  http1::Reply reply;
  reply.status = answer.status;
  reply.headers = std::move(answer.headers);
  reply.content_type = std::move(answer.content_type);
  if (answer.body_length() > 0) {
    if (reply.content_type.empty()) reply.content_type = "application/octet-stream";
    reply.source = std::make_shared<const SchemeBody>(std::move(answer));
  }
  return reply;
}

}  // namespace velmora
