// The remote-agent command: the console agent process that the service starts in the
// session on the screen. It serves one remote-desktop session over standard input and output
// and logs to the file that --log names.
#pragma once

namespace tarn::cmd {

// Runs the command with the words after "remote-agent"; returns the exit status.
int RemoteAgentCommand(int argc, char** argv);

}  // namespace tarn::cmd
