/*
 * Runs ServeSession on a thread over a local socket pair, with fake screen, input and display on
 * the agent's side and the test acting as the viewer. Rig owns both ends and the records: an
 * ordered event log fed by the fakes and the session's own callbacks, and a list of log lines.
 * Most cases are table rows whose script RunScenario plays step by step, comparing each received
 * message as text. The events and logs are compared only after the session thread has been joined,
 * so that the tidying up is in them. Two longer cases, a viewer that stops reading and one that
 * falls silent, drive the Rig directly.
 */
#include "internal/remote/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>
#include <variant>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/remote/banner.h"
#include "internal/remote/fake_desktop_test.h"
#include "internal/remote/frame_header_test.h"
#include "internal/base/fd_stream.h"
#include "internal/remote/reader.h"
#include "internal/remote/viewer_test.h"
#include "internal/remote/writer.h"

namespace tarn::remote {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using testing::EventLog;
using testing::FakeDisplay;
using testing::FakeInput;
using testing::FakeScreen;

// How a session was set up.
struct SessionSetup {
  // Opening() has this size written into its expected frame, so a scenario with another size
  // spells out its own first messages.
  ScreenSize size{64, 48};
  std::optional<std::string> name;  // the name function's answer; none: no function
  // When set, the screen constructor fails with this text, and the session ends before any banner
  // is shown.
  std::optional<std::string> screen_error;
  // The last two values reach the agent as the same null display by different ways:
  // kNoDisplayFunction leaves the function empty, kNullDisplay passes one that returns null.
  enum { kDisplay, kNoDisplayFunction, kNullDisplay } display = kDisplay;
  base::Clock* clock = nullptr;  // times the viewer's silence; none: the machine's clock
};

// One agent running ServeSession on a socket pair, and the viewer's end of it.
class Rig {
 public:
  // The initializers depend on the order in which the members are declared: the fakes are given
  // events_, and the display is built on *screen_, so both must come first. The display works on
  // that same screen, which is why a fit shows up as a new size in the next Hello.
  explicit Rig(const SessionSetup& setup)
      : screen_(std::make_shared<FakeScreen>(events_, setup.size)),
        input_(std::make_shared<FakeInput>(events_)),
        display_(std::make_shared<FakeDisplay>(events_, *screen_)) {
    int fds[2];
    // A constructor cannot use ASSERT_EQ, which returns from the function it stands in, so a
    // failure here is recorded and construction goes on.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    viewer_ = base::NewSocketStream(fds[0]);
    viewer_writer_ = NewWriter(viewer_);
    // A session that hangs fails the test instead of blocking it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    // The callback below holds its own reference to the viewer's stream and not the Rig, so it
    // does not depend on the Rig's lifetime. Once it has closed the stream, a read waiting in
    // Next() fails.
    watchdog_cancel_ = cancel;
    ctx.OnDone([v = viewer_] { v->Close(); });
    // The thread starts last because Serve uses the members set up above. It takes a copy of
    // setup: the tests pass a temporary that is gone once the constructor returns, while the
    // session still runs.
    session_ = std::thread([this, setup, agent = base::NewSocketStream(fds[1])] { Serve(setup, agent); });
  }

  // Also runs when a failed assertion leaves a test early, so it has to end a session in any
  // state. A held key is let go first, since the session waits for input being applied; closing
  // the viewer's end then stops the agent's reads. The join must come before the members go,
  // because the thread uses them and destroying a joinable std::thread terminates the program.
  ~Rig() {
    input_->LetGo();
    viewer_->Close();
    AwaitSessionEnd();
    watchdog_cancel_();
  }

  // Blocks until a whole message has come or the stream fails; the watchdog bounds the wait.
  base::Result<Message> Next() { return Read(*viewer_); }
  // A write error is dropped because the session may already have closed the stream; the script's
  // next receive step shows what became of it.
  void Send(MsgType type, const Bytes& payload) { (void)viewer_writer_->Write(type, payload); }
  // Goes round the writer's framing, so a test can send a header alone. The scenario over the
  // limit announces kMaxMessageSize + 1 = 167772161 bytes this way without sending them.
  void SendRaw(const Bytes& bytes) { (void)viewer_->Write(bytes); }
  // Copies the stop action under the lock and runs it without, because it can take as long as the
  // goodbye's wait and the session's log callback needs the same lock. It runs on a thread of its
  // own, as a click would come from outside the session. After the join the agent's stream has
  // been closed.
  void ClickBanner() {
    std::function<void()> stop;
    {
      std::lock_guard lock(mu_);
      stop = stop_;
    }
    // stop_ is empty until the session has shown its banner, so a caller first waits for something
    // that comes later, such as the Hello or an applied input.
    ASSERT_TRUE(stop) << "no banner";
    std::thread(stop).join();
  }
  // May be called twice: the tests join to read the results, and the destructor then finds nothing
  // left to join.
  void AwaitSessionEnd() {
    if (session_.joinable()) session_.join();
  }
  void CloseViewer() { viewer_->Close(); }

  FakeScreen& screen() { return *screen_; }
  FakeInput& input() { return *input_; }
  FakeDisplay& display() { return *display_; }
  EventLog& events() { return events_; }
  // Returns a copy, since the session thread may append while the caller reads.
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  // Body of the session thread: turns the setup into the functions ServeSession takes, with each
  // one recording what happens to it or handing out a fake.
  void Serve(const SessionSetup& setup, std::shared_ptr<base::Stream> agent) {
    NameFn name;
    // An empty string still installs a function, so "no function" and "a function that answers
    // nothing" are separate cases; both give "This PC".
    if (setup.name) name = [n = *setup.name] { return n; };
    NewDisplayFn new_display;
    if (setup.display == SessionSetup::kDisplay) new_display = [this] { return display_; };
    if (setup.display == SessionSetup::kNullDisplay) new_display = [] { return nullptr; };
    ServeSession(
        agent, name,
        [this, setup]() -> base::Result<std::shared_ptr<Screen>> {
          if (setup.screen_error) return base::Fail(base::Error(*setup.screen_error));
          return screen_;
        },
        [this] { return input_; },
        [this](const std::string& viewer, std::function<void()> stop) {
          events_.Add("banner: " + BannerText({viewer}));
          // Taken after the event is added, so mu_ is not held while the event log does its own
          // work.
          std::lock_guard lock(mu_);
          stop_ = std::move(stop);
          return [this] { events_.Add("banner hidden"); };
        },
        new_display,
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          // Only neighbouring equal lines are folded. A capture that keeps failing may log the
          // same line again and again, and how often depends on timing, which the expected list
          // must not.
          if (logs_.empty() || logs_.back() != line) logs_.emplace_back(line);  // repeats once
        },
        setup.clock ? *setup.clock : base::RealClock());
    // Added after ServeSession has returned, so finding it last in the log shows that hiding the
    // banner and closing the screen were done before the return.
    events_.Add("session over");
  }

  EventLog events_;
  std::shared_ptr<FakeScreen> screen_;
  std::shared_ptr<FakeInput> input_;
  std::shared_ptr<FakeDisplay> display_;
  std::shared_ptr<base::Stream> viewer_;
  std::shared_ptr<Writer> viewer_writer_;
  base::CancelFn watchdog_cancel_;
  // Guards stop_ and logs_, which the session thread writes and the test thread reads.
  std::mutex mu_;
  std::function<void()> stop_;
  std::vector<std::string> logs_;
  std::thread session_;
};

// A message as a line of text, so that scenarios can list what the viewer receives.
std::string Describe(const Message& m) {
  switch (m.type) {
    case MsgHello: {
      const Hello h = testing::ParseHello(m.payload);
      return fmt::format("hello {}x{} {}", h.width, h.height, h.name);
    }
    case MsgFrame: {
      const Frame f = testing::ParseFrame(m.payload);
      auto pixels = testing::InflateRaw(f.data);
      std::string s = "frame";
      for (const Rect& r : f.rects) s += fmt::format(" {},{},{},{}", r.x, r.y, r.w, r.h);
      // The data must inflate to exactly the size the frame states. Otherwise the text gains a
      // suffix no scenario expects, so a plain "frame 0,0,64,48" checks the compressed data's
      // length as well as the rectangle.
      if (!pixels || pixels->size() != f.raw) s += " (bad data)";
      return s;
    }
    case MsgCursor: {
      const Cursor c = testing::ParseCursor(m.payload);
      return fmt::format("cursor {},{} {}", c.x, c.y, c.visible ? "shown" : "hidden");
    }
    case MsgBye:
      return "bye " + DecodeText(m.payload).value_or("(bad text)");
    case MsgPong:
      return "pong";
    default:
      // Gives an unexpected type a readable text, so the failed comparison shows its number.
      return fmt::format("type {}", m.type);
  }
}

// Script steps: the viewer receives a message, sends one, or the test acts.
struct Recv {
  // Compared for equality with Describe's text, so one message too many or out of order fails the
  // step.
  std::string what;
};
// The stream must end in order, with ErrEndOfStream; any other read error fails the step, where
// RecvClosed would accept it.
struct RecvEnd {};
// The stream ends or breaks without another message: closing a socket with bytes still
// unread resets it.
struct RecvClosed {};
struct Send {
  MsgType type;
  Bytes payload;
};
struct Act {
  // May use fatal assertions: RunScenario looks for them after the call and ends the script.
  std::function<void(Rig&)> fn;
};
using Step = std::variant<Recv, RecvEnd, RecvClosed, Send, Act>;

// Encode adds two bytes to the text, so a name of 4094 characters gives a payload of 4096, the
// largest first message a session accepts.
Send Viewer(std::string name) { return {MsgViewer, Encode(name)}; }
Act Ticks(int n) {
  return {[n](Rig& r) { ASSERT_TRUE(r.screen().AwaitTicks(n)); }};
}
// What every session sends first to a viewer that says nothing.
std::vector<Step> Opening(std::string hello) {
  // Order matters: the size comes first, then the whole screen, then the pointer at the fake's
  // starting position.
  return {Recv{std::move(hello)}, Recv{"frame 0,0,64,48"}, Recv{"cursor 3,4 shown"}};
}
std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Ana opens the session, receives its opening, and the steps follow.
std::vector<Step> Opened(std::string hello, const std::vector<Step>& steps) {
  return Then(Then({Viewer("Ana")}, Opening(std::move(hello))), steps);
}

using testing::Header;

const std::string kBanner = " is viewing this screen — click to stop";
// The full way out, in order: the display's mode is restored and input released while the agent
// finishes, then ServeSession hides the banner and closes the screen. "restore" is expected with a
// display even when no fit was asked for; without a display it is absent.
const std::vector<std::string> kTidyUp = {"restore", "release", "banner hidden", "screen closed",
                                          "session over"};

struct Scenario {
  // Also becomes the test's name through TestName, so two scenarios must still differ once
  // punctuation and capitals are evened out.
  const char* name;
  SessionSetup setup;
  std::vector<Step> script;
  std::vector<std::string> events;  // everything the fakes saw, in order
  std::vector<std::string> logs;    // repeats folded into one
};

// Plays the script from the viewer's side. Receive steps block, which keeps the script in step
// with the session. The script must bring the session to its end itself, or the join below waits
// until the watchdog closes the stream.
void RunScenario(const Scenario& s) {
  SCOPED_TRACE(s.name);
  Rig rig(s.setup);
  for (const Step& step : s.script) {
    if (auto* recv = std::get_if<Recv>(&step)) {
      auto m = rig.Next();
      ASSERT_TRUE(m) << "waiting for \"" << recv->what << "\": " << m.error().Text();
      ASSERT_EQ(Describe(*m), recv->what);
    } else if (std::holds_alternative<RecvEnd>(step)) {
      auto m = rig.Next();
      ASSERT_FALSE(m) << "more: " << Describe(*m);
      // The kind of end matters here: a reset connection would also make the read fail, but would
      // mean the agent closed with bytes unread.
      ASSERT_TRUE(base::Is(m.error(), base::ErrEndOfStream)) << m.error().Text();
    } else if (std::holds_alternative<RecvClosed>(step)) {
      auto m = rig.Next();
      ASSERT_FALSE(m) << "more: " << Describe(*m);
    } else if (auto* send = std::get_if<Send>(&step)) {
      rig.Send(send->type, send->payload);
    } else {
      std::get<Act>(step).fn(rig);
      // A fatal assertion inside the step returns only from the step's own function, so the script
      // has to be stopped here.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // The last events are added after the viewer has seen the stream end, so comparing before the
  // join would miss some of them.
  rig.AwaitSessionEnd();
  EXPECT_EQ(rig.events().Events(), s.events);
  EXPECT_EQ(rig.Logs(), s.logs);
}

// The default tail suits sessions that got as far as the agent with a display; those without a
// display pass a shorter one, and those that end earlier list their events directly.
std::vector<std::string> Events(std::vector<std::string> first,
                                const std::vector<std::string>& then = kTidyUp) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// Built on the first call and kept for the whole run, so the index a test receives names the same
// scenario when the tests are registered, named and run.
const std::vector<Scenario>& Scenarios() {
  const SessionSetup plain;
  static const std::vector<Scenario> scenarios = {
      {"the viewer says bye: a normal end, nothing logged",
       plain,
       Opened("hello 64x48 This PC", {Send{MsgBye, Encode("")}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner}),
       {}},
      {"the viewer's stream ends: a normal end",
       plain,
       Opened("hello 64x48 This PC", {Act{[](Rig& r) { r.CloseViewer(); }}}),
       Events({"banner: Ana" + kBanner}),
       {}},
      {"first message not MsgViewer: closed, nothing sent",
       plain,
       {Send{MsgPing, {}}, RecvEnd{}},
       {"session over"},
       {}},
      {"a first message of 4096 bytes opens the session",
       plain,
       Then(Then({Viewer(std::string(4094, 'x'))}, Opening("hello 64x48 This PC")),
            {Send{MsgBye, {}}, RecvEnd{}}),
       Events({"banner: " + std::string(4094, 'x') + kBanner}),
       {}},
      {"first message over 4096 bytes: closed, nothing sent",
       plain,
       {Send{MsgViewer, Bytes(4097, 'x')}, RecvClosed{}},
       {"session over"},
       {}},
      {"an empty viewer name",
       plain,
       Then(Then({Viewer("")}, Opening("hello 64x48 This PC")), {Send{MsgBye, {}}, RecvEnd{}}),
       Events({"banner: Another device" + kBanner}),
       {}},
      {"the name function names this PC",
       {.name = "Office PC"},
       Opened("hello 64x48 Office PC", {Send{MsgBye, {}}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner}),
       {}},
      {"an empty name is This PC",
       {.name = ""},
       Opened("hello 64x48 This PC", {Send{MsgBye, {}}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner}),
       {}},
      {"the screen cannot be opened",
       {.screen_error = "no display"},
       {Viewer("Ana"), Recv{"bye this PC cannot share its screen: no display"}, RecvEnd{}},
       {"session over"},
       {"remote desktop: open screen: no display"}},
      {"ping, and an unchanged screen sends nothing",
       plain,
       Opened("hello 64x48 This PC",
              {Ticks(3), Send{MsgPing, {}}, Recv{"pong"}, Send{MsgBye, {}}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner}),
       {}},
      {"a change and a pointer move",
       plain,
       Opened("hello 64x48 This PC",
              {Act{[](Rig& r) { r.screen().MoveCursor({.x = -5, .y = 70, .visible = false}); }},
               Recv{"cursor -5,70 hidden"}, Act{[](Rig& r) { r.screen().Change(); }},
               Recv{"frame 0,0,64,48"}, Send{MsgBye, {}}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner}),
       {}},
      {"refresh sends the whole screen again",
       {.size = {200, 100}},
       {Viewer("Ana"), Recv{"hello 200x100 This PC"}, Recv{"frame 0,0,200,100"},
        Recv{"cursor 3,4 shown"}, Send{MsgRefresh, {}}, Recv{"frame 0,0,200,100"}, Send{MsgBye, {}},
        RecvEnd{}},
       Events({"banner: Ana" + kBanner}),
       {}},
      {"input is applied; bad messages and failed injections are ignored",
       plain,
       Opened(
           "hello 64x48 This PC",
           {Send{MsgMouse,
                 Encode(Mouse{.x = 10, .y = 20, .buttons = 1, .wheel = -120, .hwheel = 0})},
            Send{MsgMouse, Bytes(12, 0)}, Send{MsgKey, Encode(Key{.code = "Fail", .down = true})},
            Send{MsgKey, Bytes{4, 0, 'K'}}, Send{MsgKey, Encode(Key{.code = "KeyA", .down = true})},
            Send{MsgKey, Encode(Key{.code = "KeyA", .down = false})}, Send{99, {1, 2, 3}},
            Send{MsgPing, {}}, Recv{"pong"}, Send{MsgBye, {}}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner, "mouse 10,20 buttons 1 wheel -120,0 on 64x48",
               "key KeyA down", "key KeyA up"}),
       {}},
      {"a viewer size switches the display; a new Hello and whole frame follow",
       plain,
       Opened(
           "hello 64x48 This PC",
           {Send{MsgViewSize, Encode(ViewSize{.width = 320, .height = 200})},
            Recv{"hello 320x200 This PC"}, Recv{"frame 0,0,320,200"}, Send{MsgBye, {}}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner, "fit 320x200"}),
       {"remote desktop: a 320×200 viewer; this screen is 320×200"}},
      {"a display that cannot fit is logged and the session goes on",
       plain,
       Then(Then({Viewer("Ana"), Act{[](Rig& r) { r.display().FailFits(); }}},
                 Opening("hello 64x48 This PC")),
            {Send{MsgViewSize, Encode(ViewSize{.width = 100, .height = 50})}, Send{MsgPing, {}},
             Recv{"pong"}, Send{MsgBye, {}}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner, "fit 100x50"}),
       {"remote desktop: screen size for a 100×50 viewer: no such mode"}},
      {"without a display function MsgViewSize is ignored",
       {.display = SessionSetup::kNoDisplayFunction},
       Opened("hello 64x48 This PC",
              {Send{MsgViewSize, Encode(ViewSize{.width = 100, .height = 50})}, Send{MsgPing, {}},
               Recv{"pong"}, Send{MsgBye, {}}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner},
              {"release", "banner hidden", "screen closed", "session over"}),
       {}},
      {"a display function giving none: MsgViewSize is ignored",
       {.display = SessionSetup::kNullDisplay},
       Opened("hello 64x48 This PC", {Send{MsgViewSize, Encode(ViewSize{})}, Send{MsgPing, {}},
                                      Recv{"pong"}, Send{MsgBye, {}}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner},
              {"release", "banner hidden", "screen closed", "session over"}),
       {}},
      {"the screen changes size",
       {.size = {1920, 1080}},
       {Viewer("Ana"), Recv{"hello 1920x1080 This PC"}, Recv{"frame 0,0,1920,1080"},
        Recv{"cursor 3,4 shown"}, Act{[](Rig& r) {
          // The session notices the new size by itself: a new Hello and a whole frame follow, with
          // no second cursor message.
          r.screen().SetSize({1280, 720});
        }},
        Recv{"hello 1280x720 This PC"}, Recv{"frame 0,0,1280,720"}, Send{MsgBye, {}}, RecvEnd{}},
       Events({"banner: Ana" + kBanner}),
       {}},
      {"a failed capture skips the tick and the session goes on",
       plain,
       Opened("hello 64x48 This PC", {Act{[](Rig& r) {
                                        // The failure is set before the change. The other way
                                        // round, a tick in between could capture the change and
                                        // send a frame where the script expects the pong. The
                                        // change is not lost: its frame arrives once captures work
                                        // again.
                                        r.screen().FailCapture("device busy");
                                        r.screen().Change();
                                      }},
                                      Ticks(2), Send{MsgPing, {}}, Recv{"pong"},
                                      Act{[](Rig& r) { r.screen().FailCapture(std::nullopt); }},
                                      Recv{"frame 0,0,64,48"}, Send{MsgBye, {}}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner}),
       {"remote desktop: capture: device busy"}},
      {"the screen size fails at the start",
       plain,
       {Act{[](Rig& r) { r.screen().FailSize("gone"); }}, Viewer("Ana"),
        Recv{"bye cannot read the screen: gone"}, RecvEnd{}},
       Events({"banner: Ana" + kBanner}),
       {"remote desktop: session with Ana ended: gone"}},
      {"the screen size fails in a tick",
       plain,
       Opened("hello 64x48 This PC",
              {Act{[](Rig& r) { r.screen().FailSize("display unplugged"); }},
               Recv{"bye cannot read the screen: display unplugged"}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner}),
       {"remote desktop: session with Ana ended: display unplugged"}},
      {"a message over the limit ends the session",
       plain,
       Opened("hello 64x48 This PC",
              {Act{[](Rig& r) { r.SendRaw(Header(MsgFrame, kMaxMessageSize + 1)); }}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner}),
       {"remote desktop: session with Ana ended: remote: message of 167772161 bytes is too large"}},
      {"a click on the banner stops the session",
       {.name = "Desk 7"},
       Opened("hello 64x48 Desk 7", {Act{[](Rig& r) { r.ClickBanner(); }},
                                     Recv{"bye the session was ended at Desk 7"}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner}),
       {"remote desktop: session with Ana ended: stream closed"}},
      {"input being applied when the session ends is let go before release",
       plain,
       Opened("hello 64x48 This PC",
              {Send{MsgKey, Encode(Key{.code = "Hold", .down = true})},
               Act{[](Rig& r) { ASSERT_TRUE(r.events().WaitFor("holding")); }},
               Act{[](Rig& r) { r.screen().FailSize("gone"); }}, Act{[](Rig& r) {
                 // Time for the frame loop to reach its way out while the key is held.
                 ASSERT_TRUE(r.screen().AwaitTicks(0));
                 std::this_thread::sleep_for(100ms);
                 // Only now can the held key finish. "key Hold down" must still come before
                 // "restore" and "release" in the log, which shows that the session waited for the
                 // input instead of releasing it halfway.
                 r.input().LetGo();
               }},
               Recv{"bye cannot read the screen: gone"}, RecvEnd{}}),
       Events({"banner: Ana" + kBanner, "holding", "key Hold down"}),
       {"remote desktop: session with Ana ended: gone"}},
  };
  return scenarios;
}

// A viewer that goes on sending input but reads nothing holds the frame loop in a write to
// the full stream; the click must end that session all the same, at once.
TEST(ServeSession, AClickEndsASessionWhoseViewerStopsReading) {
  Rig rig({.size = {320, 200}});
  rig.screen().Churn();  // each frame is larger than the socket holds
  rig.Send(MsgViewer, Encode("Ana"));
  rig.Send(MsgMouse, Encode(Mouse{.x = 1, .y = 1, .buttons = 0, .wheel = 0, .hwheel = 0}));
  // Shows that the session still reads input although the viewer reads nothing. It also means the
  // banner is up, since it is shown before the agent starts, so the click below finds its stop
  // action.
  ASSERT_TRUE(rig.events().WaitFor("mouse 1,1 buttons 0 wheel 0,0 on 320x200"));
  ASSERT_TRUE(rig.screen().AwaitTicks(0));  // the first frame is being written
  // Lets the write fill the socket and block. A click before that would test only the ordinary
  // goodbye.
  std::this_thread::sleep_for(200ms);

  const auto clicked = std::chrono::steady_clock::now();
  rig.ClickBanner();
  rig.AwaitSessionEnd();
  // Leaves ample room over the half second the goodbye may take, yet stays far below the 20 s
  // watchdog, so a session ended only by the watchdog fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, 5s);
  // The whole tidying up is expected here too, although the goodbye could not be delivered.
  EXPECT_EQ(rig.events().Events(),
            Events({"banner: Ana" + kBanner, "mouse 1,1 buttons 0 wheel 0,0 on 320x200"}));
  EXPECT_EQ(rig.Logs(),
            std::vector<std::string>{"remote desktop: session with Ana ended: stream closed"});
}

// A viewer whose PC has left the network sends nothing more and its stream never ends; once
// it has been silent for a minute its session ends as any other: the display's own mode comes
// back and the banner goes. The pings of a viewer that only watches keep its session.
TEST(ServeSession, AViewerThatFallsSilentIsLetGo) {
  // Declared before the rig so that it outlives the session, which keeps a pointer to it. Its time
  // moves only through Advance.
  base::FakeClock clock;
  Rig rig({.clock = &clock});
  // An assertion that fails in here leaves only the lambda, so the test checks HasFatalFailure
  // after using it.
  const auto expect = [&rig](std::vector<std::string> messages) {
    for (const std::string& want : messages) {
      auto m = rig.Next();
      ASSERT_TRUE(m) << "waiting for \"" << want << "\": " << m.error().Text();
      ASSERT_EQ(Describe(*m), want);
    }
  };
  rig.Send(MsgViewer, Encode("Ana"));
  expect({"hello 64x48 This PC", "frame 0,0,64,48", "cursor 3,4 shown"});
  rig.Send(MsgViewSize, Encode(ViewSize{.width = 320, .height = 200}));
  expect({"hello 320x200 This PC", "frame 0,0,320,200"});
  if (::testing::Test::HasFatalFailure()) return;

  // Time advanced before the watch has set its timer would not count towards the silence.
  ASSERT_TRUE(clock.AwaitPending(1));  // the silence watch
  for (int i = 0; i < 8; ++i) {        // two minutes of pings every 15 s
    rig.Send(MsgPing, {});
    // Waiting for the pong makes sure the ping has been taken in before the clock moves on to the
    // next look.
    expect({"pong"});
    if (::testing::Test::HasFatalFailure()) return;
    clock.Advance(15s);
  }
  // With a limit of one minute the watch looks every 15 s, so this makes three quiet looks, one
  // short of the four that end the session.
  clock.Advance(45s);
  rig.Send(MsgKey, Encode(Key{.code = "KeyA", .down = true}));  // any message counts
  // The clock must not move before the key has arrived, or the next look could be the fourth quiet
  // one.
  ASSERT_TRUE(rig.events().WaitFor("key KeyA down"));
  // This look finds the key and sets the count back to 0; the next 45 s bring it to 3. A full
  // minute has then passed since the key and the session still runs, because silence is counted in
  // looks: it ends 75 s after the key here.
  clock.Advance(15s);
  clock.Advance(45s);
  auto events = rig.events().Events();
  // The display's mode is restored only on the way out, so its absence shows that the session is
  // still going.
  EXPECT_EQ(std::ranges::count(events, "restore"), 0) << "ended before a minute of silence";

  // The fourth quiet look in a row, which ends the session.
  clock.Advance(15s);
  rig.AwaitSessionEnd();
  EXPECT_EQ(rig.events().Events(),
            Events({"banner: Ana" + kBanner, "fit 320x200", "key KeyA down"}));
  EXPECT_EQ(rig.Logs(),
            (std::vector<std::string>{
                "remote desktop: a 320×200 viewer; this screen is 320×200",
                "remote desktop: session with Ana ended: the viewer has sent nothing for a minute"}));
}

// The parameter is an index into Scenarios(), so each scenario runs and is reported as a test of
// its own.
class ServeSessionTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ServeSessionTest, Scenario) { RunScenario(Scenarios()[GetParam()]); }

// "a click on the banner" → "AClickOnTheBanner".
std::string TestName(const ::testing::TestParamInfo<size_t>& info) {
  std::string name;
  bool upper = true;
  for (char c : std::string_view(Scenarios()[info.param].name)) {
    // Test names may hold only letters, digits and underscores, so other characters are dropped
    // and the next letter is made a capital: "ping, and an" gives "PingAndAn". The cast is needed
    // because isalnum is undefined for negative char values.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

// Range leaves out its end, so the indexes run from 0 to size - 1, and a scenario added to the
// table is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(ServeSession, ServeSessionTest,
                         ::testing::Range(size_t{0}, Scenarios().size()), TestName);

}  // namespace
}  // namespace tarn::remote
