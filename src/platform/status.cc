/*
 * Builds failed Status values, with the errno form getting its wording from the form that takes
 * the cause as text.
 */
#include "platform/status.h"

#include <string.h>

#include <utility>

#include "platform/quoting.h"

Status failure(std::string_view what, std::string_view path, int err) {
  Status failed = failure(what, path, std::string_view(::strerror(err)));
  // The text form leaves error at 0; callers compare it with values such as EINTR.
  failed.error = err;
  return failed;
}

Status failure(std::string_view what, std::string_view path, std::string_view why) {
  std::string reason(what);
  reason += ' ';
  reason += shown_name(path);
  reason += ": ";
  reason += why;
  return {false, std::move(reason), 0};
}

Status failure(std::string reason) {
  return {false, std::move(reason), 0};
}
