#include "tui/clock_offset.hpp"

#include <utility>

#include "net/sntp_client.hpp"
#include "runtime/duration_text.hpp"
#include "runtime/timers.hpp"

namespace tui {

namespace {
constexpr int kPurple = 5;
// Sixty offsets of a clock set to 1970 (about 1.7e18 ns each) overflow 64 bits.
__extension__ typedef __int128 Wide;
}  // namespace

OffsetWindow::OffsetWindow(std::size_t size) : size_(size == 0 ? 1 : size) {
  samples_.push_back(std::chrono::nanoseconds(0));
}

std::chrono::nanoseconds OffsetWindow::add(std::chrono::nanoseconds sample) {
  samples_.push_back(sample);
  while (samples_.size() > size_) samples_.pop_front();
  Wide sum = 0;
  for (auto s : samples_) sum += s.count();
  // Integer division of the wide sum rounds toward zero, and the mean of 64-bit values fits.
  average_ =
      std::chrono::nanoseconds(static_cast<std::int64_t>(sum / static_cast<Wide>(samples_.size())));
  return average_;
}

asio::awaitable<void> runClockOffset(ClockOffsetContext ctx) {
  net::SntpClient sntp(*ctx.loop, ctx.server, ctx.options.queryTimeout, ctx.clock);
  OffsetWindow window(ctx.options.window);
  co_await runtime::every(*ctx.clock, ctx.options.period, [&]() -> asio::awaitable<void> {
    auto sample = co_await sntp.query();
    if (!sample) co_return;
    const auto average = window.add(sample->offset);
    ctx.serviceClock->setOffset(average);
    if (ctx.footerLeft) ctx.footerLeft("\tAvg Offset: " + runtime::durationText(average), kPurple);
  });
}

}  // namespace tui
