/*
 * Keeps the record of one run behind a mutex and turns copies of it into text for the screen.
 * Start-up steps and the first request raise the phase, replies and lost requests are counted, and
 * settle closes the run when all that was expected has come in and no job is left. The text
 * functions work on a snapshot and take no lock, so slow formatting never holds up the tasks that
 * report.
 */
#include "tui/run/run_status.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "runtime/duration_text.hpp"
#include "tui/run/outcome.hpp"
#include "tui/shown_text.hpp"
#include "widgets/text.hpp"

namespace tui::run {

RunStatus::RunStatus(std::int64_t saleMs, Spending spending, std::int64_t perAccepted) {
  // No lock here: nobody else can hold the object while it is being built.
  s_.saleMs = saleMs;
  s_.spending = spending;
  s_.perAccepted = perAccepted;
}

void RunStatus::spends(Spending spending, std::int64_t perAccepted, std::string item) {
  std::lock_guard lock(mutex_);
  s_.spending = spending;
  s_.perAccepted = perAccepted;
  s_.item = std::move(item);
}

void RunStatus::choosingAddress(std::int64_t fixedAtMs) {
  std::lock_guard lock(mutex_);
  s_.addressFixedMs = fixedAtMs;
}

void RunStatus::clientsMade(std::optional<std::string> address) {
  std::lock_guard lock(mutex_);
  s_.address = std::move(address);
  // The phase is only raised. A step that reports late, say after the first request was fired,
  // still stores its data but does not take the display back.
  if (s_.phase < RunPhase::ClientsMade) s_.phase = RunPhase::ClientsMade;
}

void RunStatus::clientsWarmed() {
  std::lock_guard lock(mutex_);
  if (s_.phase < RunPhase::ClientsWarmed) s_.phase = RunPhase::ClientsWarmed;
}

void RunStatus::ready() {
  std::lock_guard lock(mutex_);
  if (s_.phase < RunPhase::Ready) s_.phase = RunPhase::Ready;
}

void RunStatus::fail(std::string what, std::string why) {
  std::lock_guard lock(mutex_);
  // The first failure is the one to act on; later ones usually follow from it.
  if (s_.failure.empty()) s_.failure = std::move(what) + ": " + std::move(why);
}

void RunStatus::expectWorkers(std::int64_t n) {
  std::lock_guard lock(mutex_);
  // Added up, not replaced, so each schedule can announce its own share: 2 orders and then 3 draws
  // make 5.
  s_.workers += n;
}

void RunStatus::plays(bool prays, std::int64_t sweepWorkers) {
  std::lock_guard lock(mutex_);
  s_.prays = prays;
  s_.sweepWorkers = sweepWorkers;
}

// Says that no more workers will be announced. This is what lets a run with no workers end, and it
// settles at once because the last reply or job may already be over.
void RunStatus::allExpected() {
  std::lock_guard lock(mutex_);
  allExpected_ = true;
  settle();
}

// Ends the run without waiting for open requests or jobs. Replies that still come in are counted,
// but the cancelled mark stays.
void RunStatus::cancel() {
  std::lock_guard lock(mutex_);
  s_.cancelled = true;
  s_.phase = RunPhase::Done;
}

void RunStatus::fired() {
  std::lock_guard lock(mutex_);
  ++s_.sent;
  if (s_.phase < RunPhase::Firing) s_.phase = RunPhase::Firing;
}

// Files a reply under exactly one heading: accepted, refused by the service's code, or foreign by
// HTTP status when it was not the service that answered. Then it counts the request as finished
// and checks whether the run is over.
void RunStatus::replied(const request::Answer& answer,
                        std::optional<std::chrono::nanoseconds> firingError) {
  std::lock_guard lock(mutex_);
  if (firingError) s_.firingErrorsNs.push_back(firingError->count());
  if (answer.accepted())
    ++s_.accepted;
  else if (answer.fromService())
    ++s_.refused[answer.code()];
  else
    ++s_.foreign[answer.http->status];
  // A reply from the service after requests lost on the wire: it is there, only those requests
  // failed. A gateway's page says nothing of the kind.
  if (unreachable_ && answer.fromService()) {
    // The flag is up only when transportError wrote the failure, so a failure recorded through
    // fail() is never wiped here.
    s_.failure.clear();
    unreachable_ = false;
  }
  s_.lastReply = shownReply(answer.body());
  ++in_;
  settle();
}

void RunStatus::transportError(const std::string& why) {
  std::lock_guard lock(mutex_);
  ++s_.transportErrors;
  // Every request failing on the wire is the service being out of reach: a failure to show.
  if (s_.failure.empty() && s_.accepted == 0 && s_.refused.empty() && s_.foreign.empty()) {
    s_.failure = "service unreachable: " + why;
    unreachable_ = true;
  }
  // A lost request counts as finished too; without this, one transport error would keep the run
  // from ever reaching its number of workers.
  ++in_;
  settle();
}

void RunStatus::skipped(std::int64_t n) {
  std::lock_guard lock(mutex_);
  s_.skipped += n;
}

void RunStatus::drawn(std::vector<DrawnCard> cards) {
  std::lock_guard lock(mutex_);
  for (auto& c : cards) s_.cards.push_back(std::move(c));
}

void RunStatus::claimed(std::string reward) {
  std::lock_guard lock(mutex_);
  s_.rewards.push_back(std::move(reward));
}

namespace {
// A prize's or reward's name: its own field when the entry has one, else what it is.
std::string entryName(const net::JsonReader& e, const char* field, const char* otherwise) {
  std::string name = shownName(e.text(field));
  return name.empty() ? otherwise : name;
}
}  // namespace

void RunStatus::prayWon(const request::Answer& answer) {
  if (!answer.accepted()) return;
  auto list = answer.json.list("list");
  // The prizes are looked for at the top of the reply first, and under `data` when nothing is
  // there.
  if (list.empty()) list = answer.json.list("data.list");
  std::lock_guard lock(mutex_);
  for (const auto& e : list) s_.prizes.push_back(entryName(e, "reward_name", "prize"));
}

// Counts a sweep's reply apart from the orders: it touches neither the sent nor the finished
// count, so sweeps cannot settle a run. A refusal counts as answered, and a reply that is not from
// the service is ignored.
void RunStatus::swept(const request::Answer& answer) {
  if (!answer.fromService()) return;
  std::lock_guard lock(mutex_);
  ++s_.sweeps;
  if (!answer.accepted()) return;
  ++s_.sweepsAccepted;
  for (const auto& e : answer.json.list("data.reward_list")) {
    std::string reward = entryName(e, "name", "reward");
    // A count of 0 adds nothing to the name; a count of 3 gives "name × 3".
    if (const int64_t n = e.integer("num"); n != 0) reward += " \u00d7 " + std::to_string(n);
    s_.sweepRewards.push_back(std::move(reward));
  }
}

// An open job keeps the run from ending after its last reply. Each call needs one matching
// jobEnded, or the count never returns to zero.
void RunStatus::jobStarted() {
  std::lock_guard lock(mutex_);
  ++s_.jobs;
}

void RunStatus::jobEnded() {
  std::lock_guard lock(mutex_);
  --s_.jobs;
  settle();
}

// Moves the run to Done when everything is in; the caller must hold the mutex. With 3 workers, 2
// replies and 1 transport error are enough, unless a job is still open, in which case jobEnded
// closes the run.
void RunStatus::settle() {
  // The first test guards the start: with no workers announced yet, 0 finished of 0 would already
  // pass as complete.
  if ((s_.workers > 0 || allExpected_) && in_ >= s_.workers && s_.jobs == 0)
    s_.phase = RunPhase::Done;
}

// One accepted request outweighs any number of refusals. Refusals alone mean that the service did
// answer; foreign replies and transport errors alone, or nothing sent, count as failed.
RunOutcome outcomeOf(const RunSnapshot& s) {
  if (s.accepted > 0) return RunOutcome::Accepted;
  if (!s.refused.empty()) return RunOutcome::NothingAccepted;
  return RunOutcome::Failed;
}

RunSnapshot RunStatus::snapshot() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it at leisure while the run goes on.
  return s_;
}

namespace {

// A value outside the four known ones gives an empty name, which leaves that column of the card
// table blank.
std::string scarcityName(int64_t scarcity) {
  switch (scarcity) {
    case 10:
      return "普卡";
    case 20:
      return "特普";
    case 30:
      return "小隐藏";
    case 40:
      return "大隐藏";
    default:
      return "";
  }
}

}  // namespace

std::vector<DrawnCard> drawnCards(const net::JsonReader& reply) {
  std::vector<DrawnCard> cards;
  for (const auto& item : reply.list("data.item_list"))
    cards.push_back({shownName(item.text("card_item.card_type_info.name")),
                     scarcityName(item.integer("card_item.card_type_info.scarcity")),
                     shownName(item.text("card_item.card_info.card_id")),
                     shownName(item.text("card_item.card_info.card_no"))});
  return cards;
}

// How far from its planned instant a request was handed over; positive is late, negative early.
// Sent at 1000 ms with total 80, response 5 and server 45, it was handed over at 1030, so an
// instant of 1020 gives +10 ms. `sentAt` and `instantMs` must be on the same clock. Without a
// trace there is no value.
std::optional<std::chrono::nanoseconds> firingError(runtime::TimePoint sentAt,
                                                    std::int64_t instantMs,
                                                    const net::HttpReply& reply) {
  if (!reply.trace) return std::nullopt;
  const net::Trace& t = *reply.trace;
  // send() + total is the reply's end; back by the response and server times is the moment
  // the request was handed to its connection.
  const runtime::TimePoint handed = sentAt + (t.total - t.response - t.server);
  return handed - runtime::TimePoint(std::chrono::milliseconds(instantMs));
}

// Before the sale the tenths round up, after it down: 50 ms left shows 00:00.1, 250 ms past shows
// 00:00.2, and the sale instant itself shows as plus zero. 83400 ms are 834 tenths, hence 01:23.4.
// Minutes are not split into hours, so two hours read 120:00.0.
std::string countdownText(std::int64_t nowMs, std::int64_t saleMs) {
  const std::int64_t left = saleMs - nowMs;
  const bool before = left > 0;
  // Tenths toward the sale: "T − 00:00.0" never shows while time is still left.
  const std::int64_t tenths = before ? (left + 99) / 100 : (-left) / 100;
  char text[64];
  std::snprintf(text, sizeof text, "T %s %02lld:%02lld.%lld", before ? "\u2212" : "+",
                static_cast<long long>(tenths / 600), static_cast<long long>(tenths / 10 % 60),
                static_cast<long long>(tenths % 10));
  return text;
}

namespace {

// A moment already past shows as 0.0s, never as a negative time.
std::string seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fs",
                static_cast<double>(std::max<std::int64_t>(ms, 0)) / 1000);
  return text;
}

// "206101 none left × 2, -400 × 1": each refusal code, in words where it has a meaning.
std::string refusalList(const RunSnapshot& s, const char* prefix) {
  std::string codes;
  for (const auto& [code, n] : s.refused)
    codes += (codes.empty() ? "" : ", ") + std::string(prefix) + request::codeText(code) + " × " +
             std::to_string(n);
  return codes;
}

// "HTTP 502 × 2, HTTP 200 × 1": the replies that were not the service's answer, by status.
std::string foreignList(const RunSnapshot& s) {
  std::string out;
  for (const auto& [status, n] : s.foreign)
    out += (out.empty() ? "" : ", ") + std::string("HTTP ") + std::to_string(status) + " × " +
           std::to_string(n);
  return out;
}

template <class Key>
std::int64_t total(const std::map<Key, std::int64_t>& counts) {
  // Sums the replies, not the distinct keys: 2 under one code and 3 under another give 5.
  std::int64_t n = 0;
  for (const auto& entry : counts) n += entry.second;
  return n;
}

std::string counted(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A phase's name with its colour tag (none: the line's own colour), and what there is to say.
struct PhaseText {
  std::string colour;
  std::string name;
  std::string detail;
};

// The end in a word and a line: what was won, what the service refused, or why nothing came.
PhaseText doneText(const RunSnapshot& s) {
  const std::string refused = s.refused.empty() ? ""
                                                : "refused " + std::to_string(total(s.refused)) +
                                                      " (" + refusalList(s, "") + ")";
  switch (outcomeOf(s)) {
    case RunOutcome::Accepted:
      return {"[green]", "done",
              std::to_string(s.accepted) + " accepted, " + std::to_string(s.cards.size()) +
                  " cards" + (refused.empty() ? "" : ", " + refused)};
    case RunOutcome::NothingAccepted:
      return {"[yellow]", "nothing accepted", refused};
    case RunOutcome::Failed: {
      // Names each cause that occurred, such as "2 transport errors, 1 reply not from the service
      // (HTTP 502 × 1)".
      std::string why;
      if (s.transportErrors > 0)
        why = counted(s.transportErrors, "transport error", "transport errors");
      if (!s.foreign.empty())
        why += (why.empty() ? "" : ", ") +
               counted(total(s.foreign), "reply not from the service",
                       "replies not from the service") +
               " (" + foreignList(s) + ")";
      if (why.empty()) why = "nothing sent";
      return {"[red]", "failed", "no answer from the service: " + why};
    }
  }
  return {};
}

// The phase's name, and what there is to say about it.
PhaseText phaseText(const RunSnapshot& s, std::int64_t nowMs, const std::optional<BestNow>& best) {
  // A run without a chosen address connects by host name, and the text says so.
  const std::string on = "on " + s.address.value_or("the host names");
  switch (s.phase) {
    case RunPhase::ChoosingAddress: {
      std::string t = best ? "best " + best->address + " (avg " +
                                 runtime::durationText(best->averageDelay) + ")"
                           : "probing";
      // Without the time now (a line not redrawn as it passes) no "fixed in" is said.
      if (s.addressFixedMs > 0 && nowMs > 0) t += ", fixed in " + seconds(s.addressFixedMs - nowMs);
      return {"", "choosing address", t};
    }
    case RunPhase::ClientsMade:
      return {"", "clients made", on + ", warm-up at T \u2212 3s"};
    case RunPhase::ClientsWarmed:
      return {"", "clients warmed", on};
    case RunPhase::Ready:
      return {"", "ready", std::to_string(s.workers) + " requests wait for their instants"};
    case RunPhase::Firing:
      return {"", "firing",
              std::to_string(s.sent) + " of " + std::to_string(s.workers) + " sent, " +
                  std::to_string(s.accepted) + " accepted"};
    case RunPhase::Done:
      // Tested before the outcome: a cancelled run reads as cancelled even if some of its orders
      // were accepted.
      if (s.cancelled)
        return {"[yellow]", "cancelled",
                std::to_string(s.sent) + " sent, " + std::to_string(s.accepted) + " accepted"};
      return doneText(s);
  }
  return {};
}

}  // namespace

std::string phaseSummary(const RunSnapshot& s) {
  // Zero stands for "no time known", which leaves out the countdown to the address choice; with no
  // best address given, that phase reads "probing".
  const PhaseText t = phaseText(s, 0, std::nullopt);
  return t.name + ": " + t.detail;
}

std::string statusLine(const RunSnapshot& s, std::int64_t nowMs,
                       const std::optional<BestNow>& best) {
  const PhaseText t = phaseText(s, nowMs, best);
  // The countdown and the phase on the first line, so a narrow box never splits them.
  std::string line = countdownText(nowMs, s.saleMs) + " \u00b7 " + t.colour + t.name + "[-]\n" +
                     widgets::escapeTags(t.detail);
  // Shown in whatever phase the run is, under the normal text. The reason may hold brackets from
  // elsewhere, so it is escaped lest they be taken for colour tags.
  if (!s.failure.empty()) line += "\n[red]failed: " + widgets::escapeTags(s.failure) + "[-]";
  return line;
}

// Takes the values by copy because it sorts them; the caller's order is untouched.
std::optional<std::pair<std::int64_t, std::int64_t>> percentiles50and99(
    std::vector<std::int64_t> values) {
  // The rank below needs at least one value to point at.
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // Nearest rank: the smallest value with at least p % of the values at or below it.
  auto rank = [&values](std::size_t p) {
    const std::size_t n = values.size();
    // Divides by 100 rounding up. Of 10 values, p50 is the 5th (599 / 100) and p99 the 10th (1089
    // / 100); a single value serves as both.
    const std::size_t k = (p * n + 99) / 100;
    return values[std::max<std::size_t>(k, 1) - 1];
  };
  return std::pair{rank(50), rank(99)};
}

// The full report at the end of a run or after a cancel. Totals come first, then what was won and
// spent, then timing and trouble; lines about skips, prayers, sweeps and failures appear when they
// apply to the run.
std::string summaryText(const RunSnapshot& s, const std::string& logPath) {
  std::string t = outcomeLines(s) + "\nRequests sent " + std::to_string(s.sent) + " of " +
                  std::to_string(s.workers) + " · accepted " + std::to_string(s.accepted) +
                  " · refused " + std::to_string(total(s.refused));
  if (!s.refused.empty()) t += " (" + refusalList(s, "code ") + ")";
  if (!s.foreign.empty())
    t += " · not the service's answer " + std::to_string(total(s.foreign)) + " (" + foreignList(s) +
         ")";
  t += " · transport errors " + std::to_string(s.transportErrors) + "\n";
  if (s.skipped > 0)
    t += "Attempts skipped: " + std::to_string(s.skipped) +
         " (no stream free beyond those kept for the orders)\n";

  t += "Cards drawn: " + std::to_string(s.cards.size()) + "\n";
  if (!s.cards.empty()) {
    t += "  name | scarcity | card id | serial no.\n";
    for (const auto& c : s.cards)
      t += "  " + c.name + " | " + c.scarcity + " | " + c.cardId + " | " + c.cardNo + "\n";
  }
  t += "Rewards claimed: ";
  if (s.rewards.empty()) t += "none";
  for (std::size_t i = 0; i < s.rewards.size(); ++i) t += (i ? ", " : "") + s.rewards[i];
  t += "\n";

  auto list = [](const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out.empty() ? std::string("none") : out;
  };
  // A run that prays gets this line even when it won nothing, as "none", so that an empty result
  // is not mistaken for a prayer never made.
  if (s.prays) t += "Pray prizes: " + list(s.prizes) + "\n";
  if (s.sweepWorkers > 0 || s.sweeps > 0)
    t += "Sweeps answered " + std::to_string(s.sweeps) + " · accepted " +
         std::to_string(s.sweepsAccepted) + " · won: " + list(s.sweepRewards) + "\n";

  switch (s.spending) {
    case Spending::Coupons:
      // Worked out from accepted requests alone: refused and lost ones add nothing to the amount.
      t += "Coupons spent: " + std::to_string(s.accepted * s.perAccepted) + "\n";
      break;
    case Spending::Bcoins: {
      char cost[64];
      // The amounts are thousandths: 3 accepted at 1500 each make 4500, shown as 4.50.
      std::snprintf(cost, sizeof cost, "%.2f",
                    static_cast<double>(s.accepted * s.perAccepted) / 1000.0);
      t += std::string("B-coins spent: ") + cost + "\n";
      break;
    }
    case Spending::Nothing:
      break;
  }

  // Covers just the replies that carried timing, so the number of replies printed here can be
  // smaller than the number sent.
  if (auto p = percentiles50and99(s.firingErrorsNs))
    t += "Firing error p50 " + runtime::durationText(std::chrono::nanoseconds(p->first)) +
         " · p99 " + runtime::durationText(std::chrono::nanoseconds(p->second)) +
         " (sent − instant, corrected clock; " + std::to_string(s.firingErrorsNs.size()) +
         " replies)\n";
  else
    t += "Firing error: no timed reply\n";
  if (s.cancelled) t += "Cancelled before its end: what is above is what it did until then\n";
  if (!s.failure.empty()) t += "Failed: " + s.failure + "\n";
  if (!s.lastReply.empty()) t += "Last reply: " + s.lastReply + "\n";
  t += "Log: " + logPath;
  return t;
}

}  // namespace tui::run
