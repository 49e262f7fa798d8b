/*
 * Keeps a tree of shared states in which an end travels from parent to child. A child registers a
 * callback with its parent, and a cancel function, a timer or that callback all lead to End, which
 * records the first reason, wakes waiters, detaches the child from its parent and then runs the
 * child's own callbacks. Children hold their parent strongly, while callbacks, timers and cancel
 * functions hold the child weakly, so no cycle keeps a state alive. No state's mutex is held while
 * callbacks run.
 */
#include "internal/base/context.h"

#include <map>
#include <thread>

#include "internal/base/wake_fd.h"

namespace tarn::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool never_ends = false;
  bool done = false;
  std::optional<Error> err;
  std::optional<Time> deadline;  // shown; the wall clock may move under it
  // The same deadline on the monotonic clock of the clock that set it, which is what says
  // whether a parent ends before a child would.
  MonoTime mono_deadline{};
  Clock* deadline_clock = nullptr;
  // Ids start at 1 because 0 means that nothing is registered.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // While the callbacks of the end run, the thread that runs them.
  std::optional<std::thread::id> ending_thread;
  // Stays -1 until DoneFd is first called, so contexts that are never polled use no descriptor.
  int event_fd = -1;
  std::shared_ptr<State> parent;
  uint64_t parent_callback = 0;
  std::unique_ptr<Timer> timer;

  ~State() { CloseWakeFd(event_fd); }
};

struct ContextFactory {
  static Context Make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
  static const std::shared_ptr<Context::State>& StateOf(const Context& c) { return c.state_; }
};

namespace {

using State = Context::State;

// Only the first call gets past the done check, so later reasons are dropped and callbacks run
// once.
void End(const std::shared_ptr<State>& s, const Error& why) {
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<State> parent;
  uint64_t parent_callback = 0;
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = why;
    // Everything needed later moves into locals, because the steps below must run unlocked: a
    // callback may query this context, and the parent's ending thread may need this mutex while
    // RemoveOnDone waits for it.
    callbacks.swap(s->callbacks);
    s->ending_thread = std::this_thread::get_id();
    parent = std::move(s->parent);
    parent_callback = s->parent_callback;
    timer = std::move(s->timer);
    if (s->event_fd >= 0) SignalWakeFd(s->event_fd);
    s->cv.notify_all();
  }
  if (timer) timer->Stop();
  if (parent && parent_callback != 0) {
    // When the parent's own end led here, its ending thread is this one, so the call returns
    // without waiting.
    ContextFactory::Make(parent).RemoveOnDone(parent_callback);
  }
  for (auto& [id, fn] : callbacks) fn();
  std::lock_guard lock(s->mu);
  // Cleared only after the last callback, which releases the threads waiting in RemoveOnDone.
  s->ending_thread.reset();
  s->cv.notify_all();
}

std::shared_ptr<State> NewChild(const Context& parent) {
  auto child = std::make_shared<State>();
  const auto& ps = ContextFactory::StateOf(parent);
  {
    std::lock_guard lock(ps->mu);
    child->deadline = ps->deadline;
    child->mono_deadline = ps->mono_deadline;
    child->deadline_clock = ps->deadline_clock;
  }
  // A parent that never ends needs no link, and the child's parent callback stays 0.
  if (ps->never_ends) return child;
  child->parent = ps;
  std::weak_ptr<State> weak = child;
  State* raw_parent = ps.get();
  // If the parent has already ended, this runs the callback at once and returns 0, so the child is
  // born ended with the parent's error.
  const uint64_t id = parent.OnDone([weak, raw_parent] {
    auto c = weak.lock();
    if (!c) return;
    std::optional<Error> err;
    {
      std::lock_guard lock(raw_parent->mu);
      err = raw_parent->err;
    }
    End(c, err.value_or(Error(ErrCanceled)));
  });
  bool ended;
  {
    std::lock_guard lock(child->mu);
    // Another thread may end the parent just after the registration. End then ran on the child
    // while its callback id was still 0 and could not remove it, so that is done here.
    ended = child->done;
    if (!ended) child->parent_callback = id;
  }
  if (ended && id != 0) parent.RemoveOnDone(id);
  return child;
}

CancelFn CancelFor(const std::shared_ptr<State>& s) {
  std::weak_ptr<State> weak = s;
  return [weak] {
    if (auto c = weak.lock()) End(c, Error(ErrCanceled));
  };
}

}  // namespace

Context Context::Background() {
  static const auto* background = [] {
    // Allocated once and never deleted, so it stays usable while static objects are destroyed at
    // exit.
    auto s = std::make_shared<State>();
    s->never_ends = true;
    return new std::shared_ptr<State>(s);
  }();
  return Context(*background);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Time> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (state_->never_ends) return 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs outside the lock, since the function may call back into this context.
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (id == 0) return;
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id) > 0) return;
  // The callback may be running right now in the ending thread: wait for it, so that the
  // caller may free what it uses. The ending thread itself must not wait on itself.
  state_->cv.wait(lock, [&] {
    return !state_->ending_thread || *state_->ending_thread == std::this_thread::get_id();
  });
}

int Context::DoneFd() const {
  std::lock_guard lock(state_->mu);
  if (state_->event_fd < 0) {
    state_->event_fd = NewWakeFd();
    // An end that came before the descriptor existed had nothing to signal, so it is made readable
    // now.
    if (state_->done && state_->event_fd >= 0) SignalWakeFd(state_->event_fd);
  }
  return state_->event_fd;
}

bool Context::WaitFor(Duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

std::pair<Context, CancelFn> WithCancel(const Context& parent) {
  auto child = NewChild(parent);
  return {ContextFactory::Make(child), CancelFor(child)};
}

namespace {

// `left` is measured once, on the monotonic clock, so that a wall clock set while contexts
// are made never lets a child outlive its own limit under a parent made earlier.
std::pair<Context, CancelFn> WithTimeLeft(const Context& parent, Time deadline, Duration left,
                                          Clock& clock) {
  auto child = NewChild(parent);
  const MonoTime mono_deadline = clock.Mono() + left;
  {
    std::lock_guard lock(child->mu);
    // Deadlines compare only when both are on the same clock. A 60 s child of a parent with 5 s
    // left keeps the inherited deadline and needs no timer, as the parent's callback ends it. On
    // another clock the child gets its own timer and still ends with the parent.
    if (child->deadline_clock == &clock && child->mono_deadline <= mono_deadline) {
      // The parent ends first anyway.
      return {ContextFactory::Make(child), CancelFor(child)};
    }
    child->deadline = deadline;
    child->mono_deadline = mono_deadline;
    child->deadline_clock = &clock;
  }
  // A limit already used up, such as -1 s, ends the child before it is returned.
  if (left <= Duration::zero()) {
    End(child, Error(ErrDeadlineExceeded));
  } else {
    // The state owns the timer, so a strong pointer in the timer's function would keep both alive
    // until it fires.
    std::weak_ptr<State> weak = child;
    auto timer = clock.AfterFunc(left, [weak] {
      if (auto c = weak.lock()) End(c, Error(ErrDeadlineExceeded));
    });
    std::lock_guard lock(child->mu);
    // The timer may have fired, or the parent ended, before the timer could be stored. End has
    // then already run and will not stop it.
    if (child->done) {
      timer->Stop();
    } else {
      child->timer = std::move(timer);
    }
  }
  return {ContextFactory::Make(child), CancelFor(child)};
}

}  // namespace

std::pair<Context, CancelFn> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  return WithTimeLeft(parent, deadline, deadline - clock.Now(), clock);
}

std::pair<Context, CancelFn> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithTimeLeft(parent, clock.Now() + timeout, timeout, clock);
}

}  // namespace tarn::base
