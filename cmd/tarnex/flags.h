// The command line's option parser. Each command owns one FlagSet named after it; options
// are written with one or two hyphens (-server or --server; the list and the complaints write
// two), a value follows as the next word
// or after "=" (--mtu=1400), a switch takes no value or "=true" / "=false". Parsing stops at
// the first word that is not an option, at a lone "-" or after "--"; that word and all after
// it are the command's words. -h, -help and --help ask for the list of options.
//
// Not thread-safe: a FlagSet is built and parsed by one task.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tarn::cli {

// The detail of an Error that ends the program at once: `text` goes to standard error and
// the program exits with `status` (0 after a request for help, 2 after a bad option).
struct ExitRequest {
  int status = 0;
  std::string text;
};

// A word that the command does not take, or one it needs and lacks (an unknown or missing
// sub-command, an unusable value): the program prints "error: " and the text, like any
// command's error, but exits with status 2, like a bad option.
base::Error UsageError(std::string text);

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each option fills its target; the target's value when it is registered is the default.
  void String(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);
  void Int(std::string name, int64_t* target, std::string help);

  // Leaves an option out of the list: still taken, but of no use to this command (a common
  // option that only the daemon reads).
  void Hide(std::string_view name);

  // The command's words after the options. Fails with an ExitRequest: the list of options
  // after -h, or the complaint and the list after an unknown option or a bad value.
  base::Result<std::vector<std::string>> Parse(std::span<const std::string> args);

  // Parse for a command that takes no words: a word left over is refused like a bad option.
  base::Result<void> ParseOptionsOnly(std::span<const std::string> args);

  // Refuses the command's words after the first `taken`, which it does not take.
  base::Result<void> RefuseWordsAfter(std::span<const std::string> words, size_t taken) const;

  // The ExitRequest of a bad option: the complaint and the list of options, status 2. For a
  // value the command itself finds wrong after parsing.
  base::Error Refuse(std::string complaint) const;

  // "Options of NAME:" and each option but the hidden ones with its help text and default.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
    std::string default_text;  // empty: no default worth showing
    bool hidden = false;       // taken, but not in the list
  };
  const Flag* Find(std::string_view name) const;
  base::Result<void> Set(const Flag& f, std::string_view value) const;

  std::string name_;
  std::vector<Flag> flags_;
};

}  // namespace tarn::cli
