#include "save/progress.h"

#include "platform/ascii.h"
#include "platform/output.h"
#include "platform/quoting.h"
#include "texts.h"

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
