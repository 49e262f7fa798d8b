// Command-line options of tarnex-control. Each part of the server declares the flags it
// reads; the parser accepts exactly the declared ones, as "--name value" or "--name=value"
// (switches take no value), and keeps every value of a flag that may repeat.
// Options are immutable once parsed; safe to read from any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarn::controlserver {

struct Flag {
  std::string_view name;   // without the leading "--"
  std::string_view value;  // what the value is, for the usage text; empty for a switch
  std::string_view help;
  bool repeats = false;
  std::string_view default_value = {};
};

class Options {
 public:
  // The last value of a flag, else its default, else none.
  std::optional<std::string> Get(std::string_view name) const;
  // Every value given for a flag, in order.
  std::vector<std::string> All(std::string_view name) const;
  // Whether a switch or flag was given.
  bool Has(std::string_view name) const;

  // Reads args (without the program name) against the declared flags.
  static base::Result<Options> Parse(std::span<const std::string> args,
                                     std::span<const Flag> flags);

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  std::map<std::string, std::string, std::less<>> defaults_;
};

// The usage text that lists the flags.
std::string Usage(std::string_view program, std::span<const Flag> flags);

}  // namespace tarn::controlserver
