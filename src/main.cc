// scrivet WALL: puts the entry that the caller left in "graffiti" on top of
// the wall, if the user says so, and always removes "graffiti".
#include "platform/platform.h"
#include "scrivet.h"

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
  if (argc != 2) {
    write_text("Syntax: scrivet <graffiti file>\n");
    write_text("  eg. scrivet E:\\BRISKO\\WORDS\\VG\n\n");
    write_text("Presumes current directory is one containing temp. file 'graffiti'\n");
    finish_run();
  }
  if (probe_entry()) {
    write_text("Entry cancelled\n");
    finish_run();
  }
  int choice = review_menu();
  if (choice == choice_save) save_entry(argv[1]);
  if (choice == choice_quit) write_text("uit\n  Entry cancelled\n");
  finish_run();
}
