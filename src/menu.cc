#include "platform/ascii.h"
#include "platform/command.h"
#include "platform/keys.h"
#include "platform/output.h"
#include "scrivet.h"
#include "texts.h"

namespace {

bool is_printable(int key) {
  return (key >= 32 && key <= 96) || (key >= 123 && key <= 126);
}

}  // namespace

void list_entry() {
  // A reader that reads lines would drop a whole last line of the entry.
  hold_back_trailing_line_break();
  write_text(text::list_rest);
  write_text(text::list_header);
  // A listing that fails or is cut short still ends in the footer.
  (void)run_command(std::string("type ") + temp_file_name);
  // What the entry left on (hidden text, colours, line drawing) must not
  // reach the footer, the menu, or the shell after the program.
  reset_display();
  write_text(text::list_footer);
}

int review_menu() {
  write_text(text::menu_heading);
  for (;;) {
    write_text(text::prompt);
    int key = read_key();
    if (key == resumed) continue;               // back from a job-control stop: the prompt again
    if (key == input_ended) key = choice_quit;  // no one is left to choose, or a stop came
    if (key == ctrl_c || key == escape) {
      write_text(text::quit_hint, carriage_return);
    } else if (key >= 'a' && key <= 'z') {
      key -= 'a' - 'A';
    } else if (!is_printable(key)) {
      write_text(text::huh);
      key = '?';
    }
    if (key >= 'A' && key <= 'Z') write_text("%c", static_cast<unsigned char>(key));
    if (key == 'L') list_entry();
    if (key == choice_save || key == choice_quit) return key;
  }
}
