#include "request/answer.hpp"

#include "logger/logger.hpp"

namespace request {

namespace {

struct CodeMeaning {
  int64_t code;
  std::string_view words;
};

// The codes the run modes treat apart, with what they mean: the status and the summary say them
// in words beside the number.
constexpr CodeMeaning kMeanings[] = {
    {kNoneLeft, "none left"},
    {kNotOnSale, "not on sale yet"},
    {kPlayNotStarted, "not started yet"},
};

}  // namespace

std::string_view codeMeaning(int64_t code) {
  for (const auto& m : kMeanings)
    if (m.code == code) return m.words;
  return {};
}

std::string codeText(int64_t code) {
  const std::string_view words = codeMeaning(code);
  std::string text = std::to_string(code);
  if (!words.empty()) text += " " + std::string(words);
  return text;
}

bool Answer::fromService() const {
  const nlohmann::json& root = json.json();
  if (!json.valid() || !root.is_object()) return false;
  const auto it = root.find("code");
  // "0" or 0.0 is no answer the service gives: only an integer counts.
  return it != root.end() && it->is_number_integer();
}

std::string Answer::body() const {
  return std::string(net::trim(http->body));
}

Answer answerOf(const net::HttpReply& reply) {
  return Answer{&reply, net::JsonReader(reply.body)};
}

std::optional<Answer> answered(const Reply& reply, logger::Logger& log) {
  if (!reply) {
    log.error(reply.error().text());
    return std::nullopt;
  }
  Answer answer = answerOf(*reply);
  if (answer.json.tooDeep()) {
    log.error("reply refused: JSON nested too deep",
              logger::Data("status", reply->status, "bytes", reply->body.size(), "max_depth",
                           net::kMaxJsonDepth));
    return std::nullopt;
  }
  return answer;
}

}  // namespace request
