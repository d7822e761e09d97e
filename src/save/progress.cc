#include "save/progress.h"

#include "platform/ascii.h"
#include "platform/job_control.h"
#include "platform/output.h"
#include "platform/quoting.h"
#include "platform/terminal.h"
#include "texts.h"

namespace {

// How many times the program had gone on after a job-control stop when the
// progress line was last written.
int written_at_continue = 0;

}  // namespace

void begin_progress() {
  written_at_continue = times_continued();
  write_text(text::save_rest);
}

bool progress_buried() {
  if (times_continued() == written_at_continue) return false;
  written_at_continue = times_continued();
  return true;
}

void tell_waiting_for(Holder holder, const std::string &wall) {
  const bool reader = holder == Holder::reader;
  write_text(reader ? text::waiting_for_reader : text::waiting_for_save, carriage_return);
  write_text(shown_name(wall));
  write_text(reader ? text::waiting_for_reader_rest : text::waiting_for_save_rest);
  flush_output();
}

void redraw_progress(Holder told, const std::string &wall) {
  if (told != Holder::none) return tell_waiting_for(told, wall);
  write_text(text::save_again, carriage_return);
  flush_output();
}

void end_progress(const std::string &rest) {
  // Each try lets its lock go as it ends: a stop may take effect now.
  let_stops_through();
  for (bool again = progress_buried();; again = progress_buried()) {
    if (again && terminal_is_raw()) write_text(text::save_again, carriage_return);
    write_text(rest);
    flush_output();
    let_stops_through();
    if (!terminal_is_raw() || times_continued() == written_at_continue) return;
  }
}
