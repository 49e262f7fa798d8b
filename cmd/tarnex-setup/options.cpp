/*
 * Turns the argument list into Options in one pass from left to right, so a repeated option with a
 * value keeps the last one given.
 */
#include "cmd/tarnex-setup/options.h"

#include <algorithm>
#include <cctype>

namespace tarn::setup {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is defined only for EOF and unsigned char values, so a negative char must not
  // reach it.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool OneOf(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, word) != names.end();
}

}  // namespace

Options ParseOptions(std::span<const std::string> args, std::string_view default_server) {
  Options opts{.server = std::string(default_server)};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string word = Lower(args[i]);
    // Advances the loop's own index, so the value is not matched as an option afterwards: in
    // `/password /S` the `/S` becomes the password and silent stays false.
    auto value = [&]() -> std::string { return ++i < args.size() ? args[i] : std::string(); };
    if (OneOf(word, {"/silent", "-s", "/s", "--silent"})) {
      opts.silent = true;
    } else if (OneOf(word, {"/uninstall", "/u", "--uninstall"})) {
      opts.uninstall = true;
    } else if (OneOf(word, {"/server", "--server"})) {
      opts.server = value();
      opts.server_given = true;
    } else if (OneOf(word, {"/email", "--email"})) {
      opts.email = value();
    } else if (OneOf(word, {"/password", "--password"})) {
      opts.password = value();
    }
  }
  return opts;
}

}  // namespace tarn::setup
