// The built-in command interpreter.
#pragma once

#include <string_view>

#include "platform/status.h"

// Runs LINE through the built-in command interpreter, which knows one
// command: "type NAME" lists a file on standard output.
Status run_command(std::string_view line);
