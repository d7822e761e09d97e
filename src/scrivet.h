// The names the run flow, the menu and the save share.
#pragma once

#include <string>

// Where the caller leaves the new entry, in the current directory.
inline constexpr char temp_file_name[] = "graffiti";

// The keys with which the menu ends.
inline constexpr int choice_save = 'S';
inline constexpr int choice_quit = 'Q';

// Shows the menu until the user chooses; returns choice_save or choice_quit.
int review_menu();
// Shows the entry between a header and a footer.
void list_entry();
// Puts the entry on top of the wall at WALL, or says why it could not.
void save_entry(const std::string &wall);
