// Everything scrivet says, in the order a run may say it; each line break goes out as CR LF.
// A menu key's letter is echoed on its own, in upper case, and the text that follows supplies
// the rest of the word: "L" and "ist", "S" and "aving ..", "Q" and "uit".
#pragma once

#include <string_view>

// How long a reader's lock may hold a save up in all, in seconds; a macro for the texts below.
#define SCRIVET_READER_BOUND_S 10
#define SCRIVET_TEXT_OF(n) SCRIVET_DIGITS_OF(n)
#define SCRIVET_DIGITS_OF(n) #n

namespace text {

inline constexpr int reader_bound_s = SCRIVET_READER_BOUND_S;

// A run with other than one argument.
inline constexpr std::string_view usage =
    "Syntax: scrivet <graffiti file>\n"
    "  eg. scrivet E:\\BRISKO\\WORDS\\VG\n\n"
    "Presumes current directory is one containing temp. file 'graffiti'\n";
// An entry without even a first character.
inline constexpr std::string_view entry_empty = "Entry cancelled\n";

// The menu: its heading once, then the prompt before each key.
inline constexpr std::string_view menu_heading = "\n\nGraffiti Menu\n-------------\n";
inline constexpr std::string_view prompt = "\n List  Save  Quit? ";
// After Ctrl-C or Esc; the "%c" is a bare carriage return, which puts the hint over the prompt.
inline constexpr std::string_view quit_hint = "%cUse (Q)uit if you wish to cancel this entry\n\n";
// After a key that is neither a letter nor printable.
inline constexpr std::string_view huh = " huh?\n\n";

// List, after the "L": the entry, as "type graffiti" shows it, between these.
inline constexpr std::string_view list_rest = "ist\n";
inline constexpr std::string_view list_header = "     graffiti entered   (^C to cancel)\n";
inline constexpr std::string_view list_footer = " --- end of text.\n";

// Save, after the "S": each step as it is reached.
inline constexpr std::string_view save_rest = "aving ..\n  [inserting";
inline constexpr std::string_view save_purging = ", purging";
inline constexpr std::string_view save_done = ", saved!]\n";
// After a moment's wait for the lock, over the progress line ("%c": CR): holder, wall, the rest.
inline constexpr std::string_view waiting_for_save = "%c  Waiting for another save of ";
inline constexpr std::string_view waiting_for_save_rest = " to end (Q to cancel)\n  [inserting";
inline constexpr std::string_view waiting_for_reader = "%c  Waiting for a reader of ";
inline constexpr std::string_view waiting_for_reader_rest =
    " to let go, " SCRIVET_TEXT_OF(SCRIVET_READER_BOUND_S) " s at most (Q to cancel)\n  [inserting";
// The progress line again, below what the shell wrote while the program was stopped ("%c": CR).
inline constexpr std::string_view save_again = "%c  [inserting";
// A save that a reader's lock held up for too long: after the wall's path.
inline constexpr std::string_view reader_held =
    "a reader held it for " SCRIVET_TEXT_OF(SCRIVET_READER_BOUND_S) " s";
// Given up before the save wrote anything: by the user's key or a stop.
inline constexpr std::string_view save_cancelled = ", cancelled!]\n  Entry cancelled\n";
// A step that failed: then why, and a line break.
inline constexpr std::string_view save_failed = ", failed!]\n  Entry not saved: ";
// After save_done, when another program's wall from just before could not be put back: where, why.
inline constexpr std::string_view save_not_put_back = "  Not put back: ";
// After save_done, when the flush of the wall's directory failed: then why, and a line break.
inline constexpr std::string_view save_not_durable = "  Entry may not survive a power cut: ";

// Quit, after the "Q".
inline constexpr std::string_view quit_rest = "uit\n  Entry cancelled\n";

// Last, when "graffiti" could not be removed: then why, and a line break.
inline constexpr std::string_view temp_kept = "  Temp file kept: ";

}  // namespace text
