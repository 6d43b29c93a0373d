// The save of option forms: their values read by label, checked and written on a copy of the
// settings, and their refusals and changes said under the form.

#include "logger/logger.hpp"
#include "tui/ui.hpp"

namespace tui {

namespace c = widgets::colors;

FormValue fieldValue(const widgets::FormItem& item) {
  FormValue v = item.value();
  if (std::holds_alternative<widgets::Unsupported>(v)) return std::string("Unsupported field type");
  return v;
}

FormData getFormData(const widgets::Form& form) {
  FormData data;
  for (int i = 0; i < form.getFormItemCount(); ++i) {
    const widgets::FormItem* item = form.getFormItem(i);
    if (item) data[item->label()] = fieldValue(*item);
  }
  return data;
}

namespace {

// The field a refusal is about: the label it starts with, quoted ("\"Count\": ...") or not
// ("Draw Item Check Internal: ..."), or the first field of a group it names ("Coupon Use: ...").
int refusedField(const widgets::Form& form, const std::string& message) {
  std::string name;
  if (message.starts_with('"')) {
    name = message.substr(1, message.find('"', 1) - 1);
  } else if (const auto colon = message.find(':'); colon != std::string::npos) {
    name = message.substr(0, colon);
  }
  if (name.empty()) return -1;
  for (int i = 0; i < form.getFormItemCount(); ++i)
    if (form.getFormItem(i)->label() == name) return i;
  for (int i = 0; i < form.getFormItemCount(); ++i)
    if (form.getFormItem(i)->label().starts_with(name + " ")) return i;
  return -1;
}

// The form of a form layout, from the line under it.
std::shared_ptr<widgets::Form> formAbove(const widgets::TextView& line) {
  auto box = std::dynamic_pointer_cast<widgets::Grid>(line.parent());
  if (!box) return nullptr;
  for (const auto& w : box->widgets())
    if (auto form = std::dynamic_pointer_cast<widgets::Form>(w)) return form;
  return nullptr;
}

}  // namespace

UI::Saved UI::saveForm(widgets::Form& form, widgets::TextView& errorView, const SaveSteps& steps) {
  // Everything is checked and written on a copy first: a refused field or a failed write leaves
  // both the settings and the file as they were.
  config::Config next = *config;
  app->draw();
  if (steps.force) steps.force(next.Purchase);
  std::vector<FixUp> fixUps;
  if (auto applied = applyFormData(getFormData(form), next, &fixUps); !applied) {
    refuseInput(errorView, applied.error().message);
    return Saved::Refused;
  }
  if (steps.check) {
    if (auto checked = steps.check(next.Purchase); !checked) {
      refuseInput(errorView, checked.error().message);
      return Saved::Refused;
    }
  }
  if (auto written = config::Write(fileName, next); !written) {
    logger->error(written.error().text());
    errorView.setText(written.error().text()).setTextColor(c::Red);
    return Saved::Refused;
  }
  // Forms bind only purchase settings; the account section is left alone.
  config->Purchase = next.Purchase;
  if (showChanges(form, errorView, fixUps, "Saved")) return Saved::WithChanges;
  errorView.setText("");
  return Saved::AsTyped;
}

bool UI::showChanges(widgets::Form& form, widgets::TextView& errorView,
                     const std::vector<FixUp>& fixUps, std::string_view lead) {
  // A value changed on the form's own fields is put back there and said, and the form stays; an
  // end that is not on this form (the settings file had it below its start) goes to the log.
  std::vector<FixUp> shown;
  for (const FixUp& f : fixUps) {
    auto* input = form.getFormItemByLabel(f.label);
    if (auto* field = input ? input->as<widgets::InputField>() : nullptr) {
      field->setText(std::to_string(f.to));
      shown.push_back(f);
    } else {
      logger->info(std::string(lead) +
                   " with a change to a setting not on the form: " + fixUpText({f}));
    }
  }
  if (shown.empty()) return false;
  const std::string text =
      std::string(lead) + " with changes: " + fixUpText(shown) + ". Save again to go on.";
  logger->info(text);
  errorView.setText(text).setTextColor(c::Yellow);
  return true;
}

void UI::refuseInput(widgets::TextView& errorView, const std::string& message) {
  logger->error(message);
  errorView.setText(message).setTextColor(c::Red);
  if (auto form = formAbove(errorView)) {
    if (const int at = refusedField(*form, message); at >= 0) {
      form->setFocusedElement(at);
      // The form may not have the focus (a button outside it was pressed): give it back.
      if (app->focus() != form) app->setFocus(form);
    }
  }
  app->draw();
}

}  // namespace tui
