// Pasting into a form's input field, through the real input path (backend events, the
// application's turn, the form, the field, a frame), against the insertion the field used before
// (the whole text rebuilt for each character) measured in the same run. A plain main: the
// baseline is quadratic, so it is measured at a few sizes below 100 000 and its growth shown.
//
//   build/bench/bench_paste_input          (about half a minute, most of it the baseline)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "widgets/application.hpp"
#include "widgets/form.hpp"
#include "widgets/headless.hpp"
#include "widgets/text.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using widgets::GlyphLine;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Digits, blanks and a CJK character now and then, as a pasted list of delays might hold.
std::string pasteText(std::size_t chars) {
  std::string text;
  for (std::size_t i = 0; i < chars; ++i) {
    if (i % 97 == 96)
      widgets::appendUtf8(text, U'中');
    else
      text += i % 7 == 6 ? ' ' : static_cast<char>('0' + i % 10);
  }
  return text;
}

// ---- salvo: the application, a form and its field, on the headless backend

struct Screen {
  std::shared_ptr<widgets::HeadlessBackend> term =
      std::make_shared<widgets::HeadlessBackend>(120, 40);
  widgets::Application app{term};
  std::shared_ptr<widgets::Form> form = std::make_shared<widgets::Form>();
  widgets::InputField* field = nullptr;
  std::string refusal;

  explicit Screen(std::size_t capacity) {
    form->addInputField("Fixed Draw Delay", "", 40).addButton("Save", [] {});
    field = form->getFormItem(0)->as<widgets::InputField>();
    field->setMaxLength(capacity);
    form->setRefusedHandler(
        [this](const widgets::InputField&, const std::string& why) { refusal = why; });
    app.setRoot(form, true).setFocus(form);
    app.step();
  }
};

// A bracketed paste: the terminal marks it, and it reaches the field as one piece.
double bracketed(std::size_t chars, std::size_t capacity, std::string* refusal) {
  Screen s(capacity);
  s.term->injectPaste(pasteText(chars));
  const auto start = Clock::now();
  s.app.step();
  const double ms = millisSince(start);
  if (refusal) *refusal = s.refusal;
  if (!refusal && s.field->length() != chars) std::fprintf(stderr, "paste lost characters\n");
  return ms;
}

// Without bracketed paste the terminal hands the characters over as a pty read gives them:
// `perTurn` at a time, each turn one insertion and one frame.
double unbracketed(std::size_t chars, std::size_t perTurn) {
  Screen s(chars);
  const std::u32string text = widgets::decodeUtf8(pasteText(chars));
  double ms = 0;
  for (std::size_t at = 0; at < text.size(); at += perTurn) {
    for (std::size_t i = at; i < std::min(text.size(), at + perTurn); ++i)
      s.term->injectRune(text[i]);
    const auto start = Clock::now();
    s.app.step();
    ms += millisSince(start);
  }
  if (s.field->length() != text.size()) std::fprintf(stderr, "typing lost characters\n");
  return ms;
}

// ---- the baseline: the field as it was, every character rebuilding the whole text

std::string joinGlyphs(const GlyphLine& glyphs, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < glyphs.size(); ++i) out += glyphs[i].text;
  return out;
}

struct OldField {
  std::string text;
  int cursor = 0;
  int scroll = 0;

  void type(char32_t rune) {
    GlyphLine glyphs = widgets::toGlyphs(text);
    const auto at = static_cast<std::size_t>(cursor);
    std::string prefix = joinGlyphs(glyphs, 0, at);
    widgets::appendUtf8(prefix, rune);
    text = prefix + joinGlyphs(glyphs, at, glyphs.size());
    cursor = static_cast<int>(widgets::toGlyphs(prefix).size());
  }

  // The frame after the paste: the scroll that keeps the cursor in a field `width` cells wide,
  // found by summing widths from each start in turn.
  void draw(int width) {
    GlyphLine glyphs = widgets::toGlyphs(text);
    scroll = std::min(scroll, cursor);
    auto widthFrom = [&](int from) {
      int w = 0;
      for (int i = from; i < cursor; ++i) w += glyphs[static_cast<std::size_t>(i)].width;
      return w;
    };
    while (scroll < cursor && widthFrom(scroll) + 1 > width) ++scroll;
  }
};

double baseline(std::size_t chars) {
  const std::u32string text = widgets::decodeUtf8(pasteText(chars));
  OldField field;
  const auto start = Clock::now();
  for (char32_t rune : text) field.type(rune);
  field.draw(40);
  return millisSince(start);
}

}  // namespace

int main() {
  constexpr int kRuns = 5;
  auto measure = [](const std::function<double()>& once) {
    std::vector<double> v;
    for (int i = 0; i < kRuns; ++i) v.push_back(once());
    return median(v);
  };

  std::printf("Pasting into an input field: median of %d runs, wall time of the input turns\n\n",
              kRuns);
  std::printf("%-58s %10s\n", "case", "ms");
  for (std::size_t n : {10'000u, 100'000u, 1'000'000u})
    std::printf("salvo, bracketed paste of %-7zu characters            %14.2f\n", n,
                measure([n] { return bracketed(n, n, nullptr); }));
  for (std::size_t n : {10'000u, 100'000u, 1'000'000u})
    std::printf("salvo, %-7zu characters in turns of 4096, a frame each %13.2f\n", n,
                measure([n] { return unbracketed(n, 4096); }));
  std::string refusal;
  const double refused = measure([&refusal] { return bracketed(100'000, 256, &refusal); });
  std::printf("salvo, 100000 pasted into a field of 256: refused          %10.2f\n", refused);
  std::printf("  (\"%s\")\n", refusal.c_str());

  // Quadratic: each doubling costs about four times as much, so 100 000 is extrapolated.
  double last = 0;
  std::size_t lastN = 0;
  for (std::size_t n : {2'500u, 5'000u, 10'000u, 20'000u}) {
    last = measure([n] { return baseline(n); });
    lastN = n;
    std::printf("baseline, %-7zu characters typed one by one             %12.2f\n", n, last);
  }
  const double scale = 100'000.0 / static_cast<double>(lastN);
  std::printf("baseline, 100000 characters (extrapolated ×%.0f from %zu)  %12.0f\n", scale * scale,
              lastN, last * scale * scale);
  return 0;
}
