#pragma once
/// The header and footer: the nine status views, the clock, and what an account status reply
/// puts in the header (the tasks that fill them are members of `UI`, in status_bar.cpp).

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/clock.hpp"
#include "tui/layouts.hpp"
#include "tui/run/best_address.hpp"

namespace tui {

class UI;

/// "Time: 2024-01-31 08:05:09\t" in local time.
std::string currentTime(runtime::TimePoint at);

TextViewPtr defaultHeaderLeft();
TextViewPtr defaultHeaderMiddleLeft();
TextViewPtr defaultHeaderMiddle();
TextViewPtr defaultHeaderMiddleRight();
TextViewPtr defaultHeaderRight();
TextViewPtr defaultFooterLeft();
TextViewPtr defaultFooterMiddleLeft();
TextViewPtr defaultFooterMiddleRight();
/// The clock view, showing `now`.
TextViewPtr defaultFooterRight(runtime::TimePoint now);

GridPtr newHeader(const UI& ui);
GridPtr newFooter(const UI& ui);

/// A footer cell painted from the loop: each change is queued for the interface thread.
FooterPaint footerPaint(UI& ui, TextViewPtr view);

/// One header view's text and colour.
struct ViewText {
  std::string text;
  widgets::Color color;
  bool operator==(const ViewText&) const = default;
};

/// The four left header views after a Nav reply body, and whether a membership label showed.
struct UserInfoTexts {
  ViewText left, middleLeft, middle, middleRight;
  bool vip = false;
  std::int64_t balance = 0;  // thousandths of a B-coin
};
UserInfoTexts userInfoTexts(const std::string& body);

/// The coupon view after a CouponUsable reply body, and the count when `code` was 0.
struct PrivilegeTexts {
  ViewText right;
  std::optional<int64_t> usable;
};
PrivilegeTexts privilegeTexts(const std::string& body);

}  // namespace tui
