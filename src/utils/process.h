#pragma once
// Runs an outside program directly (no shell: arguments are never re-parsed) and waits.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace orvel {

struct ProgramRun {
  int exitStatus = 0;
  std::string output;  // standard output
};

// `argv[0]` is looked up on PATH. Fails when the program cannot be started; a program that
// ran gives its exit status, and a non-zero one fails with "exit status N".
Result<ProgramRun> RunProgram(const std::vector<std::string>& argv);

struct RunOptions {
  // Standard error goes into the same pipe as standard output, so the two stay in the order
  // the program wrote them.
  bool mergeStderr = false;
  // When set, the program runs in a process group of its own, and the whole group is killed
  // once the limit has passed.
  std::optional<std::chrono::milliseconds> timeLimit;
};

// What a program said, kept whatever became of it, for callers that report a failed
// program's own words.
struct ProgramOutcome {
  std::string output;
  // "exec: ...", "fork/exec ...", "exit status N", "signal: ..." or, past the time limit,
  // "signal: killed (time limit of N s exceeded)".
  Status status;
};
ProgramOutcome RunProgram(const std::vector<std::string>& argv, const RunOptions& options);

// Whether `name` is an executable file in a PATH directory.
bool OnPath(const std::string& name);

}  // namespace orvel
