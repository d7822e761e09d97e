// scrivet WALL: puts the entry that the caller left in "graffiti" on top of
// the wall, if the user says so, and always removes "graffiti".
#include "entry.h"
#include "platform/console.h"
#include "platform/output.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "scrivet.h"
#include "texts.h"

namespace {

[[noreturn]] void finish_run() {
  (void)delete_file(temp_file_name);
  end_console(0);
}

}  // namespace

int main(int argc, char **argv) {
  start_console();
  remove_on_crash(temp_file_name);
  if (argc != 2) {
    write_text(text::usage);
    finish_run();
  }
  // An entry that cannot be read counts as none.
  Status unreadable;
  if (probe_entry(unreadable) == end_of_file) {
    write_text(text::entry_empty);
    finish_run();
  }
  if (review_menu() == choice_save)
    save_entry(argv[1]);
  else
    write_text(text::quit_rest);
  finish_run();
}
