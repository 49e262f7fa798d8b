/*
 * Pins the JSON codec's output and its reading rules against literal texts, mostly through small
 * records that list their members in JsonFields. Encode runs that list with a text writer, ToValue
 * with a tree writer and Decode with a reader, so one record exercises all three paths. Expected
 * texts are compared character by character, so the order of the members and their flags are part
 * of what is tested. Later tests hold the direct text path against the value tree path, then check
 * escaping and numbers through Write alone.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace tarn::base::json {
namespace {

using namespace std::chrono_literals;

struct Inner {
  std::string name;
  int64_t port = 0;
  // S is deduced as const Inner when writing and as plain Inner when reading, which lets one list
  // of members serve both directions.
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("name", self.name);
    // A port of 0 is left out of the text and comes back as 0 from the member's default, so
    // equality after a round trip still holds.
    v("port", self.port, kOmitEmpty);
  }
  bool operator==(const Inner&) const = default;
};

// Covers one member type per codec branch. Reordering members in JsonFields or changing a flag
// changes the literal texts in the tests below.
struct Outer {
  uint32_t id = 0;
  std::string text;
  bool flag = false;
  std::vector<std::string> list;
  std::optional<std::vector<Inner>> maybe_list;
  std::optional<Inner> ptr;
  Inner inner;
  Time when;
  Time seen;
  Duration wait{};
  std::map<std::string, int64_t> counts;
  std::string note;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("text", self.text);
    v("flag", self.flag, kOmitEmpty);
    v("list", self.list);
    v("maybe_list", self.maybe_list);
    v("ptr", self.ptr, kOmitEmpty);
    v("inner", self.inner, kOmitEmpty);
    v("when", self.when, kOmitEmpty);
    v("seen", self.seen, kOmitZero);
    v("wait", self.wait);
    v("counts", self.counts, kOmitEmpty);
    v("note", self.note, kOmitEmpty);
  }
  bool operator==(const Outer&) const = default;
};

// Inner's own flags still apply inside the kept record, so it shrinks to its name, while wait has
// no flag and is written as 0.
TEST(Json, EmptyRecordFollowsTheOmissionRules) {
  // Omitted: empty flag, ptr, counts, note; the zero "seen" (kOmitZero). Kept: a record even
  // with kOmitEmpty, a time even with kOmitEmpty, unset lists as null.
  EXPECT_EQ(Encode(Outer{}),
            R"({"id":0,"text":"","list":null,"maybe_list":null,"inner":{"name":""},)"
            R"("when":"0001-01-01T00:00:00Z","wait":0})");
}

TEST(Json, FullRecordRoundTrips) {
  Outer o;
  // Above the int32 maximum of 2147483647 but within uint32, so a signed 32-bit step on the way
  // would spoil it.
  o.id = 4000000000u;
  o.text = "a<b>&\"c\"\n";
  o.flag = true;
  o.list = {"x", "y"};
  // Set but empty: were it written as null, it would come back unset and the final comparison
  // would fail.
  o.maybe_list = std::vector<Inner>{};
  o.ptr = Inner{"p", 80};
  o.inner = Inner{"i", 0};
  o.when = Time(std::chrono::seconds(1'800'000'000)) + 250ms;
  o.seen = o.when;
  o.wait = 90s;
  // Inserted b first, yet the text has a first, because std::map iterates in key order.
  o.counts = {{"b", 2}, {"a", 1}};
  o.note = "n";
  const std::string text = Encode(o);
  EXPECT_NE(text.find(R"("maybe_list":[])"), std::string::npos) << "a set empty list is []";
  EXPECT_NE(text.find(R"("text":"a\u003cb\u003e\u0026\"c\"\n")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("counts":{"a":1,"b":2})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("wait":90000000000)"), std::string::npos) << text;
  auto back = Decode<Outer>(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, o);
}

struct Lists {
  std::optional<std::vector<std::string>> known;
  std::optional<std::vector<std::string>> spare;
  std::vector<std::string> plain;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("known", self.known);
    v("spare", self.spare, kOmitEmpty);
    v("plain", self.plain);
  }
};

TEST(Json, ListsTellUnsetFromEmpty) {
  struct Case {
    Lists in;
    const char* want;
  } cases[] = {
      {{}, R"({"known":null,"plain":null})"},
      {{.known = std::vector<std::string>{}, .spare = std::vector<std::string>{}},
       R"({"known":[],"plain":null})"},
      {{.known = {{"a"}}, .spare = {{"b"}}, .plain = {"c"}},
       R"({"known":["a"],"spare":["b"],"plain":["c"]})"},
  };
  // Only known is compared after reading. In the second case spare is set but empty, so kOmitEmpty
  // drops it and it comes back unset, unlike the input.
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.want);
    auto back = Decode<Lists>(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(back->known, c.in.known) << c.want;
  }
}

TEST(Json, ReadingIsLenient) {
  auto r = Decode<Outer>(
      R"({"ID":7,"unknown":{"deep":[1,2]},"text":null,"inner":{"name":"n","extra":true}})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->id, 7u) << "keys match regardless of case";
  EXPECT_EQ(r->text, "") << "null leaves the member as it was";
  EXPECT_EQ(r->inner.name, "n");
  EXPECT_TRUE(r->list.empty());
  EXPECT_FALSE(r->maybe_list) << "a missing list stays unset";
  EXPECT_TRUE(IsZero(r->when));
}

TEST(Json, FarTimesKeepTheirRecord) {
  // A "never expires" time must not make the whole record unreadable.
  const std::string text =
      R"({"id":3,"text":"","list":null,"maybe_list":null,"inner":{"name":""},)"
      R"("when":"9999-12-31T23:59:59Z","seen":"0001-01-01T00:00:01.5Z","wait":0})";
  // The seen time is 1.5 seconds past the zero time, so kOmitZero must keep it, and encoding again
  // must restore both times exactly.
  auto r = Decode<Outer>(text);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->id, 3u);
  EXPECT_EQ(Encode(*r), text);
}

TEST(Json, TypeMismatchesAreErrors) {
  // The ids fail in different ways: -1 and 4294967296 (2^32, one past the uint32 maximum) are out
  // of range, and 1.5 is parsed as a double, which ReadInteger does not accept. [1,2] is valid
  // JSON but no object, and the last text lacks its closing brace, so it fails in Parse.
  const char* bad[] = {
      R"({"id":-1})",          R"({"id":4294967296})", R"({"id":1.5})",
      R"({"text":5})",         R"({"flag":"true"})",   R"({"list":"x"})",
      R"({"when":"yesterday"})", R"({"inner":[]})",     R"([1,2])",
      R"({"id":1)",
  };
  for (const char* text : bad) EXPECT_FALSE(Decode<Outer>(text)) << text;
  auto r = Decode<Outer>(R"({"text":5})");
  // FromValue supplies the type error, and ObjectReader puts the member's name in front.
  EXPECT_EQ(r.error().Text(), "json: member \"text\": cannot read number as string");
}

TEST(Json, IndentedOutput) {
  Inner i{"x", 5};
  EXPECT_EQ(Encode(i, {.indent = 2}), "{\n  \"name\": \"x\",\n  \"port\": 5\n}");
  // Boost.JSON makes an object from a braced list of key and value pairs. Empty containers must
  // stay closed up even when indenting.
  boost::json::value empty = {{"a", boost::json::array()}, {"b", boost::json::object()}};
  EXPECT_EQ(Write(empty, {.indent = 2}), "{\n  \"a\": [],\n  \"b\": {}\n}");
}

// A type with a form of its own, and a record holding one beside a raw value.
struct Shouted {
  std::string word;
};
boost::json::value TarnToJson(const Shouted& s) { return {{"loud", s.word + "!"}}; }
// Does nothing, but must exist: CustomJson asks for both functions, and without it Shouted would
// hit the static_assert for types with no JSON form.
Result<void> TarnFromJson(const boost::json::value&, Shouted&) { return {}; }

struct Mixed {
  Shouted custom;
  boost::json::value raw;
  std::map<std::string, Inner> by_name;
  std::vector<Outer> outers;
  double ratio = 0;
  int8_t small = 0;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("custom", self.custom);
    v("raw", self.raw, kOmitEmpty);
    v("by_name", self.by_name);
    v("outers", self.outers);
    v("ratio", self.ratio);
    v("small", self.small);
  }
};

// Compares the two writing paths with each other, not with a fixed text, so a mistake common to
// both would pass here.
TEST(Json, TextFromRecordsIsTheTextOfTheirValueTree) {
  Outer full;
  full.id = 7;
  // Mixes HTML characters, quotes, a tab, a control byte, valid UTF-8, the invalid byte \xff and
  // U+2029 in one string.
  full.text = "plain then <html> & \"quotes\"\tand\x01 caf\xc3\xa9 \xff \xe2\x80\xa9 end";
  full.flag = true;
  full.list = {"", "x"};
  full.maybe_list = std::vector<Inner>{{"a", 1}, {"", 0}};
  full.ptr = Inner{"p", -3};
  full.when = Time(std::chrono::seconds(1'800'000'000)) + 1ns;
  full.seen = full.when;
  full.wait = -1s;
  full.counts = {{"z", -1}, {"<", 2}};
  Mixed mixed{.custom = {"hey"},
              .raw = boost::json::parse(R"({"k":[1,{"n":null}],"e":{},"a":[]})"),
              .by_name = {{"one", {"1", 1}}},
              .outers = {Outer{}, full},
              .ratio = 1e-9,
              .small = -8};
  for (WriteOptions o : {WriteOptions{}, WriteOptions{.indent = 2},
                         WriteOptions{.indent = 1, .escape_html = false}}) {
    // The three indents differ (0, 2 and 1), so the number alone tells which options failed.
    SCOPED_TRACE(o.indent);
    EXPECT_EQ(Encode(Outer{}, o), Write(ToValue(Outer{}), o));
    EXPECT_EQ(Encode(full, o), Write(ToValue(full), o));
    EXPECT_EQ(Encode(mixed, o), Write(ToValue(mixed), o));
    EXPECT_EQ(Encode(Mixed{}, o), Write(ToValue(Mixed{}), o));
    const std::vector<Inner> list = {{"a", 1}};
    EXPECT_EQ(Encode(list, o), Write(ToValue(list), o));
  }
}

TEST(Json, StringEscaping) {
  // U+2028 is escaped even with html off. Invalid bytes are replaced one by one, so the two bytes
  // \xc0\xaf give two U+FFFD.
  struct Case {
    std::string in;
    bool html;
    const char* want;
  } cases[] = {
      {"<&>", true, R"("\u003c\u0026\u003e")"},
      {"<&>", false, R"("<&>")"},
      {std::string("\x01\x1f", 2), true, R"("\u0001\u001f")"},
      {"\xff", true, R"("\ufffd")"},
      {"caf\xc3\xa9", true, "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8", false, R"("\u2028")"},
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Write(boost::json::value(c.in), {.escape_html = c.html}), c.want) << c.in;
  }
}

// Whole doubles lose their fraction, and exponents carry no padding zeros. The last value is 2^64
// - 1, which neither int64 nor double can hold exactly.
TEST(Json, Numbers) {
  EXPECT_EQ(Write(boost::json::value(0.5)), "0.5");
  EXPECT_EQ(Write(boost::json::value(100.0)), "100");
  EXPECT_EQ(Write(boost::json::value(1e21)), "1e+21");
  EXPECT_EQ(Write(boost::json::value(1e-7)), "1e-7");
  EXPECT_EQ(Write(boost::json::value(int64_t{-5})), "-5");
  EXPECT_EQ(Write(boost::json::value(uint64_t{18446744073709551615ull})),
            "18446744073709551615");
}

}  // namespace
}  // namespace tarn::base::json
