#pragma once
// Runs an outside program directly (no shell: arguments are never re-parsed) and waits.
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

// Whether `name` is an executable file in a PATH directory.
bool OnPath(const std::string& name);

}  // namespace orvel
