// scrivet WALL: puts the entry that the caller left in "graffiti" on top of
// the wall, if the user says so, and always removes "graffiti".
#include "platform/console.h"
#include "platform/files.h"
#include "platform/output.h"
#include "platform/signals.h"
#include "scrivet.h"
#include "texts.h"

namespace {

// Empty when there is not even a first character to read.
bool probe_entry() {
  return read_first_char(temp_file_name) == end_of_file;
}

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
  if (probe_entry()) {
    write_text(text::entry_empty);
    finish_run();
  }
  if (review_menu() == choice_save)
    save_entry(argv[1]);
  else
    write_text(text::quit_rest);
  finish_run();
}
