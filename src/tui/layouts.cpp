// The building blocks of every screen: texts, the content layout, and the bordered boxes of lists
// and forms.

#include "tui/layouts.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tui {

namespace c = widgets::colors;

namespace {

// A bordered box whose last row grows to show its text whole: a form's refusal quotes what was
// typed, and a line cut at the box's edge would hide the part that is wrong.
class TitledBox : public widgets::Grid {
 public:
  TitledBox(TextViewPtr under, int minRows) : under_(std::move(under)), minRows_(minRows) {}

 protected:
  void drawContent(widgets::Canvas& canvas, const widgets::Rect& inner) override {
    if (under_) {
      const int lines = static_cast<int>(under_->layout(std::max(1, inner.w - 2)).size());
      // At most half the box: the form above stays in sight.
      const int rows = std::clamp(lines, minRows_, std::max(minRows_, (inner.h - 4) / 2));
      setRows({1, 0, rows});
    }
    Grid::drawContent(canvas, inner);
  }

 private:
  TextViewPtr under_;
  int minRows_;
};

// A bordered box of one column: the title (row 0, height 1), then `body` taking the focus, then
// the optional text under it (at least `underRows` high).
GridPtr titledBox(widgets::WidgetPtr body, std::string title, TextViewPtr under,
                  int underRows = 1) {
  auto box = std::make_shared<TitledBox>(under, underRows);
  box->setRows(under ? std::vector<int>{1, 0, underRows} : std::vector<int>{1, 0})
      .setColumns({0})
      .setBorders(true);
  box->addItem(centerText(std::move(title)), 0, 0);
  box->addItem(std::move(body), 1, 0, 1, 1, 0, 0, true);
  if (under) box->addItem(std::move(under), 2, 0);
  return inContent(std::move(box));
}

}  // namespace

TextViewPtr centerText(std::string text) {
  auto view = std::make_shared<widgets::TextView>();
  view->setText(std::move(text)).setTextAlign(widgets::Align::Center);
  return view;
}

TextViewPtr leftText(std::string text) {
  auto view = std::make_shared<widgets::TextView>();
  view->setText(std::move(text)).setTextAlign(widgets::Align::Left);
  return view;
}

TextViewPtr errorLine() {
  auto view = std::make_shared<widgets::TextView>();
  view->setTextColor(c::Red).setTextAlign(widgets::Align::Center).setWordWrap(true);
  return view;
}

GridPtr contentLayout() {
  auto grid = std::make_shared<widgets::Grid>();
  grid->setRows({2, 0}).setColumns({0, 0, 0, 0, 0}).setBorders(false);
  grid->addItem(std::make_shared<widgets::TextView>(), 0, 0, 1, 5);
  grid->addItem(std::make_shared<widgets::TextView>(), 1, 0);
  grid->addItem(std::make_shared<widgets::TextView>(), 1, 4);
  return grid;
}

GridPtr inContent(widgets::WidgetPtr box) {
  auto grid = contentLayout();
  grid->addItem(std::move(box), 1, 1, 1, 3, 0, 0, true);
  return grid;
}

GridPtr listLayout(std::shared_ptr<widgets::List> list, std::string title) {
  return titledBox(std::move(list), std::move(title), nullptr);
}

GridPtr listLayout(std::shared_ptr<widgets::List> list, std::string title, TextViewPtr under) {
  return titledBox(std::move(list), std::move(title), std::move(under), 2);
}

GridPtr formLayout(std::shared_ptr<widgets::Form> form, std::string title) {
  return titledBox(std::move(form), std::move(title), nullptr);
}

GridPtr formLayout(std::shared_ptr<widgets::Form> form, std::string title, TextViewPtr errorView) {
  // What a field cannot hold is refused as it is typed or pasted, on the same line.
  form->setRefusedHandler([view = std::weak_ptr<widgets::TextView>(errorView)](
                              const widgets::InputField&, const std::string& why) {
    if (auto v = view.lock()) v->setText(why).setTextColor(c::Red);
  });
  return titledBox(std::move(form), std::move(title), std::move(errorView));
}

}  // namespace tui
