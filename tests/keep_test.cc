// What a save keeps of the wall: who may use it (owner, group, mode, ACL,
// extended attributes), on file systems that have all of that and on one
// that has none of it; and which symbolic links a save follows.
#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "harness.h"

using namespace std::string_literals;

namespace {

// Made-up ids: the wall's owner and group, a second group that an ACL lets
// write, and a member of that group who saves.
constexpr uid_t owner = 4321, member = 5555, other_user = 6666;
constexpr gid_t board = 8765, editors = 7777;

std::string saved() {
  return s(menu_heading) + s(prompt) + s(saved_tail);
}

void set_acl(const fs::path &path, acl_type_t type, const char *text) {
  acl_t acl = ::acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  EXPECT_EQ(::acl_set_file(path.c_str(), type, acl), 0) << path << ": " << strerror(errno);
  ::acl_free(acl);
}

void set_attribute(const fs::path &path, const char *name, std::string_view value) {
  EXPECT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << strerror(errno);
}

// Who may use PATH, in one text: "uid:gid mode", the access ACL, then every
// extended attribute but the ACL's, one a line.
std::string who_may_use(const fs::path &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "gone";
  char head[64];
  ::snprintf(head, sizeof head, "%u:%u %o\n", st.st_uid, st.st_gid, st.st_mode & 07777);
  std::string text = head;
  if (acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS)) {
    char *acl_text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    text += acl_text ? acl_text : "?";
    ::acl_free(acl_text);
    ::acl_free(acl);
  }
  text += "\n";
  std::string names(65536, '\0');
  ssize_t n = ::listxattr(path.c_str(), names.data(), names.size());
  names.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::vector<std::string> lines;
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    if (name.starts_with("system.posix_acl_")) continue;
    std::string value(65536, '\0');
    ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(got > 0 ? static_cast<size_t>(got) : 0);
    lines.push_back(name + "=" + value + "\n");
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string &line : lines) text += line;
  return text;
}

// Whether the temp directory's file system has ACLs and user attributes.
bool has_acls_and_attributes() {
  Scratch probe;
  write_file(probe / "f", "");
  acl_t acl = ::acl_from_text("u::rw,g::r,g:7777:rw,m::rw,o::r");
  const bool acls = ::acl_set_file((probe / "f").c_str(), ACL_TYPE_ACCESS, acl) == 0;
  ::acl_free(acl);
  return acls && ::setxattr((probe / "f").c_str(), "user.probe", "1", 1, 0) == 0;
}

// A run of scrivet as MEMBER, with EDITORS as its only group.
const Options as_member = {.wrapper = {"setpriv", "--reuid=" + std::to_string(member),
                                       "--regid=" + std::to_string(editors), "--clear-groups"}};
// A run as root of a user namespace that maps no other user or group: an ACL
// entry for anyone else cannot be set there.
const Options in_user_namespace = {.wrapper = {"unshare", "--user", "--map-root-user"}};
const Options as_root = {};

// A wall of OWNER:BOARD, mode 664, that an ACL lets EDITORS write too, with
// attributes of its own.
void make_shared_wall(const fs::path &wall) {
  write_file(wall, "old\n");
  ASSERT_EQ(::chown(wall.c_str(), owner, board), 0);
  ASSERT_EQ(::chmod(wall.c_str(), 0664), 0);
  set_acl(wall, ACL_TYPE_ACCESS, "u::rw,g::rw,g:7777:rw,m::rw,o::r");
  set_attribute(wall, "user.origin", "board");
  set_attribute(wall, "user.empty", "");
  set_attribute(wall, "trusted.keep", "1");
}

const std::string shared_acl = "user::rw-,group::rw-,group:7777:rw-,mask::rw-,other::r--\n";

TEST(Keep, WhoMayUseTheWall) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to give files other owners";
  if (!has_acls_and_attributes())
    GTEST_SKIP() << "skipped: the temp directory's file system has no ACLs or user attributes";
  if (sh("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "skipped: no setpriv here";
  if (sh("unshare --user --map-root-user true 2>/dev/null") != 0)
    GTEST_SKIP() << "skipped: cannot make a user namespace here";
  struct Save {
    const Options &how;
    uid_t graffiti_owner;
    std::string dialogue;  // "$W" stands for the wall's directory
  };
  struct Case {
    const char *name;
    std::function<void(const fs::path &walls)> setup;  // makes walls/wall, or not
    std::vector<Save> saves;
    std::string after;  // who_may_use(walls/wall) at the end
    std::string bytes;  // the wall's bytes at the end
  };
  const Case cases[] = {
      {"root saves a wall with an ACL and extended attributes",
       [](const fs::path &w) { make_shared_wall(w / "wall"); },
       {{as_root, owner, saved()}},
       "4321:8765 664\n" + shared_acl + "trusted.keep=1\nuser.empty=\nuser.origin=board\n",
       "entry 0\nold\n"},
      // The shared board as it should be set up: the directory hands its
      // group down and lets the editors write in it.
      {"after root's save an editor saves, in a set-group-ID directory of the wall's group",
       [](const fs::path &w) {
         ASSERT_EQ(::chown(w.c_str(), 0, board), 0);
         ASSERT_EQ(::chmod(w.c_str(), 02775), 0);
         set_acl(w, ACL_TYPE_ACCESS, "u::rwx,g::rwx,g:7777:rwx,m::rwx,o::rx");
         make_shared_wall(w / "wall");
       },
       {{as_root, owner, saved()}, {as_member, member, saved()}, {as_root, owner, saved()}},
       // Only root may give a file away, and only root sees trusted.*.
       "5555:8765 664\n" + shared_acl + "user.empty=\nuser.origin=board\n",
       "entry 2\nentry 1\nentry 0\nold\n"},
      {"an editor who cannot give the new wall the group that may write it",
       [](const fs::path &w) {
         ASSERT_EQ(::chown(w.c_str(), 0, editors), 0);
         ASSERT_EQ(::chmod(w.c_str(), 0775), 0);
         make_shared_wall(w / "wall");
       },
       {{as_member, member,
         failed_save("cannot set the group of a new file in $W: Operation not permitted")}},
       "4321:8765 664\n" + shared_acl + "trusted.keep=1\nuser.empty=\nuser.origin=board\n",
       "old\n"},
      {"an ACL that cannot be set where the saver runs",
       [](const fs::path &w) {
         write_file(w / "wall", "old\n");
         ASSERT_EQ(::chmod((w / "wall").c_str(), 0664), 0);
         set_acl(w / "wall", ACL_TYPE_ACCESS, "u::rw,g::rw,g:7777:rw,m::rw,o::r");
         set_attribute(w / "wall", "user.origin", "board");
       },
       {{in_user_namespace, 0,
         failed_save("cannot copy the access control list of $W/wall: Invalid argument")}},
       "0:0 664\n" + shared_acl + "user.origin=board\n",
       "old\n"},
      // The old wall's plain bits win over the directory's default ACL.
      {"a wall without an ACL in a directory with a default ACL",
       [](const fs::path &w) {
         write_file(w / "wall", "old\n");
         ASSERT_EQ(::chmod((w / "wall").c_str(), 0640), 0);
         set_acl(w, ACL_TYPE_DEFAULT, "u::rwx,g::rx,g:7777:rwx,m::rwx,o::rx");
       },
       {{as_root, owner, saved()}},
       "0:0 640\nuser::rw-,group::r--,other::---\n",
       "entry 0\nold\n"},
      {"a new wall in a set-group-ID directory gets the directory's group",
       [](const fs::path &w) {
         ASSERT_EQ(::chown(w.c_str(), 0, board), 0);
         ASSERT_EQ(::chmod(w.c_str(), 02775), 0);
       },
       {{as_root, owner, saved()}},
       "4321:8765 640\nuser::rw-,group::r--,other::---\n",
       "entry 0\n"},
      {"a new wall elsewhere gets graffiti's group",
       [](const fs::path &) {},
       {{as_root, owner, saved()}},
       "4321:7777 640\nuser::rw-,group::r--,other::---\n",
       "entry 0\n"},
  };
  for (const Case &c : cases) {
    Scratch walls, home;
    ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);
    c.setup(walls.path());
    const std::string before = who_may_use(walls / "wall");
    for (size_t i = 0; i < c.saves.size(); ++i) {
      const Save &save = c.saves[i];
      write_file(home / "graffiti", "entry " + std::to_string(i) + "\n");
      ASSERT_EQ(::chown((home / "graffiti").c_str(), save.graffiti_owner, editors), 0);
      ASSERT_EQ(::chmod((home / "graffiti").c_str(), 0640), 0);
      Outcome run = run_scrivet(home.path(), {(walls / "wall").string()}, "s", save.how);
      std::string dialogue = save.dialogue;
      if (size_t at = dialogue.find("$W"); at != std::string::npos)
        dialogue.replace(at, 2, walls.path().string());
      EXPECT_EQ(run.out, dialogue) << c.name << ", save " << i;
      EXPECT_EQ(run.err, "") << c.name << ", save " << i;
      EXPECT_FALSE(fs::exists(home / "graffiti")) << c.name << ", save " << i;
    }
    EXPECT_BYTES(read_file(walls / "wall"), c.bytes) << c.name;
    EXPECT_EQ(who_may_use(walls / "wall"), c.after) << c.name << "; before:\n" << before;
    EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"}) << c.name;
  }
}

TEST(Keep, AFatVolumeThroughFuseTakesSaves) {
  FatVolume fat;
  if (!fat.why_not().empty()) GTEST_SKIP() << "skipped: " << fat.why_not();
  Scratch home;
  const std::string wall = (fat.path() / "wall").string();
  // A new wall, whose graffiti's bits the volume cannot hold; then the same
  // wall again, whose bits are what the volume gives every file.
  for (const char *entry : {"first\r\n", "second\n"}) {
    write_file(home / "graffiti", entry);
    ASSERT_EQ(::chmod((home / "graffiti").c_str(), 0640), 0);
    Outcome run = run_scrivet(home.path(), {wall}, "s");
    EXPECT_EQ(run.out, saved()) << entry;
    EXPECT_EQ(run.err, "") << entry;
  }
  EXPECT_BYTES(read_file(wall), "second\nfirst\r\n");
  EXPECT_EQ(names_in(fat.path()), std::vector<std::string>{"wall"});
  EXPECT_TRUE(names_in(home.path()).empty());
}

// In a sticky directory that everyone may write to, a link is followed only
// when the saver or the directory's owner made it; anyone else's link could
// aim root's save at a file that only root may write.
TEST(Keep, LinksInASharedDirectoryAreFollowedOnlyWhenTheirOwnerMayAimThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to make other users' links";
  struct Case {
    const char *name;
    mode_t dir_mode;
    uid_t link_owner;
    bool chain;  // the link points at a second link of another user's
    bool followed;
  };
  const Case cases[] = {
      {"another user's link in a sticky, world-writable directory", 01777, owner, false, false},
      {"the saver's own link there", 01777, 0, false, true},
      {"the directory owner's link there", 01777, other_user, false, true},
      {"another user's link in a world-writable directory without the sticky bit", 0777, owner,
       false, true},
      {"the saver's link to another user's link there", 01777, 0, true, false},
  };
  const std::string secret = "root's own file\n";
  for (const Case &c : cases) {
    Scratch shared, safe, home;
    ASSERT_EQ(::chown(shared.path().c_str(), other_user, other_user), 0);
    ASSERT_EQ(::chmod(shared.path().c_str(), c.dir_mode), 0);
    write_file(safe / "target", secret);
    ASSERT_EQ(::chmod((safe / "target").c_str(), 0600), 0);
    const fs::path wall = shared / "wall", hop = shared / "hop";
    fs::path refused = wall;
    if (c.chain) {
      fs::create_symlink(safe / "target", hop);
      ASSERT_EQ(::lchown(hop.c_str(), owner, owner), 0);
      fs::create_symlink(hop, wall);
      refused = hop;
    } else {
      fs::create_symlink(safe / "target", wall);
    }
    ASSERT_EQ(::lchown(wall.c_str(), c.link_owner, c.link_owner), 0);
    write_file(home / "graffiti", "entry\n");
    Outcome run = run_scrivet(home.path(), {wall.string()}, "s");
    if (c.followed) {
      EXPECT_EQ(run.out, saved()) << c.name;
      EXPECT_BYTES(read_file(safe / "target"), "entry\n" + secret) << c.name;
    } else {
      EXPECT_EQ(run.out, failed_save("cannot follow " + refused.string() + ": Permission denied"))
          << c.name;
      EXPECT_BYTES(read_file(safe / "target"), secret) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(wall)) << c.name;
    EXPECT_EQ(names_in(safe.path()), std::vector<std::string>{"target"}) << c.name;
    EXPECT_EQ(names_in(shared.path()).size(), c.chain ? 2u : 1u) << c.name;
    EXPECT_FALSE(fs::exists(home / "graffiti")) << c.name;
  }
}

TEST(Links, ASymbolicLinkStaysALinkAndItsTargetIsReplaced) {
  Scratch top, home;
  fs::create_directories(top / "real");
  fs::create_directories(top / "links");
  write_file(top / "real/wall", "old\n");
  fs::create_symlink("../real/wall", top / "links/hop");      // relative, in another directory
  fs::create_symlink(top / "links/hop", top / "links/wall");  // a chain of two
  fs::create_symlink("../real/new", top / "links/dangling");  // a wall to be
  for (const char *link : {"links/wall", "links/dangling"}) {
    write_file(home / "graffiti", "entry\n");
    Outcome run = run_scrivet(home.path(), {(top / link).string()}, "s");
    EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(saved_tail)) << link;
    EXPECT_TRUE(fs::is_symlink(top / link)) << link;
  }
  EXPECT_BYTES(read_file(top / "real/wall"), "entry\nold\n");
  EXPECT_BYTES(read_file(top / "real/new"), "entry\n");
  EXPECT_EQ(names_in(top / "real"), (std::vector<std::string>{"new", "wall"}));
}

TEST(Permissions, TheWallKeepsItsModeAndOwner) {
  std::vector<fs::path> homes{fs::temp_directory_path()};
  if (auto other = other_file_system()) homes.push_back(*other);
  for (const fs::path &where : homes) {
    Scratch walls, home(where);
    write_file(walls / "wall", "old\n");
    ::chmod((walls / "wall").c_str(), 0604);
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::chown((walls / "wall").c_str(), 4321, 8765), 0);
    }
    write_file(home / "graffiti", "entry\n");
    ::chmod((home / "graffiti").c_str(), 0600);
    Outcome run = run_scrivet(home.path(), {(walls / "wall").string()}, "s");
    EXPECT_TRUE(run.out.ends_with(saved_tail)) << where;
    struct stat st;
    ASSERT_EQ(::stat((walls / "wall").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u) << where;
    if (root) {
      EXPECT_EQ(st.st_uid, 4321u) << where;
      EXPECT_EQ(st.st_gid, 8765u) << where;
    }
    // A new wall gets the temp file's bits.
    write_file(home / "graffiti", "entry\n");
    ::chmod((home / "graffiti").c_str(), 0640);
    run = run_scrivet(home.path(), {(walls / "new").string()}, "s");
    ASSERT_EQ(::stat((walls / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << where;
  }
}

TEST(Permissions, AReadOnlyWallIsNotReplacedRootIncluded) {
  Scratch walls, home;
  const fs::path wall = walls / "wall";
  write_file(wall, "old\n");
  ::chmod(wall.c_str(), 0444);
  write_file(home / "graffiti", "entry\n");
  Outcome run = run_scrivet(home.path(), {wall.string()}, "s");
  EXPECT_EQ(run.out, failed_save("cannot replace " + wall.string() + ": Permission denied"));
  EXPECT_BYTES(read_file(wall), "old\n");
  EXPECT_EQ(fs::status(wall).permissions(), fs::perms(0444));
  EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"});
  EXPECT_FALSE(fs::exists(home / "graffiti"));
}

}  // namespace
