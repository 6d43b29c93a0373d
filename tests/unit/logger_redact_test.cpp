// Credentials never reach a log line: every form in which a reply, a request or an error text can
// carry them, with the emulated account's values, through the record encoder every call uses.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "logger/record.hpp"

namespace {

// The emulated account's cookies and tokens (tests/emulator/service/scenario.py).
const std::vector<std::string> kSecrets = {"emu-sessdata-7f3a%2C1767225600%2Cab12",
                                           "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
                                           "5d41402abc4b2a76",
                                           "emu-sid-1",
                                           "emu-access-token-0123456789abcdef",
                                           "emu-refresh-token-fedcba9876543210"};

// The confirmed QR-code poll reply as the service sends it.
const std::string kLoginReply =
    R"({"code":0,"message":"0","ttl":1,"data":{"is_new":false,"mid":1234567890123,)"
    R"("access_token":"emu-access-token-0123456789abcdef",)"
    R"("refresh_token":"emu-refresh-token-fedcba9876543210","expires_in":15552000,)"
    R"("token_info":{"mid":1234567890123,"access_token":"emu-access-token-0123456789abcdef",)"
    R"("refresh_token":"emu-refresh-token-fedcba9876543210","expires_in":15552000},)"
    R"("cookie_info":{"cookies":[)"
    R"({"name":"SESSDATA","value":"emu-sessdata-7f3a%2C1767225600%2Cab12","http_only":1},)"
    R"({"name":"voro_jct","value":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","http_only":0},)"
    R"({"value":"5d41402abc4b2a76","name":"DedeUserID__ckMd5"},)"
    R"({"name":"sid","value":"emu-sid-1"}],"domains":[".salvo.test"]}}})";

std::string encode(std::string_view msg, logger::Fields fields) {
  return logger::detail::encodeRecord(logger::Level::Info, std::chrono::system_clock::now(),
                                      nullptr, msg, fields);
}

TEST(LogRedaction, NoCredentialInAnyFormReachesTheLine) {
  const struct {
    const char* name;
    std::string msg;
    logger::Fields fields;
    std::vector<std::string> kept;  // what must still be there
  } cases[] = {
      {"login reply with trailing text, as a text field",
       "二维码当前状态",
       logger::Data("response", kLoginReply + " <!-- cache -->"),
       {R"(\"mid\":1234567890123)", R"(\"name\":\"SESSDATA\")", "<!-- cache -->"}},
      {"login reply as a JSON field",
       "确认二维码状态失败!",
       logger::Data("response", nlohmann::json::parse(kLoginReply)),
       {R"("expires_in":15552000)"}},
      {"cookie header",
       "request",
       logger::Data("cookie",
                    "SESSDATA=emu-sessdata-7f3a%2C1767225600%2Cab12; "
                    "voro_jct=0f1e2d3c4b5a69788796a5b4c3d2e1f0; DedeUserID=1234567890123"),
       {}},
      {"cookie header line in a text",
       "Cookie: SESSDATA=emu-sessdata-7f3a%2C1767225600%2Cab12",
       logger::Data("header", "Set-Cookie: sid=emu-sid-1; Path=/"),
       {}},
      {"query and form body",
       "http: the connection closed",
       logger::Data("query",
                    "access_key=emu-access-token-0123456789abcdef&act_id=1&"
                    "csrf=0f1e2d3c4b5a69788796a5b4c3d2e1f0&ts=17",
                    "body", "csrf=0f1e2d3c4b5a69788796a5b4c3d2e1f0&goods_id=5"),
       {"act_id=1&", "&ts=17", "goods_id=5"}},
      {"an echo of the request: [name, value] lists and a raw query",
       "通兑券使用失败",
       logger::Data(
           "response",
           R"({"code":-400,"data":{"headers":[["cookie","SESSDATA=emu-sessdata-7f3a%2C1767225600%2Cab12; )"
           R"(sid=emu-sid-1"]],"cookies":[["SESSDATA","emu-sessdata-7f3a%2C1767225600%2Cab12"],)"
           R"(["voro_jct","0f1e2d3c4b5a69788796a5b4c3d2e1f0"]],)"
           R"("raw_query":"access_key=emu-access-token-0123456789abcdef&csrf=0f1e2d3c4b5a69788796a5b4c3d2e1f0"}})"),
       {R"(\"code\":-400)"}},
      {"a reply quoted inside a reply",
       "recharge",
       logger::Data(
           "response",
           R"({"data":{"inner":"{\"accessKey\":\"emu-access-token-0123456789abcdef\"}"}})"),
       {"inner"}},
      {"credential-like names that are not credentials",
       "draws",
       logger::Data(
           "response",
           R"({"data":{"tokens":3,"sidebar":"a","sid_list":[1],"name":"初雪","valued":"x"}})"),
       {R"(\"tokens\":3)", R"(\"sidebar\":\"a\")", R"(\"valued\":\"x\")", "初雪"}},
  };
  for (const auto& c : cases) {
    const std::string line = encode(c.msg, c.fields);
    for (const auto& secret : kSecrets)
      EXPECT_EQ(line.find(secret), std::string::npos) << c.name << ": " << line;
    for (const auto& part : c.kept)
      EXPECT_NE(line.find(part), std::string::npos) << c.name << ": " << line;
    // Still one valid JSON record.
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded())
        << c.name << ": " << line;
  }
}

// Shapes a credential takes in replies, pages and texts that the program may log, each with the
// credential as it stands there. Each is logged as a text (its quotes escaped) and, when it is
// JSON, as a JSON field.
TEST(LogRedaction, EveryShapeOfACredentialIsMasked) {
  const struct {
    const char* name;
    std::string text;
    std::string secret;  // as it stands in the text
    std::string kept;    // what must still be there
  } cases[] = {
      {"URL-encoded JSON in a query",
       "q=%7B%22access_token%22%3A%22emu-access-token-0123456789abcdef%22%2C%22mid%22%3A1%7D",
       "emu-access-token-0123456789abcdef", "%22mid%22%3A1"},
      {"URL-encoded JSON, encoded twice",
       "u=%257B%2522refresh_token%2522%253A%2522emu-refresh-token-fedcba9876543210%2522%257D",
       "emu-refresh-token-fedcba9876543210", "u=%257B"},
      {"a query inside a URL-encoded URL",
       "https://a.test/"
       "jump?to=https%3A%2F%2Fb.test%2Fcb%3FSESSDATA%3Demu-sessdata-7f3a%252C1767225600"
       "%252Cab12%26ok%3D1",
       "emu-sessdata-7f3a%252C1767225600%252Cab12", "%26ok%3D1"},
      {"an HTML form field",
       R"(<form><input type="hidden" name="bili_jct" value="0f1e2d3c4b5a69788796a5b4c3d2e1f0">)"
       R"(<input name="q" value="初雪"></form>)",
       "0f1e2d3c4b5a69788796a5b4c3d2e1f0", R"(value=\"初雪\")"},
      {"an HTML meta tag",
       R"(<meta name="csrf-token" content="0f1e2d3c4b5a69788796a5b4c3d2e1f0"><p>busy</p>)",
       "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "<p>busy</p>"},
      {"header pairs in a flat list",
       R"({"headers":["accept","*/*","access_key","emu-access-token-0123456789abcdef"]})",
       "emu-access-token-0123456789abcdef", "*/*"},
      {"a query as lists of values",
       R"({"query":{"access_key":["emu-access-token-0123456789abcdef"],"ts":["17"]}})",
       "emu-access-token-0123456789abcdef", "17"},
      {"single quotes", "{'access_token': 'emu-access-token-0123456789abcdef', 'mid': 1}",
       "emu-access-token-0123456789abcdef", "'mid': 1"},
      {"a quoted cookie value", R"(Set-Cookie: x=1, SESSDATA="emu-sid-secret-1"; Path=/)",
       "emu-sid-secret-1", ""},
      {"a quoted value after =", R"(curl -d csrf='0f1e2d3c4b5a69788796a5b4c3d2e1f0' -d n=1)",
       "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "-d n=1"},
      {"a key and its value in a text",
       "refresh_token: emu-refresh-token-fedcba9876543210\nexpires_in: 15552000",
       "emu-refresh-token-fedcba9876543210", "expires_in: 15552000"},
      {"JSON quoted for HTML",
       "<pre>{&quot;refresh_token&quot;:&quot;emu-refresh-token-fedcba9876543210&quot;,"
       "&quot;mid&quot;:1}</pre>",
       "emu-refresh-token-fedcba9876543210", "&quot;mid&quot;:1"},
      {"a query whose & is escaped as \\u0026",
       R"({"url":"https://a.test/cb?a=1\u0026SESSDATA=emu-sessdata-7f3a%2C1767225600%2Cab12\u0026b=2"})",
       "emu-sessdata-7f3a%2C1767225600%2Cab12", "b=2"},
      {"a form body on its own line", "POST /x\r\nsid=emu-sid-secret-1&n=2", "emu-sid-secret-1",
       "&n=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = {encode("reply", logger::Data("response", c.text))};
    const auto json = nlohmann::json::parse(c.text, nullptr, false);
    if (!json.is_discarded()) lines.push_back(encode("reply", logger::Data("response", json)));
    for (const auto& line : lines) {
      EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
      EXPECT_NE(line.find(c.kept), std::string::npos) << line;
      EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    }
  }
}

// Once the logger knows the account's values, they are masked whatever surrounds them, in every
// form they are written in, in the message, a key or a value, and on both sides of a cut.
TEST(LogRedaction, TheAccountsOwnValuesAreMaskedWherever) {
  const logger::detail::KnownSecrets known(kSecrets);
  const std::string sess = "emu-sessdata-7f3a%2C1767225600%2Cab12";
  const std::vector<std::string> forms = {sess, "emu-sessdata-7f3a,1767225600,ab12",
                                          "emu-sessdata-7f3a%252C1767225600%252Cab12",
                                          "emu-sessdata-7f3a%252c1767225600%252cab12"};
  const std::string cap(logger::detail::kMaxLoggedText - 20, 'p');
  const struct {
    const char* name;
    std::string msg;
    logger::Fields fields;
  } cases[] = {
      {"in a path", "GET /x/emu-sid-1/y", {}},
      {"under a name no rule knows", "reply",
       logger::Data("response", R"({"data":{"sess":")" + forms[1] + R"(","n":1}})")},
      {"URL-encoded in a URL", "reply", logger::Data("url", "https://a.test/?r=" + forms[2])},
      {"with lower-case hex", "reply", logger::Data("url", "https://a.test/?r=" + forms[3])},
      {"as a key", "reply", logger::Data("emu-access-token-0123456789abcdef", 1)},
      {"after a word", "reply", logger::Data("t", "tok" + std::string("5d41402abc4b2a76") + "s")},
      {"across a cut", "reply",
       logger::Data("response", cap + sess + std::string(cap.size(), 'q'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = logger::detail::encodeRecord(
        logger::Level::Info, std::chrono::system_clock::now(), nullptr, c.msg, c.fields, &known);
    for (const auto& secret : kSecrets)
      EXPECT_EQ(line.find(secret), std::string::npos) << line.substr(0, 300);
    for (const auto& form : forms) EXPECT_EQ(line.find(form), std::string::npos);
    // The head of a value cut off at the bound shows nothing of it either.
    EXPECT_EQ(line.find("emu-sess"), std::string::npos);
    EXPECT_NE(line.find("***"), std::string::npos);
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded());
  }
  // Values too short to tell from ordinary text are not masked everywhere.
  const logger::detail::KnownSecrets shortOnes({"1", "12345"});
  EXPECT_TRUE(shortOnes.empty());
}

TEST(LogRedaction, MasksTheValueAndKeepsItsPlace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {R"({"access_token":"abc","mid":1})", R"({"access_token":"***","mid":1})"},
      {R"({"access_token":"","mid":1})", R"({"access_token":"","mid":1})"},  // none to hide
      {R"({"refresh_token" : "abc"})", R"({"refresh_token" : "***"})"},
      {R"({"access_token":null})", R"({"access_token":null})"},
      {"csrf=abc&x=1", "csrf=***&x=1"},
      {"a=1; SESSDATA=abc%2C1; b=2", "a=1; SESSDATA=***; b=2"},
      {R"([{"name":"x","value":"v"}])", R"([{"name":"x","value":"***"}])"},
      {R"([{"id":"x","value":"v"}])", R"([{"id":"x","value":"v"}])"},  // not a cookie
      {R"("{\"csrf\":\"abc\"}")", R"("{\"csrf\":\"***\"}")"},
      {R"("{\\\"csrf\\\":\\\"abc\\\"}")", R"("{\\\"csrf\\\":\\\"***\\\"}")"},
      // A key at the end of a logged text: the quote after it ends the text, not a value.
      {R"({"response":"{\"access_token\":"})", R"({"response":"{\"access_token\":"})"},
      {R"({"response":"{\"access_token\": "})", R"({"response":"{\"access_token\": "})"},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::detail::redactCredentials(c.in), c.out) << c.in;
}

// A huge reply becomes the head of its text and a marker, never a record of its own size; the
// cut keeps every credential hidden that redacting the whole reply hides, wherever it falls.
TEST(LogRedaction, HugeTextsAreCutAfterRedaction) {
  const std::size_t cap = logger::detail::kMaxLoggedText;
  const std::string secret = "emu-secret-" + std::string(cap, 'q');  // longer than the cap
  const std::string tail = R"(,"tail":")" + std::string(2 * cap, 't') + R"("})";
  const std::string cjk = [] {
    std::string s;
    for (int i = 0; i < 30000; ++i) s += "初雪";
    return s;
  }();
  const struct {
    const char* name;
    logger::Fields fields;
    std::string kept;  // a part of the head the line keeps
  } cases[] = {
      {"ten megabytes", logger::Data("response", std::string(10 << 20, 'x')), "xxxxxxxx"},
      // The mask of the token straddles the cut.
      {"a token at the cut",
       logger::Data("response", R"({"pad":")" + std::string(cap - 27, 'p') +
                                    R"(","access_token":")" + secret + '"' + tail),
       R"({\"pad\":\"ppp)"},
      // A cookie object names itself after its value: cut before redacting, the head would not
      // know the value for a cookie's.
      {"a cookie value before its name",
       logger::Data("response",
                    R"({"cookies":[{"value":")" + secret + R"(","name":"SESSDATA"}])" + tail),
       R"(\"value\":\"***\",\"name\":\"SESSDATA\")"},
      {"a cookie header at the cut",
       logger::Data("request", std::string(cap - 11, 'p') + "; SESSDATA=" + secret +
                                   "; sid=emu-sid-1; " + std::string(cap, 't')),
       "ppp; SESSDATA="},
      {"characters of three bytes", logger::Data("response", cjk), "初雪初雪"},
      {"a JSON field",
       logger::Data("response", nlohmann::json{{"list", std::vector<int>(40000, 7)}}),
       R"({\"list\":[7,7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = encode("reply", c.fields);
    EXPECT_LT(line.size(), cap + 512);
    const auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line.substr(0, 200);
    const std::string text = record.value(c.fields.front().key, std::string());
    EXPECT_NE(line.find(c.kept), std::string::npos) << line.substr(0, 200);
    EXPECT_TRUE(text.ends_with(" bytes in all]")) << text.substr(text.size() - 200);
    EXPECT_EQ(text.find("emu-secret-"), std::string::npos);
    EXPECT_EQ(text.find("qqqq"), std::string::npos);
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << "a character was split";
  }
}

}  // namespace
