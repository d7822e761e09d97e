// How a file name appears in a message.
#pragma once

#include <string>
#include <string_view>

// NAME as a message shows it. A name whose every character the terminal
// shows as itself stays as it is; any other is quoted as $'...', with each
// control character, each byte that is not a character of the locale (its
// LC_CTYPE), and each quote and backslash escaped as a shell's $'...' reads
// them, so that nothing of a name can end a line, move the cursor or drive
// the terminal, and a quoted name reads back as the bytes it stands for.
// The empty name is $'', and a name that itself begins with $' is quoted,
// so that a name shown as it is never looks quoted.
std::string shown_name(std::string_view name);
