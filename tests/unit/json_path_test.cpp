/*
 * Pins how JsonReader turns a dotted path into an integer, number, text, boolean, presence flag or
 * list, and what it gives when the path or the value does not fit. The getter tables share one
 * parsed reply, so a change to that document can move expectations in several tests at once. A
 * miss gives a zero value (0, false, an empty text or list) rather than an error, and exists is
 * what tells absence from a real zero. The later tests build readers of their own for broken
 * bodies, scalar documents and nesting around net::kMaxJsonDepth.
 */
#include "net/json_path.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using net::JsonReader;

// Form feed and vertical tab go too, though JSON's own grammar does not count them as white space.
// Space between characters stays, as in "a b".
TEST(Trim, RemovesSurroundingWhiteSpaceOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},       {" \t\r\n\f\v", ""}, {"  {\"code\":0}\r\n", "{\"code\":0}"},
      {"a b", "a b"}, {"\n x \n", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::trim(c.in), c.out) << '"' << c.in << '"';
}

// One reply that carries every kind of value the getters meet.
const JsonReader& reply() {
  // Parsed once, on the first call, and const, so no test can disturb another. Several numbers sit
  // on edges: 9007199254740993 is 2^53 + 1, which a double cannot hold, and the text under "over"
  // is one past the largest int64.
  static const JsonReader r(R"(
    {"code": 0, "message": "0", "ttl": 1,
     "data": {"act_info": {"spu_id": 9007199254740993, "name": "卡牌", "price": 12.5,
                           "max": 9223372036854775807, "min": -9223372036854775808,
                           "huge": 18446744073709551615, "neg": -3.9, "big_float": 1e300},
              "as_text": {"id": "9007199254740993", "neg": "-12", "frac": "12.50", "sci": "1e3",
                          "blank": "", "spaced": " 12", "plus": "+5", "word": "abc",
                          "over": "9223372036854775808", "bool": "true"},
              "flags": {"on": true, "off": false, "nothing": null},
              "list": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}, 3, "4"],
              "empty": []}}
  )");
  return r;
}

// A text counts here only if the whole of it is a plain integer that fits int64: "-12" gives -12,
// while "12.50", "+5", " 12" and the overflowing text give 0. A JSON fraction is cut instead, so
// 12.5 gives 12.
TEST(JsonReader, ReadsIntegers) {
  const struct {
    const char* path;
    std::int64_t want;
  } cases[] = {
      {"code", 0},
      {"ttl", 1},
      {"data.act_info.spu_id", 9007199254740993},  // beyond a double's exact range
      {"data.act_info.max", std::numeric_limits<std::int64_t>::max()},
      {"data.act_info.min", std::numeric_limits<std::int64_t>::min()},
      {"data.act_info.huge", 0},  // does not fit int64
      {"data.act_info.price", 12},
      {"data.act_info.neg", -3},  // cut toward zero
      {"data.act_info.big_float", 0},
      {"data.as_text.id", 9007199254740993},
      {"data.as_text.neg", -12},
      {"data.as_text.frac", 0},
      {"data.as_text.sci", 0},
      {"data.as_text.blank", 0},
      {"data.as_text.spaced", 0},
      {"data.as_text.plus", 0},
      {"data.as_text.word", 0},
      {"data.as_text.over", 0},
      {"data.flags.on", 1},
      {"data.flags.off", 0},
      {"data.flags.nothing", 0},
      {"data.list", 0},
      {"data.act_info", 0},
      {"data.list.1.id", 2},
      {"data.list.2", 3},
      {"data.list.3", 4},
      {"data.list.4.id", 0},        // past the end
      {"data.list.-1.id", 0},       // not an index
      {"data.list.x", 0},           // not an index
      {"data.act_info.name.x", 0},  // below a scalar
      {"absent", 0},
      {"data.absent.deeper", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(reply().integer(c.path), c.want) << c.path;
}

// Texts may hold a fraction here: "12.50" reads as 12.5, where integer gives 0 for it. An
// exponent, as in "1e3", is still refused.
TEST(JsonReader, ReadsNumbers) {
  const struct {
    const char* path;
    double want;
  } cases[] = {
      {"data.act_info.price", 12.5},
      {"data.act_info.neg", -3.9},
      {"ttl", 1},
      {"data.as_text.frac", 12.5},
      {"data.as_text.neg", -12},
      {"data.as_text.sci", 0},  // not plain decimal
      {"data.as_text.word", 0},
      {"data.as_text.blank", 0},
      {"data.flags.on", 1},
      {"data.list", 0},
      {"absent", 0},
  };
  // EXPECT_DOUBLE_EQ allows a few units in the last place, so values such as -3.9 need not match
  // bit for bit.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(reply().number(c.path), c.want) << c.path;
}

// The large unsigned value that integer gives as 0 can still be read in full as text. Lists and
// objects come back as compact JSON, without the spaces of the source. Null and a missing path
// both give an empty text, so exists is needed to tell them apart.
TEST(JsonReader, ReadsTexts) {
  const struct {
    const char* path;
    std::string want;
  } cases[] = {
      {"message", "0"},
      {"data.act_info.name", "卡牌"},
      {"code", "0"},
      {"data.act_info.spu_id", "9007199254740993"},
      {"data.act_info.min", "-9223372036854775808"},
      {"data.act_info.huge", "18446744073709551615"},
      {"data.act_info.price", "12.5"},
      {"data.as_text.spaced", " 12"},
      {"data.flags.on", "true"},
      {"data.flags.off", "false"},
      {"data.flags.nothing", ""},
      {"data.list.0", R"({"id":1,"name":"a"})"},
      {"data.empty", "[]"},
      {"absent", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reply().text(c.path), c.want) << c.path;
}

// Truth is not the same as a non-zero integer: the text "4" at data.list.3 reads as 4 through
// integer but as false here, while the text "true" and the number 1 read as true.
TEST(JsonReader, ReadsBooleansAndPresence) {
  const struct {
    const char* path;
    bool boolean, exists;
  } cases[] = {
      {"data.flags.on", true, true},
      {"data.flags.off", false, true},
      {"data.flags.nothing", false, true},  // null is present
      {"ttl", true, true},
      {"code", false, true},
      {"data.as_text.bool", true, true},
      {"data.as_text.word", false, true},
      {"data.list.3", false, true},
      {"data.list.9", false, false},
      {"absent", false, false},
      {"", false, true},  // the value itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply().boolean(c.path), c.boolean) << c.path;
    EXPECT_EQ(reply().exists(c.path), c.exists) << c.path;
  }
}

TEST(JsonReader, ListsGiveReadersOfTheirElements) {
  const auto items = reply().list("data.list");
  // Stops the test on a wrong size, since the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].integer("id"), 1);
  EXPECT_EQ(items[1].text("name"), "b");
  // The last two elements are bare values without keys, so the empty path is used to read the
  // element itself; the text "4" converts just as it does in the shared table.
  EXPECT_EQ(items[2].integer(""), 3);
  EXPECT_EQ(items[3].integer(""), 4);
  EXPECT_TRUE(reply().list("data.empty").empty());
  EXPECT_TRUE(reply().list("data.act_info").empty());  // an object is not a list
  EXPECT_TRUE(reply().list("code").empty());
  EXPECT_TRUE(reply().list("absent").empty());
  // A reader of an element stays usable after the reader it came from is gone.
  JsonReader kept;
  {
    const JsonReader r(R"({"data":{"list":[{"id":7}]}})");
    kept = r.list("data.list")[0];
  }
  // If the element merely pointed into r's document, this would read freed memory, because r was
  // destroyed with the block above.
  EXPECT_EQ(kept.integer("id"), 7);
  EXPECT_EQ(reply().at("data.act_info").integer("spu_id"), 9007199254740993);
  // A missing path yields a reader on which even the empty path does not exist, unlike the reader
  // of the whole reply.
  EXPECT_FALSE(reply().at("absent").exists(""));
}

// Nothing is salvaged from a broken body: the cut-off object with code -412 reads as 0, not -412.
// Since 0 can also be a genuine code, exists("code") is checked as well, which separates the two.
TEST(JsonReader, BodiesThatAreNotJsonReadAsAnEmptyObject) {
  const char* bodies[] = {
      "",    "   ", "<html>502 Bad Gateway</html>", R"({"code": -412,)", "{\"code\": \"\xff\"}",
      "null"};
  for (const char* body : bodies) {
    const JsonReader r(body);
    EXPECT_EQ(r.integer("code"), 0) << body;
    EXPECT_EQ(r.text("message"), "") << body;
    EXPECT_TRUE(r.list("data.list").empty()) << body;
    EXPECT_FALSE(r.exists("code")) << body;
  }
  EXPECT_FALSE(JsonReader("<html>").valid());
  EXPECT_TRUE(JsonReader("null").valid());  // JSON, though nothing is in it
}

// Line breaks around the body do not spoil the parse. A document may also be a bare scalar: the
// empty path reads 42, and a key looked up below it misses and gives 0.
TEST(JsonReader, TrimsTheBodyAndReadsScalarDocuments) {
  const JsonReader r("\r\n  {\"code\": -412, \"message\": \"请求被拦截\"}\n\n");
  EXPECT_TRUE(r.valid());
  EXPECT_EQ(r.integer("code"), -412);
  EXPECT_EQ(r.text("message"), "请求被拦截");
  EXPECT_EQ(JsonReader("42").integer(""), 42);
  EXPECT_EQ(JsonReader("42").integer("code"), 0);
}

// `depth` nested lists (or objects) around a number.
std::string nested(int depth, bool objects = false) {
  // nested(2) gives [[1]] and nested(2, true) gives {"k":{"k":1}}. The closers within one call are
  // identical, so appending them in opening order still matches the openers.
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += objects ? "{\"k\":" : "[";
    close += objects ? "}" : "]";
  }
  return open + "1" + close;
}

// A status reply whose `data.mid` is 100 000 nested lists used to end the process when its text
// was asked for (one stack frame per level). Past the bound the whole reply is refused.
TEST(JsonReader, NestingPastTheBoundIsRefusedWhole) {
  // The bound counts levels from the root of the whole document, so these two use up part of it:
  // kMaxJsonDepth - 2 lists still pass, and one more is refused.
  const int outside = 2;  // the envelope's object and `data`
  const struct {
    const char* name;
    std::string body;
    bool refused;
  } cases[] = {
      {"100 000 lists", R"({"code":0,"data":{"mid":)" + nested(100000) + "}}", true},
      {"at the bound", R"({"code":0,"data":{"mid":)" + nested(net::kMaxJsonDepth - outside) + "}}",
       false},
      {"one past it",
       R"({"code":0,"data":{"mid":)" + nested(net::kMaxJsonDepth - outside + 1) + "}}", true},
      {"objects", R"({"code":0,"data":{"mid":)" + nested(net::kMaxJsonDepth, true) + "}}", true},
      {"brackets in texts do not count",
       R"({"code":0,"data":{"mid":")" + std::string(100000, '[') + R"(\"["}})", false},
      {"unclosed, and not JSON anyway", std::string(100000, '['), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonReader r(c.body);
    // The last body is not JSON at all, yet it must count as too deep: the depth verdict does not
    // wait for the brackets to close.
    EXPECT_EQ(r.tooDeep(), c.refused);
    EXPECT_EQ(r.valid(), !c.refused);
    // code lies outside the deep part, in the outermost object, and must be unreadable all the
    // same.
    if (c.refused) {
      EXPECT_EQ(r.text("data.mid"), "");
      EXPECT_FALSE(r.exists("code"));
    } else {
      EXPECT_FALSE(r.text("data.mid").empty());  // re-serialised within the bound
    }
    // Starts false, so for a refused body the last check proves that parseBounded set it. Its
    // verdict has to agree with the reader's on each body.
    bool deep = false;
    EXPECT_EQ(net::parseBounded(c.body, &deep).is_discarded(), c.refused);
    EXPECT_EQ(deep, c.refused);
  }
}

}  // namespace
