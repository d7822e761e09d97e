// The built-in command interpreter.
#pragma once

#include <string_view>

#include "platform/status.h"

// Runs LINE through the built-in interpreter, whose one command "type NAME" lists a file.
Status run_command(std::string_view line);
