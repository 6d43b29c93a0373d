#pragma once
/// The form binding and the run schedules, for the many files that use both.

#include "tui/form_binding.hpp"
#include "tui/schedules.hpp"
