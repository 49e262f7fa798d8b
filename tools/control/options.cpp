/*
 * Reads the command line against the declared flags and answers lookups from what it found. Parse
 * keeps given values and declared defaults in two separate maps: Get looks in the first and then
 * the second, while All and Has see given values alone. Parsing stops with an error at the first
 * argument that does not fit. Usage builds the help text from the same flags.
 */
#include "tools/control/options.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarn::controlserver {

std::optional<std::string> Options::Get(std::string_view name) const {
  if (auto it = values_.find(name); it != values_.end() && !it->second.empty()) {
    return it->second.back();
  }
  if (auto it = defaults_.find(name); it != defaults_.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> Options::All(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

bool Options::Has(std::string_view name) const { return values_.contains(name); }

base::Result<Options> Options::Parse(std::span<const std::string> args,
                                     std::span<const Flag> flags) {
  Options out;
  for (const Flag& f : flags) {
    // An empty default leaves no entry, so Get returns none for it rather than an empty string.
    if (!f.default_value.empty()) out.defaults_.emplace(f.name, f.default_value);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) return base::Fail(base::Errorf("unexpected argument {:?}", arg));
    arg.remove_prefix(2);
    std::optional<std::string> value;
    // Splits at the first '=', so --name=a=b gives the value a=b.
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    }
    const auto flag = std::ranges::find(flags, arg, &Flag::name);
    if (flag == flags.end()) return base::Fail(base::Errorf("unknown option --{}", arg));
    if (flag->value.empty()) {
      if (value) return base::Fail(base::Errorf("option --{} takes no value", arg));
      // A switch is stored as an empty string, which makes Has true and lets the check for a
      // second use see it.
      value = "";
    } else if (!value) {
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("option --{} needs a value", arg));
      // The next argument is taken whatever it looks like, even one that starts with --.
      value = args[++i];
    }
    auto& list = out.values_[std::string(arg)];
    if (!list.empty() && !flag->repeats) {
      return base::Fail(base::Errorf("option --{} given twice", arg));
    }
    list.push_back(std::move(*value));
  }
  return out;
}

std::string Usage(std::string_view program, std::span<const Flag> flags) {
  std::string out = fmt::format("usage: {} [options]\n", program);
  for (const Flag& f : flags) {
    std::string head = fmt::format("  --{}", f.name);
    if (!f.value.empty()) head += fmt::format(" {}", f.value);
    std::string help(f.help);
    if (!f.default_value.empty()) help += fmt::format(" (default {})", f.default_value);
    if (f.repeats) help += " (may repeat)";
    out += fmt::format("{:<28} {}\n", head, help);
  }
  return out;
}

}  // namespace tarn::controlserver
