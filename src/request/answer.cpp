#include "request/answer.hpp"

#include "logger/logger.hpp"

namespace request {

std::string Answer::body() const {
  return std::string(net::trim(http->body));
}

std::optional<Answer> answered(const Reply& reply, logger::Logger& log) {
  if (!reply) {
    log.error(reply.error().text());
    return std::nullopt;
  }
  Answer answer{&*reply, net::JsonReader(reply->body)};
  if (answer.json.tooDeep()) {
    log.error("reply refused: JSON nested too deep",
              logger::Data("status", reply->status, "bytes", reply->body.size(), "max_depth",
                           net::kMaxJsonDepth));
    return std::nullopt;
  }
  return answer;
}

}  // namespace request
