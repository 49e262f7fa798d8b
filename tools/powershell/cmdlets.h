// What the Defender driver's scripts do, carried out against the stand-in's state: each script
// is recognised by the cmdlets it names and answered with the members its body puts in $r.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/base/error.h"
#include "tools/powershell/state.h"

namespace tarn::powershell {

enum class Script { kStatus, kScan, kUpdate, kEnableRealTime, kRemoveThreats };

// The driver's script that the text is, by the cmdlets it names; none for any other text.
std::optional<Script> Recognise(std::string_view script);
std::string_view ScriptName(Script script);

// Runs the script's cmdlets. The answer is the object the script writes; an error stands
// for an exception that escaped the script's own guards, whose message the wrapper reports.
base::Result<boost::json::object> RunScript(Script script, std::string_view text,
                                            const std::string& state_path, const State& state);

// The round-trip ('o') form in UTC ("2024-05-01T10:00:00.0000000Z") of a state time, or
// empty when it is not set or lies in 1601 or before, as the scripts' IsoT gives it.
std::string IsoT(std::string_view time);

}  // namespace tarn::powershell
