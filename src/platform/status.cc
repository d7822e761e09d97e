#include "platform/status.h"

#include <errno.h>
#include <string.h>

#include <utility>

#include "platform/names.h"

Status failure(std::string_view what, std::string_view path, int err) {
  Status failed = failure(what, path, std::string_view(::strerror(err)));
  failed.error = err;
  if (err == ESTALE) failed.retry = Retry::start_over;
  return failed;
}

Status failure(std::string_view what, std::string_view path, std::string_view why) {
  std::string reason(what);
  reason += ' ';
  reason += shown_name(path);
  reason += ": ";
  reason += why;
  return {false, std::move(reason), 0, Retry::give_up};
}

Status failure(std::string reason) {
  return {false, std::move(reason), 0, Retry::give_up};
}

Status start_over(Status step) {
  step.ok = false;
  step.retry = Retry::start_over;
  return step;
}
