#include "platform/platform.h"
#include "scrivet.h"

namespace {

constexpr int ctrl_c = 3;
constexpr int escape = 27;
constexpr unsigned char carriage_return = 13;

bool is_printable(int key) {
  return (key >= 32 && key <= 96) || (key >= 123 && key <= 126);
}

}  // namespace

void list_entry() {
  write_text("ist\n");
  write_text("     graffiti entered   (^C to cancel)\n");
  // A listing that fails or is cut short still ends in the footer.
  (void)run_command(std::string("type ") + temp_file_name);
  write_text(" --- end of text.\n");
}

int review_menu() {
  write_text("\n\nGraffiti Menu\n");
  write_text("-------------\n");
  for (;;) {
    write_text("\n List  Save  Quit? ");
    int key = read_key();
    if (key == ctrl_c || key == escape) {
      // The bare carriage return puts the hint over the prompt.
      write_text("%cUse (Q)uit if you wish to cancel this entry\n\n", carriage_return);
    } else if (key >= 'a' && key <= 'z') {
      key -= 'a' - 'A';
    } else if (!is_printable(key)) {
      write_text(" huh?\n\n");
      key = '?';
    }
    if (key >= 'A' && key <= 'Z') write_text("%c", static_cast<unsigned char>(key));
    if (key == 'L') list_entry();
    if (key == choice_save || key == choice_quit) return key;
  }
}
