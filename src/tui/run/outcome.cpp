/*
 * Turns a run's snapshot into the sentences shown on its summary and in its notices. The tallies
 * of accepted, refused and unanswered requests are each worded by a small helper, and the outcome
 * then decides which phrases are joined and in what order. The text for the end notice is cut from
 * the summary text, so the first line of each outcome has to make sense alone. Everything is
 * computed from the snapshot passed in, and no state is kept between calls.
 */
#include "tui/run/outcome.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

namespace tui::run {

namespace {

// Only exactly 1 takes the singular, so zero reads "0 cards".
std::string counted(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// `n` requests of the run by what each buys, of the run's item when it has a name: "2 orders of
// 冬日典藏-第一弹".
std::string bought(const RunSnapshot& s, std::int64_t n) {
  std::string what;
  switch (s.spending) {
    case Spending::Coupons:
      what = counted(n, "draw", "draws");
      break;
    case Spending::Bcoins:
      what = counted(n, "order", "orders");
      break;
    case Spending::Nothing:
      what = counted(n, "request", "requests");
      break;
  }
  return s.item.empty() ? what : what + " of " + s.item;
}

// "Drew 3 cards: 雪夜 (UR), 冬至 (R) × 2", the same card counted once, in the order first drawn;
// past a few names the rest are counted, so that the line stays short enough to read at once.
std::string cardsLine(const std::vector<DrawnCard>& cards) {
  constexpr std::size_t kNames = 5;
  // A vector searched in turn, not a map, because the names must stay in the order first drawn.
  std::vector<std::pair<std::string, std::int64_t>> seen;
  for (const auto& c : cards) {
    std::string name = c.name.empty() ? std::string("a card without a name") : c.name;
    // The scarcity is part of the key compared below, so one name drawn in two scarcities is
    // listed as two entries.
    if (!c.scarcity.empty()) name += " (" + c.scarcity + ")";
    auto at =
        std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == name; });
    if (at == seen.end())
      seen.emplace_back(std::move(name), 1);
    else
      ++at->second;
  }
  std::string out =
      "Drew " + counted(static_cast<std::int64_t>(cards.size()), "card", "cards") + ": ";
  std::int64_t rest = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Adds up cards, not names: with seven different names, the last two drawn 2 and 1 times, the
    // line ends in "and 3 others".
    if (i >= kNames) {
      rest += seen[i].second;
      continue;
    }
    out += (i ? ", " : "") + seen[i].first;
    if (seen[i].second > 1) out += " \u00d7 " + std::to_string(seen[i].second);
  }
  if (rest > 0) out += " and " + counted(rest, "other", "others");
  return out;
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
  // The map is walked by ascending code, so -412 is listed before 206101 whatever their counts.
  for (const auto& [code, n] : s.refused) {
    const std::string_view words = request::codeMeaning(code);
    std::string one = words.empty() ? "code " + std::to_string(code)
                                    : std::string(words) + " (code " + std::to_string(code) + ")";
    // With a single code the count would repeat the total of refusals that the callers print in
    // front of these words.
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
  // Replies are summed over the statuses and the statuses listed once each: {412: 1, 502: 3} gives
  // "4 replies not from the service (HTTP 412, HTTP 502)".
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

// Text without a newline comes back whole, since find then gives npos and substr takes all there
// is.
std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

}  // namespace

std::string spentText(const RunSnapshot& s) {
  switch (s.spending) {
    case Spending::Coupons:
      return counted(s.accepted * s.perAccepted, "coupon", "coupons");
    case Spending::Bcoins: {
      // perAccepted is in thousandths of a B-coin here: 2 accepted at 4900 make 9800, shown as
      // "9.80 B-coins". The buffer has room for the largest 64-bit product.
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
      // A run that spends nothing gets no "for ...", because spentText would return an empty
      // string and leave the phrase hanging.
      std::string line = s.spending == Spending::Nothing
                             ? "Accepted: " + bought(s, s.accepted)
                             : "Bought: " + bought(s, s.accepted) + " for " + spentText(s);
      if (!s.cards.empty()) line += "\n" + cardsLine(s.cards);
      if (refused > 0) line += "\nRefused " + std::to_string(refused) + ": " + refusalWords(s);
      if (!lost.empty()) line += "\nNo answer for " + lost;
      return line;
    }
    case RunOutcome::NothingAccepted: {
      // "all" is claimed only when every request sent came back as a refusal; a single lost
      // request or foreign reply drops the word and is told after the refusals instead.
      const bool all = lost.empty() && refused == s.sent;
      std::string line = "Nothing bought: " + std::string(all ? "all " : "") + bought(s, refused) +
                         " refused \u2014 " + refusalWords(s);
      if (!lost.empty()) line += "; " + lost;
      return line + "\nNothing spent";
    }
    case RunOutcome::Failed:
      // With neither a transport error nor a foreign reply counted, the reason given is that
      // nothing was sent.
      return "Nothing bought: no answer from the service" +
             (s.item.empty() ? std::string() : " for " + s.item) + " \u2014 " +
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
  // Cutting at the first newline drops the cards, the refusals and "Nothing spent"; only the cards
  // are put back, on the same line after a semicolon.
  n.message = firstLine(outcomeLines(s));
  // What the cards were is what a user waiting on the notice wants next.
  if (outcome == RunOutcome::Accepted && !s.cards.empty()) n.message += "; " + cardsLine(s.cards);
  n.run = run;
  n.accepted = s.accepted;
  // Asked only for an accepted outcome: with nothing accepted, spentText would still return "0.00
  // B-coins" or "0 coupons", not an empty string.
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
