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
  return Answer{&*reply, net::JsonReader(reply->body)};
}

}  // namespace request
