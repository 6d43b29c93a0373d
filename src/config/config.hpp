#pragma once
/// The settings record and its YAML file: Read, Create, Write.

#include <cstdint>
#include <string>
#include <vector>

#include "config/secret.hpp"
#include "runtime/result.hpp"

namespace config {

struct Cookies {
  Secret SESSDATA;
  Secret VoroJct;
  std::string DedeUserID;  // the numeric user id; shown on screen and sent as x-bili-mid
  Secret DedeUserIDCkMd5;
  Secret Sid;
  std::string Buvid;  // device identifier, not a credential
  friend bool operator==(const Cookies&, const Cookies&) = default;
};

struct Account {
  Secret AccessKey;
  Secret RefreshToken;
  Cookies cookies;
  friend bool operator==(const Account&, const Account&) = default;
};

struct CouponUse {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Interval = 0;
  int64_t PeriodThread = 0;
  friend bool operator==(const CouponUse&, const CouponUse&) = default;
};

struct CreateOrder {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Interval = 0;
  int64_t PeriodThread = 0;
  int64_t DrawDelay = 0;
  bool ConsumeSlowCreateOrder = false;
  friend bool operator==(const CreateOrder&, const CreateOrder&) = default;
};

struct Draw {
  std::string FixedDelay;
  int64_t StreamStart = 0;
  int64_t StreamEnd = 0;
  int64_t StreamInterval = 0;
  int64_t StreamPeriodThread = 0;
  bool LockNormal = false;
  friend bool operator==(const Draw&, const Draw&) = default;
};

struct Detect {
  bool ActBasic = false;
  bool CouponUsed = false;
  bool CouponUsable = false;
  friend bool operator==(const Detect&, const Detect&) = default;
};

struct Collect {
  int64_t Mode = 0;  // 0 default, 1 ignore, 2 force
  friend bool operator==(const Collect&, const Collect&) = default;
};

struct CardActivity {
  int64_t Count = 0;
  int64_t OrderStart = 0;
  int64_t OrderEnd = 0;
  int64_t OrderInterval = 0;
  int64_t OrderPeriodThread = 0;
  friend bool operator==(const CardActivity&, const CardActivity&) = default;
};

struct Monopoly {
  int64_t Count = 0;
  int64_t OrderStart = 0;
  int64_t OrderEnd = 0;
  int64_t OrderInterval = 0;
  int64_t OrderPeriodThread = 0;
  int64_t SweepStart = 0;
  int64_t SweepEnd = 0;
  int64_t SweepInterval = 0;
  int64_t SweepPeriodThread = 0;
  friend bool operator==(const Monopoly&, const Monopoly&) = default;
};

struct Purchase {
  int64_t Count = 0;
  config::CouponUse CouponUse;
  config::CreateOrder CreateOrder;
  config::Draw Draw;
  config::Detect Detect;
  config::Collect Collect;
  config::CardActivity CardActivity;
  config::Monopoly Monopoly;
  friend bool operator==(const Purchase&, const Purchase&) = default;
};

/// Where salvo tells the user that a run fired and how it ended, beside the terminal's bell.
struct Notify {
  std::string Webhook;  // an http:// or https:// URL that gets a JSON summary; empty: none
  friend bool operator==(const Notify&, const Notify&) = default;
};

/// The one settings record, shared by reference by the interface, every client and the login.
struct Config {
  int64_t Version = 0;
  config::Account Account;
  config::Purchase Purchase;
  config::Notify Notify;
  friend bool operator==(const Config&, const Config&) = default;
};

/// The account's credentials (its tokens and cookie values; not the user id or the device id),
/// revealed for the log to hide them wherever they appear.
std::vector<std::string> SecretValues(const Account& account);

/// Reads the file at `path`, creating it (0600, every key zero) when it does not exist. Refuses,
/// leaving it untouched, a file that is not regular, is larger than kMaxFileBytes, or holds keys
/// but none of the settings' own (another program's YAML).
runtime::Result<Config> Read(const std::string& path);

/// Creates or truncates `path` and writes the all-zero record into it.
runtime::Result<void> Create(const std::string& path);

/// Replaces the file's content with `cfg` in canonical order, atomically: a crash or a full disk
/// part-way leaves the previous file whole. A rewritten file keeps its owner's permission bits;
/// group and others lose theirs.
runtime::Result<void> Write(const std::string& path, const Config& cfg);

/// Decodes settings text: missing keys stay zero, unknown keys are ignored, a value of the wrong
/// type is an Error naming the key and its line, and so is a webhook that is not an http(s) URL.
runtime::Result<Config> Decode(const std::string& text);

/// Why `url` cannot be the webhook ("" when it can): only an http:// or https:// URL with a host,
/// without blanks or control characters; the empty text (no webhook) is fine.
std::string WebhookProblem(const std::string& url);

/// The canonical text of `cfg`: every key, in file order, block style.
runtime::Result<std::string> Encode(const Config& cfg);

}  // namespace config
