#include "internal/remote/session.h"

#include <optional>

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

}  // namespace

void ServeSession(std::shared_ptr<base::Stream> stream, NameFn name, NewScreenFn new_screen,
                  NewInputFn new_input, ShowBannerFn show_banner, NewDisplayFn new_display,
                  base::LogFn logf) {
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
    (void)writer->Write(MsgBye, Encode("the session was ended at " + this_pc));
    stream->Close();
  };
  std::function<void()> hide;
  if (show_banner) hide = show_banner(*viewer + " is viewing this screen — click to stop", stop);

  Agent agent{.name = this_pc,
              .fps = 0,
              .screen = *screen,
              .input = std::move(input),
              .display = new_display ? new_display() : nullptr,
              .logf = logf,
              .writer = writer};
  if (auto r = agent.Serve(stream); !r) {
    base::Logf(logf, "remote desktop: session with {} ended: {}", *viewer, r.error());
  }

  if (hide) hide();
  (void)(*screen)->Close();
  stream->Close();
}

}  // namespace tarn::remote
