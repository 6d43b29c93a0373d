#include "tui/run/outcome.hpp"

#include <cstdio>
#include <map>

namespace tui::run {

namespace {

std::string counted(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What one accepted request of the run buys.
std::string bought(const RunSnapshot& s, std::int64_t n) {
  switch (s.spending) {
    case Spending::Coupons:
      return counted(n, "draw", "draws");
    case Spending::Bcoins:
      return counted(n, "order", "orders");
    case Spending::Nothing:
      break;
  }
  return counted(n, "request", "requests");
}

template <class Key>
std::int64_t total(const std::map<Key, std::int64_t>& counts) {
  std::int64_t n = 0;
  for (const auto& entry : counts) n += entry.second;
  return n;
}

// "none left (code 206101) × 12, code -412 × 8"; without the count when one code is all.
std::string refusalWords(const RunSnapshot& s) {
  std::string out;
  for (const auto& [code, n] : s.refused) {
    const std::string_view words = request::codeMeaning(code);
    std::string one = words.empty() ? "code " + std::to_string(code)
                                    : std::string(words) + " (code " + std::to_string(code) + ")";
    if (s.refused.size() > 1) one += " × " + std::to_string(n);
    out += (out.empty() ? "" : ", ") + one;
  }
  return out;
}

// Requests that brought no answer of the service: lost on the wire or met a foreign page.
std::string unanswered(const RunSnapshot& s) {
  std::string out;
  if (s.transportErrors > 0)
    out = counted(s.transportErrors, "lost on the wire", "lost on the wire");
  if (const std::int64_t foreign = total(s.foreign); foreign > 0) {
    std::string statuses;
    for (const auto& [status, n] : s.foreign)
      statuses += (statuses.empty() ? "HTTP " : ", HTTP ") + std::to_string(status);
    out += (out.empty() ? "" : ", ") +
           counted(foreign, "reply not from the service", "replies not from the service") + " (" +
           statuses + ")";
  }
  return out;
}

std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

}  // namespace

std::string spentText(const RunSnapshot& s) {
  switch (s.spending) {
    case Spending::Coupons:
      return counted(s.accepted * s.perAccepted, "coupon", "coupons");
    case Spending::Bcoins: {
      char cost[64];
      std::snprintf(cost, sizeof cost, "%.2f B-coins",
                    static_cast<double>(s.accepted * s.perAccepted) / 1000.0);
      return cost;
    }
    case Spending::Nothing:
      break;
  }
  return {};
}

std::string outcomeLines(const RunSnapshot& s) {
  const std::int64_t refused = total(s.refused);
  const std::string lost = unanswered(s);
  switch (outcomeOf(s)) {
    case RunOutcome::Accepted: {
      std::string line = s.spending == Spending::Nothing
                             ? "Accepted: " + bought(s, s.accepted)
                             : "Bought: " + bought(s, s.accepted) + " for " + spentText(s);
      if (!s.cards.empty())
        line += ", " + counted(static_cast<std::int64_t>(s.cards.size()), "card", "cards");
      if (refused > 0) line += "\nRefused " + std::to_string(refused) + ": " + refusalWords(s);
      if (!lost.empty()) line += "\nNo answer for " + lost;
      return line;
    }
    case RunOutcome::NothingAccepted: {
      const bool all = lost.empty() && refused == s.sent;
      std::string line = "Nothing bought: " + std::string(all ? "all " : "") + bought(s, refused) +
                         " refused \u2014 " + refusalWords(s);
      if (!lost.empty()) line += "; " + lost;
      return line + "\nNothing spent";
    }
    case RunOutcome::Failed:
      return "Nothing bought: no answer from the service \u2014 " +
             (lost.empty() ? std::string("nothing was sent") : lost) + "\nNothing spent";
  }
  return {};
}

notify::Notice firedNotice(const RunSnapshot& s, const std::string& run) {
  notify::Notice n;
  n.title = "salvo: firing";
  n.message =
      "Firing: " + counted(s.workers, "request goes", "requests go") + " out for the " + run;
  n.run = run;
  n.outcome = "firing";
  return n;
}

notify::Notice endedNotice(const RunSnapshot& s, const std::string& run) {
  notify::Notice n;
  const RunOutcome outcome = outcomeOf(s);
  n.message = firstLine(outcomeLines(s));
  n.run = run;
  n.accepted = s.accepted;
  n.spent = outcome == RunOutcome::Accepted ? spentText(s) : "";
  switch (outcome) {
    case RunOutcome::Accepted:
      n.title = s.spending == Spending::Nothing ? "salvo: accepted " + std::to_string(s.accepted)
                                                : "salvo: bought " + std::to_string(s.accepted);
      n.outcome = "accepted";
      break;
    case RunOutcome::NothingAccepted:
      n.title = "salvo: nothing bought";
      n.outcome = "nothing accepted";
      break;
    case RunOutcome::Failed:
      n.title = "salvo: run failed";
      n.outcome = "failed";
      break;
  }
  return n;
}

}  // namespace tui::run
