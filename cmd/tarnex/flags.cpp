/*
 * Parses a command's options straight into the command's own variables. Options must be registered
 * before Parse, and their targets must outlive it, because each Flag keeps a raw pointer. Parse
 * looks each name up with Find and converts its value with Set; a complaint goes through Refuse,
 * whose ExitRequest carries the text and status for Dispatch. Targets are written as parsing goes,
 * so a repeated option keeps its last value and a failure leaves earlier ones changed.
 */
#include "cmd/tarnex/flags.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace tarn::cli {

base::Error UsageError(std::string text) {
  // The detail needs the prefix and line end already in place, because Dispatch writes it
  // unchanged; the error's own text stays bare.
  std::string line = fmt::format("error: {}\n", text);
  return base::Error(std::move(text)).WithDetail(ExitRequest{2, std::move(line)});
}

// The default is turned into text now, so Parse overwriting the target later does not alter what
// Usage shows.
void FlagSet::String(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), Kind::kString, target, std::move(help),
                    target->empty() ? "" : fmt::format("{:?}", *target)});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), Kind::kBool, target, std::move(help), *target ? "true" : ""});
}

void FlagSet::Int(std::string name, int64_t* target, std::string help) {
  flags_.push_back({std::move(name), Kind::kInt, target, std::move(help),
                    *target == 0 ? "" : std::to_string(*target)});
}

// The pointer leads into flags_ and may dangle once another option is registered.
const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  auto it = std::ranges::find(flags_, name, &Flag::name);
  return it == flags_.end() ? nullptr : &*it;
}

// Works on options registered so far; a name not found is ignored.
void FlagSet::Hide(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) f.hidden = true;
  }
}

base::Error FlagSet::Refuse(std::string complaint) const {
  return base::Error(complaint).WithDetail(ExitRequest{2, complaint + "\n" + Usage()});
}

base::Result<void> FlagSet::Set(const Flag& f, std::string_view value) const {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      return {};
    case Kind::kBool:
      if (value == "true" || value == "1") {
        *static_cast<bool*>(f.target) = true;
      } else if (value == "false" || value == "0") {
        *static_cast<bool*>(f.target) = false;
      } else {
        return base::Fail(Refuse(fmt::format("invalid value {:?} for switch --{}: true or false",
                                             value, f.name)));
      }
      return {};
    case Kind::kInt: {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first character that doesn't fit, so "12x" is caught by the end
      // test, and a number beyond 64 bits by ec. A leading minus is accepted, a plus is not.
      if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
        return base::Fail(Refuse(
            fmt::format("invalid value {:?} for option --{}: not a whole number", value, f.name)));
      }
      *static_cast<int64_t*>(f.target) = n;
      return {};
    }
  }
  return {};
}

base::Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;  // a word, or a lone "-"
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::optional<std::string_view> value;
    // Splits at the first "=", so "--mtu=1400" gives "mtu" and "1400", and a value may itself
    // contain "=". "--mtu=" gives an empty value, which differs from no value at all.
    if (const size_t eq = a.find('='); eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    const Flag* f = Find(a);
    // Find comes first, so a command that registers its own "h" or "help" takes precedence over
    // the built-in list.
    if (f == nullptr && (a == "h" || a == "help")) {
      return base::Fail(base::Error("help").WithDetail(ExitRequest{0, Usage()}));
    }
    if (f == nullptr || a.empty() || a.starts_with('-')) {
      return base::Fail(Refuse(fmt::format("unknown option: {}", args[i])));
    }
    // A switch does not consume the next word: in "--x false", x becomes true and "false" starts
    // the command's words.
    if (f->kind == Kind::kBool) {
      if (auto r = Set(*f, value.value_or("true")); !r) return base::Fail(r.error());
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return base::Fail(Refuse(fmt::format("option needs a value: --{}", f->name)));
      }
      // The next word is taken whatever it looks like, so "--mtu -5" sets -5 and even "--" would
      // serve as a value.
      value = args[++i];
    }
    if (auto r = Set(*f, *value); !r) return base::Fail(r.error());
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

base::Result<void> FlagSet::ParseOptionsOnly(std::span<const std::string> args) {
  auto words = Parse(args);
  if (!words) return base::Fail(words.error());
  return RefuseWordsAfter(*words, 0);
}

base::Result<void> FlagSet::RefuseWordsAfter(std::span<const std::string> words,
                                             size_t taken) const {
  if (words.size() <= taken) return {};
  const std::string& extra = words[taken];
  // Options end at the first word: an option after it would otherwise go unnoticed.
  if (extra.size() > 1 && extra.starts_with('-')) {
    // A lone "-" is too short for this hint and is reported as an unexpected argument.
    return base::Fail(Refuse(fmt::format(
        "option after the command's words: {} (put the options first)", extra)));
  }
  return base::Fail(Refuse(fmt::format("unexpected argument: {}", extra)));
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Options of {}:\n", name_);
  for (const Flag& f : flags_) {
    if (f.hidden) continue;
    const char* type = f.kind == Kind::kString ? " string" : f.kind == Kind::kInt ? " int" : "";
    out += fmt::format("  --{}{}\n    \t{}", f.name, type, f.help);
    if (!f.default_text.empty()) out += fmt::format(" (default {})", f.default_text);
    out += "\n";
  }
  return out;
}

}  // namespace tarn::cli
