/*
 * Turns Boost.JSON values into text and back, and helps callers read fields out of parsed values.
 * Write hands the root to AppendValue, which appends to one shared string and recurses through
 * arrays and objects, passing the depth along for indentation. Objects go through
 * ObjectTextWriter, which places braces, commas and line breaks. On the reading side, failures
 * come back as Error values that name the kind found and the type wanted.
 */
#include "internal/base/json.h"

#include <charconv>
#include <cmath>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace tarn::base::json {
namespace {

// Whether a byte below 0x80 is written as it is.
bool Plain(unsigned char c, bool escape_html) {
  // JSON does not allow control characters, quotes or backslashes to stand unescaped inside a
  // string.
  if (c < 0x20 || c == '"' || c == '\\') return false;
  return !(escape_html && (c == '<' || c == '>' || c == '&'));
}

}  // namespace

namespace text {

// Appends s as a quoted string, alternating between a run of plain ASCII and one character that
// needs a decision. The output stays valid UTF-8 even when s is not.
void AppendString(std::string& out, std::string_view s, const WriteOptions& o) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of characters that need no escape go in one append.
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80 &&
           Plain(static_cast<unsigned char>(s[run]), o.escape_html)) {
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = DecodeRune(s, i).length;
      // A length of 0 marks a malformed sequence. One byte is replaced and decoding resumes at the
      // next, so two stray bytes give two replacement characters.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 break JavaScript string literals.
        out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        // Other well-formed characters are copied as they are, not escaped.
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    ++i;
  }
  out += '"';
}

void AppendInt(std::string& out, int64_t v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room here.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no form for these
    return;
  }
  // Plain notation for ordinary magnitudes, exponent form outside them, each in the shortest
  // text that reads back as the same number.
  const double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 yet should print in plain notation. 1e20 is written
  // out in full, 1e21 as "1e+21".
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  if (exponent) {
    // "1e-07" -> "1e-7"
    const size_t e = text.find('e');
    // to_chars writes at least two exponent digits, so only a leading zero is dropped: "e-07" has
    // 4 characters and passes the test, while "e+21" fails it on the '2'.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' &&
        text.size() - e > 3) {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

// Does nothing in compact output, so callers need not test for it. With an indent of 2, level 3
// starts the line with 6 spaces.
void AppendNewline(std::string& out, const WriteOptions& o, int level) {
  if (o.indent <= 0) return;
  out += '\n';
  out.append(static_cast<size_t>(level * o.indent), ' ');
}

void AppendValue(std::string& out, const boost::json::value& v, const WriteOptions& o, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: AppendInt(out, v.get_int64()); break;
    case boost::json::kind::uint64: AppendUint(out, v.get_uint64()); break;
    case boost::json::kind::double_: AppendDouble(out, v.get_double()); break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendString(out, std::string_view(s.data(), s.size()), o);
      break;
    }
    case boost::json::kind::array: AppendArray(out, v.get_array(), o, depth); break;
    case boost::json::kind::object: {
      // The writer gets the depth of the object itself; it indents the members one level deeper
      // and the closing brace at this depth.
      ObjectTextWriter w(out, o, depth);
      for (const auto& kv : v.get_object()) {
        w(std::string_view(kv.key().data(), kv.key().size()), kv.value());
      }
      w.Finish();
      break;
    }
  }
}

// The opening brace is written with the first key, and later keys get a comma instead. The caller
// must append the value before the next Key or Finish.
void ObjectTextWriter::Key(std::string_view key) {
  out_ += first_ ? '{' : ',';
  first_ = false;
  AppendNewline(out_, o_, depth_ + 1);
  AppendString(out_, key, o_);
  out_ += o_.indent > 0 ? ": " : ":";
}

void ObjectTextWriter::Finish() {
  // No key was written, so the opening brace is still missing; an empty object stays on one line
  // even when indenting.
  if (first_) {
    out_ += "{}";
    return;
  }
  AppendNewline(out_, o_, depth_);
  out_ += '}';
}

}  // namespace text

namespace {

std::string_view KindName(const boost::json::value& jv) {
  switch (jv.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    // JSON has a single number type, so the three storage kinds share a name in messages.
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

}  // namespace

std::string Write(const boost::json::value& v, const WriteOptions& opts) {
  std::string out;
  text::AppendValue(out, v, opts, 0);
  return out;
}

Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return Fail(Errorf("json: {}", ec.message()));
  return v;
}

Error TypeError(const boost::json::value& jv, std::string_view want) {
  return Errorf("cannot read {} as {}", KindName(jv), want);
}

// On failure `out` keeps its earlier value, since it is assigned only after the text has parsed.
Result<void> ReadTime(const boost::json::value& jv, Time& out) {
  if (!jv.is_string()) return Fail(TypeError(jv, "time"));
  const auto& s = jv.get_string();
  auto t = ParseTime(std::string_view(s.data(), s.size()));
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

// An exact match wins over one that differs in case: with "ID" and "id" present, looking up "id"
// finds the second. Failing that, the first key equal apart from ASCII case is taken. Null means
// no match; otherwise the pointer refers into the object and must not outlive it.
const boost::json::value* ObjectReader::Find(std::string_view key) const {
  if (auto it = obj_.find(boost::json::string_view(key.data(), key.size())); it != obj_.end()) {
    return &it->value();
  }
  // Letter case is ASCII's, as in the C locale, without a locale's facet lookup per key.
  for (const auto& kv : obj_) {
    if (EqualFoldASCII(std::string_view(kv.key().data(), kv.key().size()), key)) {
      return &kv.value();
    }
  }
  return nullptr;
}

}  // namespace tarn::base::json
