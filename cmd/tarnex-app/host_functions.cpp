/*
 * Turns messages from the page into calls on the Host, and generates the page script that sends
 * those messages. One table, kFunctions, drives both directions: CallHostFunction looks up the
 * name, checks the argument count and runs the entry, while HostFunctionScript defines a global
 * for each name in the table. An entry reads its arguments, calls the Host and answers through the
 * reply, at once or, for the dialogs, from the Host's callback.
 */
#include "cmd/tarnex-app/host_functions.h"

#include <array>
#include <tuple>
#include <utility>

#include "internal/base/json.h"

namespace tarn::app {
namespace {

namespace json = boost::json;

base::Result<json::value> Nothing() { return json::value(nullptr); }

base::Result<json::value> Done(base::Result<void> r) {
  if (!r) return base::Fail(r.error());
  return Nothing();
}

// One function: its name, how many arguments it takes and how it runs once they are read.
struct Function {
  // The entries are lambdas without captures, which convert to plain function pointers, so the
  // table can be constexpr. An entry gets everything it needs through its parameters and may index
  // args up to arity - 1, because CallHostFunction has compared the count beforehand.
  std::string_view name;
  size_t arity;
  void (*run)(Host&, const json::array& args, HostReply reply);
};

// The argument at `i` read as T; the reply gets the conversion's error when it is not one.
template <class T>
std::optional<T> Arg(const json::array& args, size_t i, const HostReply& reply) {
  // An empty result means the reply has already been used, so the caller must return without
  // answering again.
  T out{};
  if (auto r = base::json::FromValue(args[i], out); !r) {
    reply(base::Fail(r.error()));
    return std::nullopt;
  }
  return out;
}

constexpr std::array<Function, 9> kFunctions{{
    {"openExternal", 1,
     [](Host& h, const json::array& a, HostReply reply) {
       auto url = Arg<std::string>(a, 0, reply);
       if (!url) return;
       h.OpenExternal(*url);
       reply(Nothing());
     }},
    {"openWindowsSecurity", 0,
     [](Host& h, const json::array&, HostReply reply) { reply(Done(h.OpenWindowsSecurity())); }},
    {"openRDP", 1,
     [](Host& h, const json::array& a, HostReply reply) {
       auto address = Arg<std::string>(a, 0, reply);
       if (!address) return;
       h.OpenRdp(*address);
       reply(Nothing());
     }},
    {"pickFolder", 1,
     [](Host& h, const json::array& a, HostReply reply) {
       auto title = Arg<std::string>(a, 0, reply);
       if (!title) return;
       // The dialog may finish after this entry has returned, so the callback holds its own copy
       // of the reply.
       h.PickFolder(*title, [reply](base::Result<std::string> path) {
         if (!path) return reply(base::Fail(path.error()));
         reply(json::value(json::string(*path)));
       });
     }},
    {"homeFolders", 0,
     [](Host& h, const json::array&, HostReply reply) {
       auto folders = h.HomeFolders();
       // No folders and an empty list look the same to the page: both arrive as null.
       if (!folders || folders->empty()) return reply(Nothing());
       reply(base::json::ToValue(*folders));
     }},
    {"setFullScreen", 1,
     [](Host& h, const json::array& a, HostReply reply) {
       auto on = Arg<bool>(a, 0, reply);
       if (!on) return;
       h.SetFullScreen(*on);
       reply(Nothing());
     }},
    {"quitApp", 0,
     [](Host& h, const json::array&, HostReply reply) {
       reply(Nothing());  // answered first: the page goes with the window
       h.QuitApp();
     }},
    {"copySecret", 1,
     [](Host& h, const json::array& a, HostReply reply) {
       auto text = Arg<std::string>(a, 0, reply);
       // A copy that did not succeed is answered with the value false, not with an error, so the
       // page's promise still resolves.
       if (text) reply(json::value(h.CopySecret(*text)));
     }},
    {"saveTextFile", 2,
     [](Host& h, const json::array& a, HostReply reply) {
       auto name = Arg<std::string>(a, 0, reply);
       if (!name) return;
       // The second argument is read only once the first has converted; with two bad arguments the
       // page still gets a single error.
       auto text = Arg<std::string>(a, 1, reply);
       if (!text) return;
       h.SaveTextFile(*name, *text, [reply](bool saved) { reply(json::value(saved)); });
     }},
}};

// Built from kFunctions at compile time, so a new table entry reaches the page script without a
// second list to maintain. It has static storage, which keeps the span from HostFunctionNames
// valid for the whole run.
constexpr auto kNames = [] {
  std::array<std::string_view, kFunctions.size()> names{};
  for (size_t i = 0; i < kFunctions.size(); ++i) names[i] = kFunctions[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> HostFunctionNames() { return kNames; }

void CallHostFunction(Host& host, const json::value& message, HostReply reply) {
  const json::object* call = message.if_object();
  // if_contains gives null for an absent key, so a message that is no object, lacks a key or has
  // one of the wrong type ends in the same error below.
  const json::value* fn = call ? call->if_contains("fn") : nullptr;
  const json::value* args = call ? call->if_contains("args") : nullptr;
  if (!fn || !fn->is_string() || !args || !args->is_array()) {
    return reply(base::Fail(base::Error("host call: not a function call")));
  }
  for (const Function& f : kFunctions) {
    if (f.name != fn->get_string()) continue;
    if (args->get_array().size() != f.arity) {
      return reply(base::Fail(base::Error("function arguments mismatch")));
    }
    // Moving the reply is fine inside the loop because the function returns here; the reply after
    // the loop is reached only when no name matched.
    return f.run(host, args->get_array(), std::move(reply));
  }
  reply(base::Fail(base::Errorf("host call: no function {}", std::string_view(fn->get_string()))));
}

std::string HostFunctionScript(std::string_view handler) {
  // Each function hands its arguments over as JSON values; the window answers with the result,
  // or the promise is rejected with an Error whose message is the error's text.
  std::string names;
  // Builds a quoted list such as 'openExternal', 'openWindowsSecurity'. In the script, the JSON
  // round trip turns an undefined argument into null, so it still counts towards the arity. The
  // properties are neither writable nor configurable, so page code cannot replace them, and
  // running the script twice in one window would throw.
  for (std::string_view n : kNames) names += (names.empty() ? "'" : ", '") + std::string(n) + "'";
  return "(() => {\n"
         "  const post = window.webkit.messageHandlers['" + std::string(handler) + "'];\n"
         "  for (const fn of [" + names + "]) {\n"
         "    const call = async (...args) => {\n"
         "      try {\n"
         "        return await post.postMessage({ fn, args: JSON.parse(JSON.stringify(args)) });\n"
         "      } catch (e) {\n"
         "        throw new Error(e && e.message !== undefined ? e.message : String(e));\n"
         "      }\n"
         "    };\n"
         "    Object.defineProperty(window, fn, { value: call, enumerable: true });\n"
         "  }\n"
         "})();\n";
}

}  // namespace tarn::app
