// The console agent: the service program itself, started with the command remote-agent in the
// session that is on this PC's screen, serving one viewer over its standard input and output
// and then ending.
//
// Service side: StartConsoleAgent starts it and gives the service a ConsoleAgent, the byte
// stream to it. Agent side: RunConsoleAgent serves the session with a screen, an input and a
// display that all run on one desk thread, and the viewing banner.
//
// Thread-safety: a ConsoleAgent is read by one task and written by another; Close and Moved
// may come from any task, Close runs its work once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/stream.h"
#include "internal/platform/display_session.h"

namespace tarn::remote {

// How long Close waits for the agent to end by itself before it is ended.
inline constexpr auto kAgentEndWait = std::chrono::milliseconds(3000);

class ConsoleAgent : public base::Stream {
 public:
  // Reads the agent's standard output.
  base::Result<size_t> Read(std::span<uint8_t> out) override = 0;
  // Writes the agent's standard input.
  base::Result<void> Write(base::ByteView data) override = 0;
  // Ends the agent's input, which ends its session; ends the agent when it has not gone
  // within kAgentEndWait. Later calls do nothing.
  void Close() override = 0;
  // Whether the screen is now another session's than the agent's. False while the session on
  // the screen cannot be found.
  virtual bool Moved() = 0;
};

// Starts `program` with `args` in the session on the screen, its standard input and output
// on pipes to this process and its standard error on nothing.
base::Result<std::shared_ptr<ConsoleAgent>> StartConsoleAgent(
    const std::string& program, const std::vector<std::string>& args,
    const platform::Registry& registry = platform::Registry::Machine());

// Serves one session over this process's standard input and output; returns when it ends.
void RunConsoleAgent(const std::string& name, base::LogFn logf);

// This process's standard input (read) and output (written) as one stream; closing it closes
// both.
std::shared_ptr<base::Stream> StdioStream();

}  // namespace tarn::remote
