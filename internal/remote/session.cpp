#include "internal/remote/session.h"

#include <chrono>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/task.h"
#include "internal/remote/agent.h"
#include "internal/remote/reader.h"
#include "internal/remote/writer.h"

namespace tarn::remote {
namespace {

// The viewer's display name from the stream's first message, or none when the stream does
// not open with a MsgViewer.
std::optional<std::string> ReadViewerName(base::Stream& stream) {
  auto first = ReadLimit(stream, kAgentFirstMessageLimit);
  if (!first || first->type != MsgViewer) return std::nullopt;
  std::string name = DecodeText(first->payload).value_or("");
  return name.empty() ? "Another device" : name;
}

std::string ThisPCName(const NameFn& name) {
  std::string n = name ? name() : "";
  return n.empty() ? "This PC" : n;
}

// How long the stop's goodbye may take. A viewer that has stopped reading holds the frame
// loop in a write to the full stream, with the writer's lock; the click must end that
// session all the same, so the stream is closed when the goodbye has not gone by then.
constexpr base::Duration kGoodbyeWait = std::chrono::milliseconds(500);

// Says goodbye to the viewer within kGoodbyeWait, then closes the stream, which ends the
// session's reads and writes (a blocked frame write among them).
void EndWithGoodbye(const std::shared_ptr<Writer>& writer,
                    const std::shared_ptr<base::Stream>& stream, const std::string& text) {
  auto [sent, done] = base::WithCancel(base::Context::Background());
  auto goodbye = base::StartTask("remote desktop goodbye", [writer, text, done = done] {
    (void)writer->WriteLast(MsgBye, Encode(text));
    done();
  });
  sent.WaitFor(kGoodbyeWait);
  stream->Close();
  goodbye.Wait();
  done();
}

}  // namespace

void ServeSession(std::shared_ptr<base::Stream> stream, NameFn name, NewScreenFn new_screen,
                  NewInputFn new_input, ShowBannerFn show_banner, NewDisplayFn new_display,
                  base::LogFn logf, base::Clock& clock) {
  const std::optional<std::string> viewer = ReadViewerName(*stream);
  if (!viewer) return stream->Close();
  auto writer = NewWriter(stream);

  auto screen = new_screen();
  if (!screen) {
    (void)writer->Write(MsgBye,
                        Encode("this PC cannot share its screen: " + screen.error().Text()));
    base::Logf(logf, "remote desktop: open screen: {}", screen.error());
    return stream->Close();
  }
  auto input = new_input();
  const std::string this_pc = ThisPCName(name);

  // The stop action may outlive this call, so it holds the writer and stream itself.
  auto stop = [writer, stream, this_pc] {
    EndWithGoodbye(writer, stream, "the session was ended at " + this_pc);
  };
  std::function<void()> hide;
  if (show_banner) hide = show_banner(*viewer, stop);

  Agent agent{.name = this_pc,
              .fps = 0,
              .screen = *screen,
              .input = std::move(input),
              .display = new_display ? new_display() : nullptr,
              .logf = logf,
              .writer = writer,
              .clock = &clock};
  if (auto r = agent.Serve(stream); !r) {
    base::Logf(logf, "remote desktop: session with {} ended: {}", *viewer, r.error());
  }

  if (hide) hide();
  (void)(*screen)->Close();
  stream->Close();
}

}  // namespace tarn::remote
