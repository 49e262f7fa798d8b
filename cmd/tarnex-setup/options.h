// The installer's command line: what one run is asked to do.
//
// Thread-safety: plain values and a pure function.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tarn::setup {

struct Options {
  bool silent = false;
  bool uninstall = false;
  std::string server;
  bool server_given = false;  // /server was on the command line (else `server` is the default)
  std::string email;
  std::string password;
};

// Reads the arguments after the program's name. Options are matched without letter case and
// unknown ones are ignored; an option with a value takes the next argument as it was typed,
// and an empty value when it is the last one. `default_server` is the server without /server.
Options ParseOptions(std::span<const std::string> args, std::string_view default_server);

}  // namespace tarn::setup
