// The settings file: decoding with yaml-cpp, canonical encoding, and atomic replacement.
// The record is walked by one template (walkConfig) for both directions, so the key order of the
// file and the set of keys read can never drift apart.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/config.hpp"
#include "config/file.hpp"

namespace config {
namespace {

namespace fs = std::filesystem;

// Visits every key in the order of the file. `section` opens a nested mapping.
template <class C, class V>
void walkConfig(C& c, V& v) {
  v.field("version", c.Version);
  v.section("account", [&] {
    auto& a = c.Account;
    v.field("access_key", a.AccessKey);
    v.field("refresh_token", a.RefreshToken);
    v.section("cookies", [&] {
      auto& k = a.cookies;
      v.field("SESSDATA", k.SESSDATA);
      v.field("VoroJct", k.VoroJct);
      v.field("DedeUserID", k.DedeUserID);
      v.field("DedeUserIDCkMd5", k.DedeUserIDCkMd5);
      v.field("Sid", k.Sid);
      v.field("Buvid", k.Buvid);
    });
  });
  v.section("purchase", [&] {
    auto& p = c.Purchase;
    v.field("count", p.Count);
    v.section("coupon_use", [&] {
      v.field("start", p.CouponUse.Start);
      v.field("end", p.CouponUse.End);
      v.field("interval", p.CouponUse.Interval);
      v.field("period_thread", p.CouponUse.PeriodThread);
    });
    v.section("create_order", [&] {
      v.field("start", p.CreateOrder.Start);
      v.field("end", p.CreateOrder.End);
      v.field("interval", p.CreateOrder.Interval);
      v.field("period_thread", p.CreateOrder.PeriodThread);
      v.field("draw_delay", p.CreateOrder.DrawDelay);
      v.field("consume_slow_create_order", p.CreateOrder.ConsumeSlowCreateOrder);
    });
    v.section("draw", [&] {
      v.field("fixed_delay", p.Draw.FixedDelay);
      v.field("stream_start", p.Draw.StreamStart);
      v.field("stream_end", p.Draw.StreamEnd);
      v.field("stream_interval", p.Draw.StreamInterval);
      v.field("stream_period_thread", p.Draw.StreamPeriodThread);
      v.field("lock_normal", p.Draw.LockNormal);
    });
    v.section("detect", [&] {
      v.field("act_basic", p.Detect.ActBasic);
      v.field("coupon_used", p.Detect.CouponUsed);
      v.field("coupon_usable", p.Detect.CouponUsable);
    });
    v.section("collect", [&] { v.field("mode", p.Collect.Mode); });
    v.section("card_activity", [&] {
      v.field("count", p.CardActivity.Count);
      v.field("order_start", p.CardActivity.OrderStart);
      v.field("order_end", p.CardActivity.OrderEnd);
      v.field("order_interval", p.CardActivity.OrderInterval);
      v.field("order_period_thread", p.CardActivity.OrderPeriodThread);
    });
    v.section("monopoly", [&] {
      v.field("count", p.Monopoly.Count);
      v.field("order_start", p.Monopoly.OrderStart);
      v.field("order_end", p.Monopoly.OrderEnd);
      v.field("order_interval", p.Monopoly.OrderInterval);
      v.field("order_period_thread", p.Monopoly.OrderPeriodThread);
      v.field("sweep_start", p.Monopoly.SweepStart);
      v.field("sweep_end", p.Monopoly.SweepEnd);
      v.field("sweep_interval", p.Monopoly.SweepInterval);
      v.field("sweep_period_thread", p.Monopoly.SweepPeriodThread);
    });
  });
  v.section("notify", [&] { v.field("webhook", c.Notify.Webhook); });
}

class Encoder {
 public:
  Encoder() { out_ << YAML::BeginMap; }

  void section(const char* name, const std::function<void()>& body) {
    out_ << YAML::Key << name << YAML::Value << YAML::BeginMap;
    body();
    out_ << YAML::EndMap;
  }
  void field(const char* name, int64_t v) {
    out_ << YAML::Key << name << YAML::Value << static_cast<long long>(v);
  }
  void field(const char* name, bool v) { out_ << YAML::Key << name << YAML::Value << v; }
  // Texts are always quoted: a plain 123, true or null would read back as another type.
  void field(const char* name, const std::string& v) {
    out_ << YAML::Key << name << YAML::Value << YAML::DoubleQuoted << v;
  }
  void field(const char* name, const Secret& v) { field(name, v.reveal()); }

  runtime::Result<std::string> finish() {
    out_ << YAML::EndMap;
    if (!out_.good()) return runtime::Error{"config", "encode: " + out_.GetLastError()};
    return std::string(out_.c_str()) + "\n";
  }

 private:
  YAML::Emitter out_;
};

class Decoder {
 public:
  explicit Decoder(const YAML::Node& root) { nodes_.push_back(root); }

  void section(const char* name, const std::function<void()>& body) {
    if (failed()) return;
    const YAML::Node node = child(name);
    if (!node.IsDefined() || node.IsNull()) return;  // absent: every field stays zero
    if (!node.IsMap()) return fail(name, node, "expected a mapping");
    nodes_.push_back(node);
    path_.emplace_back(name);
    body();
    path_.pop_back();
    nodes_.pop_back();
  }

  void field(const char* name, int64_t& v) {
    const YAML::Node node = scalar(name, "an integer");
    if (!node.IsDefined()) return;
    if (node.Tag() != "?" || !parseInteger(node.Scalar(), v))
      fail(name, node, "expected an integer, got \"" + node.Scalar() + "\"");
  }

  void field(const char* name, bool& v) {
    const YAML::Node node = scalar(name, "true or false");
    if (!node.IsDefined()) return;
    if (node.Tag() != "?" || !YAML::convert<bool>::decode(node, v))
      fail(name, node, "expected true or false, got \"" + node.Scalar() + "\"");
  }

  void field(const char* name, std::string& v) {
    const YAML::Node node = scalar(name, "a text");
    if (node.IsDefined()) v = node.Scalar();
  }

  void field(const char* name, Secret& v) {
    std::string text;
    field(name, text);
    if (!text.empty()) v = Secret(std::move(text));
  }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // Const access only: a non-const operator[] would insert the key.
  YAML::Node child(const char* name) const {
    const YAML::Node& parent = nodes_.back();
    return parent[name];
  }

  // The key's scalar node, or an undefined node when it is absent, null or the decoder failed.
  YAML::Node scalar(const char* name, const std::string& expected) {
    if (failed()) return YAML::Node(YAML::NodeType::Undefined);
    YAML::Node node = child(name);
    if (!node.IsDefined() || node.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
    if (!node.IsScalar()) {
      fail(name, node, "expected " + expected);
      return YAML::Node(YAML::NodeType::Undefined);
    }
    return node;
  }

  // YAML 1.2 core integers: decimal, 0x hexadecimal, 0o octal. yaml-cpp's own conversion would
  // read a leading zero as octal (010 as 8), which no user editing a delay means.
  static bool parseInteger(const std::string& text, int64_t& out) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
      base = s[1] == 'x' ? 16 : 8;
      s.remove_prefix(2);
    }
    if (s.empty()) return false;
    // Parse the magnitude unsigned so that the most negative value fits.
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    constexpr uint64_t maxPositive = static_cast<uint64_t>(INT64_MAX);
    if (negative) {
      if (magnitude > maxPositive + 1) return false;
      out = magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    } else {
      if (magnitude > maxPositive) return false;
      out = static_cast<int64_t>(magnitude);
    }
    return true;
  }

  void fail(const char* name, const YAML::Node& node, const std::string& what) {
    std::string key;
    for (const auto& part : path_) key += part + ".";
    key += name;
    const YAML::Mark mark = node.Mark();
    error_ = key;
    if (!mark.is_null())
      error_ += " (line " + std::to_string(mark.line + 1) + ", column " +
                std::to_string(mark.column + 1) + ")";
    error_ += ": " + what;
  }

  std::vector<YAML::Node> nodes_;
  std::vector<std::string> path_;
  std::string error_;
};

// Whether a mapping can be settings: every key but `version` lies under `account`, `purchase` or
// `notify`, so a file with keys and none of those (other programs' YAML often has a `version` too)
// is some other program's file.
bool holdsSettings(const YAML::Node& root) {
  bool otherKeys = false;
  for (const auto& entry : root) {
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
    if (key == "account" || key == "purchase" || key == "notify") return true;
    if (key != "version") otherKeys = true;
  }
  return !otherKeys;
}

// Decode; with `ours`, a text that is not settings at all is refused before its values are read.
runtime::Result<Config> decode(const std::string& text, bool* ours) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return runtime::Error{"config", e.what()};
  }
  Config cfg;
  // An empty or comment-only file loads as Null: the zero record.
  if (root.IsNull()) return cfg;
  if (!root.IsMap()) return runtime::Error{"config", "the settings file must be a YAML mapping"};
  if (ours && !(*ours = holdsSettings(root))) return cfg;
  Decoder decoder(root);
  walkConfig(cfg, decoder);
  if (decoder.failed()) return runtime::Error{"config", decoder.error()};
  if (std::string why = WebhookProblem(cfg.Notify.Webhook); !why.empty())
    return runtime::Error{"config", "notify.webhook: " + why};
  return cfg;
}

// Why the file at `path` is refused as settings: it is someone else's.
std::string notSettings(const std::string& path) {
  std::string what = "holds none of the settings' keys (account, purchase, notify)";
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    if (const fs::path target = fs::canonical(path, ec); !ec)
      what += " and is a link to " + target.string();
  }
  return what +
         ", so it is not salvo's settings file: a save would overwrite it. It was left as it is; "
         "give -c the settings file, or a new file name to start afresh";
}

}  // namespace

std::vector<std::string> SecretValues(const Account& account) {
  std::vector<std::string> values;
  for (const Secret* secret :
       {&account.AccessKey, &account.RefreshToken, &account.cookies.SESSDATA,
        &account.cookies.VoroJct, &account.cookies.DedeUserIDCkMd5, &account.cookies.Sid})
    if (!secret->empty()) values.push_back(secret->reveal());
  return values;
}

std::string WebhookProblem(const std::string& url) {
  if (url.empty()) return {};
  const auto shown = [&url] {
    std::string text;
    for (unsigned char ch : url.substr(0, 80)) text += ch < 0x20 || ch == 0x7f ? '?' : char(ch);
    return "\"" + text + (url.size() > 80 ? "…" : "") + "\"";
  };
  std::string_view rest = url;
  std::string lower;
  for (char ch : url.substr(0, 8))
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.starts_with("https://"))
    rest.remove_prefix(8);
  else if (lower.starts_with("http://"))
    rest.remove_prefix(7);
  else
    return "must be an http:// or https:// URL (empty: no webhook), got " + shown();
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch == 0x7f)
      return "must not hold blanks or control characters, got " + shown();
  // The host is what stands before the path, past any user part.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != authority.npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return "names no host, got " + shown();
  return {};
}

runtime::Result<Config> Decode(const std::string& text) {
  return decode(text, nullptr);
}

runtime::Result<std::string> Encode(const Config& cfg) {
  Encoder encoder;
  walkConfig(cfg, encoder);
  return encoder.finish();
}

runtime::Result<Config> Read(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file is created; any other failure (a directory we may not search) would
    // make Create fail too, with a less telling message.
    if (errno != ENOENT) return runtime::Error{path, std::strerror(errno)};
    if (auto created = Create(path); !created) return created.error();
  }
  auto text = ReadFile(path);
  if (!text) return text.error();
  bool ours = true;
  auto cfg = decode(*text, &ours);
  if (!cfg) return runtime::Error{path, cfg.error().message};
  if (!ours) return runtime::Error{path, notSettings(path)};
  return cfg;
}

runtime::Result<void> Create(const std::string& path) {
  // Writing the zero record atomically also creates the file with 0600; there is no separate
  // truncation step that could leave an empty file behind.
  return Write(path, Config{});
}

runtime::Result<void> Write(const std::string& path, const Config& cfg) {
  auto text = Encode(cfg);
  if (!text) return runtime::Error{path, text.error().message};
  return ReplaceFile(path, *text, 0600);
}

}  // namespace config
