#pragma once
/// The whole widget layer in one include.

#include "widgets/application.hpp"
#include "widgets/backend.hpp"
#include "widgets/button.hpp"
#include "widgets/canvas.hpp"
#include "widgets/color.hpp"
#include "widgets/event.hpp"
#include "widgets/form.hpp"
#include "widgets/grid.hpp"
#include "widgets/headless.hpp"
#include "widgets/list.hpp"
#include "widgets/text.hpp"
#include "widgets/text_view.hpp"
#include "widgets/widget.hpp"
