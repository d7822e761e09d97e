#include <errno.h>

#include <string>

#include "platform/output.h"
#include "platform/quoting.h"
#include "save/give_up.h"
#include "save/progress.h"
#include "save/tries.h"
#include "scrivet.h"
#include "texts.h"

namespace {

// The longest wall path a save takes.
constexpr size_t longest_wall_path = 108;

// What the progress line ends in, and the lines after it, for a save that
// ended in STEP, having got to OUTCOME.
std::string outcome_lines(const Step &step, const TryOutcome &outcome) {
  std::string rest(outcome.whole ? text::save_purging : "");
  if (is_cancelled(step)) return rest + std::string(text::save_cancelled);
  if (!step) return rest + std::string(text::save_failed) + step.reason + "\n";
  rest += text::save_done;
  if (!outcome.put_back)
    rest += std::string(text::save_not_put_back) + outcome.put_back.reason + "\n";
  if (!outcome.durable) rest += std::string(text::save_not_durable) + outcome.durable.reason + "\n";
  return rest;
}

}  // namespace

// The new wall, the entry and then the old wall's bytes, is built beside the
// wall and takes its name in one step; a save that fails leaves the wall
// exactly as it was.
void save_entry(const std::string &wall) {
  begin_progress();
  // Nothing goes out while the wall is locked: a caller whose
  // output stalls holds up nobody but itself.
  flush_output();
  TryOutcome outcome;
  Step step;
  if (wall.empty()) {
    // No file has that name, and no try would find one.
    step = failure("cannot read", wall, ENOENT);
  } else if (wall.size() > longest_wall_path) {
    step =
        failure("wall path too long: " + shown_name(wall) + " has " + std::to_string(wall.size()) +
                " characters, at most " + std::to_string(longest_wall_path));
  } else {
    step = save_with_tries(temp_file_name, wall, outcome);
  }
  end_progress(outcome_lines(step, outcome));
}
