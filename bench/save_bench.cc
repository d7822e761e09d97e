// Times scrivet's save against what a user would write instead and against
// the least work any durable save must do, for walls of growing size; and a
// listing against cat, to /dev/null and into a pipe that cat reads. Prints
// medians, ratios and scrivet's peak memory.
//
// A second save runs with "graffiti" on another file system (OTHER, /dev/shm
// by default, where it is one), as with a caller whose temp files are on a
// tmpfs.
//
// Peak memory is scrivet's, and the bound's beside it (the most that its
// cp, sync, mv or their shell took). With --markdown the tables are
// printed in Markdown, for doc/figures.md.
//
//   save_bench SCRIVET [--sizes MIB,...] [--rounds N] [--list-mib N] [--pipe-mib N]
//              [--dir DIR] [--other DIR] [--markdown]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Sample {
  double seconds;
  long peak_kib;
};

void check(int status, const std::string &name) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "save_bench: %s failed\n", name.c_str());
    std::exit(1);
  }
}

// Runs ARGV in DIR with standard input from INPUT and output to /dev/null,
// or with PIPED, to a pipe that a cat reads to /dev/null; the time is until
// both have ended.
Sample run(const fs::path &dir, const std::vector<std::string> &argv, const char *input,
           bool piped = false) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  if (piped && pipe(pipe_fds) != 0) {
    std::perror("save_bench: pipe");
    std::exit(1);
  }
  auto start = std::chrono::steady_clock::now();
  pid_t reader = -1;
  if (piped) {
    reader = fork();
    if (reader == 0) {
      int out = open("/dev/null", O_WRONLY);
      dup2(pipe_fds[0], 0);
      dup2(out, 1);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      execlp("cat", "cat", static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(input, O_RDONLY);
    int out = piped ? pipe_fds[1] : open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(out, 1);
    if (piped) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
    if (chdir(dir.c_str()) == 0) execvp(args[0], args.data());
    _exit(127);
  }
  if (piped) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
  }
  int status;
  rusage usage;
  wait4(pid, &status, 0, &usage);
  if (piped) {
    int reader_status;
    waitpid(reader, &reader_status, 0);
    check(reader_status, "the cat reading the pipe");
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  check(status, argv[0]);
  return {seconds, usage.ru_maxrss};
}

void write_file(const fs::path &path, size_t size) {
  std::string line = "an old line of the wall, one of many, as walls go on for years\n";
  FILE *f = std::fopen(path.c_str(), "wb");
  for (size_t done = 0; done < size; done += line.size())
    std::fwrite(line.data(), 1, std::min(line.size(), size - done), f);
  std::fclose(f);
}

void write_text(const fs::path &path, const std::string &text) {
  FILE *f = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// One row of a table: as aligned columns of WIDTHS, or in Markdown.
void print_row(bool markdown, const std::vector<int> &widths,
               const std::vector<std::string> &cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (markdown)
      std::printf("| %s ", cells[i].c_str());
    else
      std::printf("%*s", widths[i] + (i ? 1 : 0), cells[i].c_str());
  }
  std::printf(markdown ? "|\n" : "\n");
}

// A table's head; in Markdown with the rule under it, column TEXT
// left-aligned and the numbers right-aligned.
void print_head(bool markdown, const std::vector<int> &widths,
                const std::vector<std::string> &names, size_t text = SIZE_MAX) {
  print_row(markdown, widths, names);
  if (!markdown) return;
  for (size_t i = 0; i < names.size(); ++i) std::printf(i == text ? "|---" : "|---:");
  std::printf("|\n");
}

std::string number(const char *format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<size_t> parse_sizes(const char *text) {
  std::vector<size_t> sizes;
  for (const char *p = text; *p;) {
    char *end;
    sizes.push_back(std::strtoul(p, &end, 10));
    p = *end == ',' ? end + 1 : end;
  }
  return sizes;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: save_bench SCRIVET [--sizes MIB,...] [--rounds N] [--list-mib N] "
                 "[--pipe-mib N] [--dir DIR] [--other DIR] [--markdown]\n");
    return 2;
  }
  const std::string scrivet = fs::absolute(argv[1]);
  std::vector<size_t> sizes{1, 32, 128, 256};
  int rounds = 9;
  size_t list_mib = 64, pipe_mib = 128;
  fs::path parent = fs::current_path(), other_parent = "/dev/shm";
  bool markdown = false;
  for (int i = 2; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--markdown") {
      markdown = true;
      continue;
    }
    if (i + 1 == argc) break;
    const char *value = argv[++i];
    if (opt == "--sizes") sizes = parse_sizes(value);
    if (opt == "--rounds") rounds = std::atoi(value);
    if (opt == "--list-mib") list_mib = std::strtoul(value, nullptr, 10);
    if (opt == "--pipe-mib") pipe_mib = std::strtoul(value, nullptr, 10);
    if (opt == "--dir") parent = value;
    if (opt == "--other") other_parent = value;
  }

  std::string tmpl = (parent / "save-bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("save_bench: mkdtemp");
    return 1;
  }
  const fs::path work = tmpl;
  const fs::path walls = work / "walls", caller = work / "caller";
  fs::create_directories(walls);
  fs::create_directories(caller);
  // A caller on another file system, where there is one.
  fs::path far_caller;
  struct stat here, there;
  std::string far_tmpl = (other_parent / "save-bench.XXXXXX").string();
  if (stat(parent.c_str(), &here) == 0 && stat(other_parent.c_str(), &there) == 0 &&
      here.st_dev != there.st_dev && mkdtemp(far_tmpl.data()))
    far_caller = far_tmpl;
  write_text(work / "save-keys", "s");
  write_text(work / "list-keys", "lq");
  const std::string save_keys = work / "save-keys", list_keys = work / "list-keys";
  const std::string entry = "a short new entry\n";

  const std::vector<int> save_widths{8, 10, 10, 12, 10, 11, 11, 14, 10, 15};
  print_head(markdown, save_widths,
             {"wall MiB", "save ms", "far ms", "pipeline ms", "bound ms", "save/bound", "far/bound",
              "save/pipeline", "peak KiB", "bound peak KiB"});
  long peak_overall = 0;
  for (size_t mib : sizes) {
    const fs::path wall = walls / "wall", other = walls / "other", fresh = walls / "other.new";
    write_file(wall, mib << 20);
    write_file(other, mib << 20);
    const auto wall_size = fs::file_size(wall);
    std::vector<double> save, far, pipeline, bound;
    long peak = 0, bound_peak = 0;
    int saves = 0, pipes = 0;
    int round = -1;  // round -1 warms up
    // A save with "graffiti" in FROM.
    auto time_save = [&](const fs::path &from, std::vector<double> &times) {
      write_text(from / "graffiti", entry);
      Sample s = run(from, {scrivet, wall}, save_keys.c_str());
      ++saves;
      if (round >= 0) times.push_back(s.seconds);
      peak = std::max(peak, s.peak_kib);
    };
    for (; round < rounds; ++round) {
      for (int turn = 0; turn < 4; ++turn) {
        switch ((turn + std::max(round, 0)) % 4) {
          case 0:
            time_save(caller, save);
            break;
          case 3:
            if (!far_caller.empty()) time_save(far_caller, far);
            break;
          case 1: {
            write_text(caller / "graffiti", entry);
            Sample s = run(caller,
                           {"/bin/sh", "-c",
                            "cat \"$1\" >> graffiti && sync graffiti && mv graffiti \"$1\" && "
                            "sync \"$2\"",
                            "sh", wall, walls},
                           "/dev/null");
            ++pipes;
            if (round >= 0) pipeline.push_back(s.seconds);
            break;
          }
          case 2: {
            Sample s = run(caller,
                           {"/bin/sh", "-c",
                            "cp --reflink=never \"$1\" \"$2\" && sync \"$2\" && mv \"$2\" \"$1\" "
                            "&& sync \"$3\"",
                            "sh", other, fresh, walls},
                           "/dev/null");
            if (round >= 0) bound.push_back(s.seconds);
            bound_peak = std::max(bound_peak, s.peak_kib);
            break;
          }
        }
      }
    }
    // Every save must have gone through, or the times mean nothing.
    if (fs::file_size(wall) != wall_size + (saves + pipes) * entry.size()) {
      std::fprintf(stderr, "save_bench: a save of the %zu MiB wall did not go through\n", mib);
      return 1;
    }
    double a = median(save), b = median(pipeline), c = median(bound);
    double f = far.empty() ? 0 : median(far);
    print_row(
        markdown, save_widths,
        {std::to_string(mib), number("%.1f", a * 1e3), far.empty() ? "-" : number("%.1f", f * 1e3),
         number("%.1f", b * 1e3), number("%.1f", c * 1e3), number("%.3f", a / c),
         far.empty() ? "-" : number("%.3f", f / c), number("%.3f", a / b), std::to_string(peak),
         std::to_string(bound_peak)});
    peak_overall = std::max(peak_overall, peak);
    fs::remove(wall);
    fs::remove(other);
  }

  // A listing of an entry of MIB against cat of it, both to /dev/null or
  // both into a pipe that a cat reads.
  const fs::path master = work / "entry";
  const std::vector<int> list_widths{8, 10, 10, 12, 10, 10};
  auto time_listing = [&](const char *output, size_t mib, bool piped) {
    write_file(master, mib << 20);
    std::vector<double> listing, cat;
    long peak = 0;
    for (int round = -1; round < rounds; ++round) {
      fs::create_hard_link(master, caller / "graffiti");  // the run removes the link, not the entry
      Sample s = run(caller, {scrivet, walls / "wall"}, list_keys.c_str(), piped);
      Sample t = run(caller, {"cat", master}, "/dev/null", piped);
      if (round < 0) continue;
      listing.push_back(s.seconds);
      cat.push_back(t.seconds);
      peak = std::max(peak, s.peak_kib);
    }
    print_row(markdown, list_widths,
              {std::to_string(mib), output, number("%.1f", median(listing) * 1e3),
               number("%.1f", median(cat) * 1e3), number("%.3f", median(listing) / median(cat)),
               std::to_string(peak)});
    peak_overall = std::max(peak_overall, peak);
  };
  std::printf("\n");
  print_head(markdown, list_widths,
             {"list MiB", "output", "list ms", "cat ms", "list/cat", "peak KiB"}, 1);
  time_listing("/dev/null", list_mib, false);
  time_listing("pipe", pipe_mib, true);
  std::printf("\npeak resident memory of scrivet: %ld KiB\n", peak_overall);
  fs::remove_all(work);
  if (!far_caller.empty()) fs::remove_all(far_caller);
  return 0;
}
