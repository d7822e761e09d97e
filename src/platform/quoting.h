// How a file name appears in a message.
#pragma once

#include <string>
#include <string_view>

// NAME as a message shows it: as it is where the terminal shows it so, else quoted as $'...'.
std::string shown_name(std::string_view name);
