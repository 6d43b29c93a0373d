#pragma once
/// The building blocks of every screen: texts that take no focus, the content layout, and the
/// bordered boxes that hold a list or a form.

#include <memory>
#include <string>

#include "widgets/widgets.hpp"

namespace tui {

using GridPtr = std::shared_ptr<widgets::Grid>;
using TextViewPtr = std::shared_ptr<widgets::TextView>;

/// A centred text that does not take the focus.
TextViewPtr centerText(std::string text);
/// A left-aligned text that does not take the focus.
TextViewPtr leftText(std::string text);
/// An empty red line for a form's refusals; a long one wraps, and its box grows to show it whole.
TextViewPtr errorLine();

/// Two rows (2, flexible) by five equal columns; a screen goes into row 1, columns 1 to 3.
GridPtr contentLayout();
/// A content layout with `box` in its centre (row 1, columns 1 to 3), taking the focus.
GridPtr inContent(widgets::WidgetPtr box);
/// A content layout whose centre holds a bordered box: the title, then the list.
GridPtr listLayout(std::shared_ptr<widgets::List> list, std::string title);
/// The same, with two lines of text under the list.
GridPtr listLayout(std::shared_ptr<widgets::List> list, std::string title, TextViewPtr under);
/// The same for a form.
GridPtr formLayout(std::shared_ptr<widgets::Form> form, std::string title);
/// The same, with a line for the form's refusals under it.
GridPtr formLayout(std::shared_ptr<widgets::Form> form, std::string title, TextViewPtr errorView);

}  // namespace tui
