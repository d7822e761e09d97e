#include "platform/attributes.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/quoting.h"

namespace {

// The old file and the new one, in the old file's place.
struct Target {
  const Place &place;
  int from;  // the old file, -1 where there is none
  mode_t from_mode;
  int to;
};

// The file system has no such thing: FAT has no owners or modes, many file
// systems have no ACLs or extended attributes.
bool unsupported(int err) {
  return err == ENOTSUP || err == ENOSYS;
}

// Only root may give a file away: a new file that replaces another user's is
// the replacer's own, as any file is that someone else replaces. The group
// stays where the replacer
// may set it, or where it grants no more than everyone has.
Status take_owner(const Target &t, const struct stat &from) {
  const int fd = t.to;
  if (::fchown(fd, from.st_uid, from.st_gid) == 0) return {};
  int err = errno;
  struct stat now;
  if (::fstat(fd, &now) != 0)
    return failure("cannot set the owner of a new file in", t.place.dir_path, errno);
  if (now.st_uid == from.st_uid && now.st_gid == from.st_gid) return {};
  if (t.from < 0 || unsupported(err)) return {};
  if (err != EPERM || ::geteuid() == 0)
    return failure("cannot set the owner of a new file in", t.place.dir_path, err);
  if (now.st_gid == from.st_gid || ::fchown(fd, static_cast<uid_t>(-1), from.st_gid) == 0)
    return {};
  err = errno;
  if (((from.st_mode >> 3) & ~from.st_mode & 07) == 0) return {};
  return failure("cannot set the group of a new file in", t.place.dir_path, err);
}

// After the owner, since a change of owner can clear set-id bits.
Status take_mode(const Target &t, mode_t mode) {
  if (::fchmod(t.to, mode) == 0) return {};
  int err = errno;
  struct stat now;
  if (::fstat(t.to, &now) == 0 && (now.st_mode & 07777) == mode) return {};
  // Without an old file the bits are only FROM's, which such a file system
  // cannot hold.
  if (t.from < 0 && unsupported(err)) return {};
  return failure("cannot set the permissions of a new file in", t.place.dir_path, err);
}

// What libacl and libattr tell of the copy: the first error, and which
// extended attributes were to be copied.
struct CopyNotes : error_context {
  int err = 0;
  std::vector<std::string> names;
  CopyNotes() : error_context{note_error, nullptr, nullptr} {}
  static void note_error(error_context *context, const char *, ...) {
    auto *notes = static_cast<CopyNotes *>(context);
    if (notes->err == 0) notes->err = errno;
  }
};

// An ACL that says more than the permission bits do.
bool has_extended_acl(int fd) {
  acl_t acl = ::acl_get_fd(fd);
  if (!acl) return !unsupported(errno);
  const bool extended = ::acl_equiv_mode(acl, nullptr) != 0;
  ::acl_free(acl);
  return extended;
}

Status take_acl(const Target &t) {
  CopyNotes notes;
  if (::perm_copy_fd(t.place.path.c_str(), t.from, t.place.dir_path.c_str(), t.to, &notes) == 0)
    return {};
  // Not every failure is told through the context.
  const int err = notes.err ? notes.err : errno;
  struct stat now;
  if (unsupported(err) && !has_extended_acl(t.from) && ::fstat(t.to, &now) == 0 &&
      (now.st_mode & 07777) == (t.from_mode & 07777))
    return {};
  return failure("cannot copy the access control list of", t.place.path, err);
}

// The attributes that go with the file: not the ACL's, which perm_copy_fd
// copies, nor those that the system's xattr.conf says to leave.
int copy_attribute(const char *name, error_context *context) {
  if (std::string_view(name).starts_with("system.posix_acl_")) return 0;
  if (::attr_copy_action(name, context) != 0) return 0;
  static_cast<CopyNotes *>(context)->names.push_back(name);
  return 1;
}

bool read_attribute(int fd, const std::string &name, std::string &value) {
  ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
  if (n <= 0) return n == 0;
  value.resize(static_cast<size_t>(n));
  n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
  if (n < 0) return false;
  value.resize(static_cast<size_t>(n));
  return true;
}

Status take_extended_attributes(const Target &t) {
  CopyNotes notes;
  if (::attr_copy_fd(t.place.path.c_str(), t.from, t.place.dir_path.c_str(), t.to, copy_attribute,
                     &notes) == 0)
    return {};
  const int err = notes.err ? notes.err : errno;
  if (notes.names.empty())
    return failure("cannot list the extended attributes of", t.place.path, err);
  for (const std::string &name : notes.names) {
    std::string was, now;
    if (read_attribute(t.from, name, was) && read_attribute(t.to, name, now) && was == now)
      continue;
    // Only root may set trusted.*, and security.* is the security modules' to give.
    if (name.starts_with("trusted.") || name.starts_with("security.")) continue;
    return failure("cannot copy the extended attribute " + shown_name(name) + " of", t.place.path,
                   err);
  }
  return {};
}

// What a file's ACL, or its bits where it has none, grants: each entry's
// bits (4 read, 2 write, 1 search) as they take effect, the mask applied.
struct Rules {
  struct Entry {
    acl_tag_t tag;
    unsigned id;  // the user or group of a named entry
    unsigned bits;
  };
  uid_t owner = 0;
  gid_t group = 0;
  std::vector<Entry> entries;  // no mask among them
};

// FD's ACL; one made of ST's bits where the file system holds none.
acl_t acl_of(int fd, const struct stat &st) {
  acl_t acl = ::acl_get_fd(fd);
#ifdef __linux__
  if (!acl && errno == EBADF)  // a directory opened only as a path
    acl = ::acl_get_file(("/proc/self/fd/" + std::to_string(fd)).c_str(), ACL_TYPE_ACCESS);
#endif
  if (!acl && unsupported(errno)) acl = ::acl_from_mode(st.st_mode);
  return acl;
}

// The bits (4 read, 2 write, 1 search) that PERMSET holds.
unsigned bits_of(acl_permset_t permset) {
  return (::acl_get_perm(permset, ACL_READ) == 1 ? 4 : 0) |
         (::acl_get_perm(permset, ACL_WRITE) == 1 ? 2 : 0) |
         (::acl_get_perm(permset, ACL_EXECUTE) == 1 ? 1 : 0);
}

// ENTRY's tag, bits and named user or group, the mask not yet applied.
std::optional<Rules::Entry> read_entry(acl_entry_t entry) {
  acl_tag_t tag;
  acl_permset_t permset;
  if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permset) != 0)
    return std::nullopt;
  const unsigned bits = bits_of(permset);
  if (tag != ACL_USER && tag != ACL_GROUP) return Rules::Entry{tag, 0, bits};
  void *qualifier = ::acl_get_qualifier(entry);
  if (!qualifier) return std::nullopt;
  const unsigned id =
      tag == ACL_USER ? *static_cast<uid_t *>(qualifier) : *static_cast<gid_t *>(qualifier);
  ::acl_free(qualifier);
  return Rules::Entry{tag, id, bits};
}

// ACL's entries with the mask applied; none where one cannot be read.
std::optional<Rules> entries_of(acl_t acl, const struct stat &st) {
  Rules rules{st.st_uid, st.st_gid, {}};
  unsigned mask = 7;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    const std::optional<Rules::Entry> e = read_entry(entry);
    if (!e) return std::nullopt;
    if (e->tag == ACL_MASK)
      mask = e->bits;
    else
      rules.entries.push_back(*e);
  }
  for (Rules::Entry &e : rules.entries)
    if (e.tag == ACL_USER || e.tag == ACL_GROUP || e.tag == ACL_GROUP_OBJ) e.bits &= mask;
  return rules;
}

// What FD, of the status ST, grants; none, errno set, where it cannot be read.
std::optional<Rules> read_rules(int fd, const struct stat &st) {
  acl_t acl = acl_of(fd, st);
  if (!acl) return std::nullopt;
  std::optional<Rules> rules = entries_of(acl, st);
  ::acl_free(acl);
  return rules;
}

// The groups of the user UID, its own among them; none where the system
// cannot name the user. Asked once a run for each user.
const std::optional<std::vector<gid_t>> &groups_of(uid_t uid) {
  static std::map<uid_t, std::optional<std::vector<gid_t>>> known;
  auto [at, added] = known.try_emplace(uid);
  if (!added) return at->second;
  std::vector<char> buffer(16 << 10);
  passwd entry, *found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return at->second;
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 8; ++tries) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      at->second = groups;
      return at->second;
    }
    groups.resize(static_cast<size_t>(std::max(count, 2 * static_cast<int>(groups.size()))));
  }
  return at->second;
}

bool grants(const Rules::Entry &e, unsigned bit) {
  return (e.bits & bit) != 0;
}

// Whether the user UID, of the groups GROUPS (none where unknown), gets BIT
// from RULES, as the kernel decides: the owner, a named user, then every
// group entry that matches, then others. Where the groups are unknown, only
// a bit that every group entry and others grant.
bool user_gets(const Rules &rules, uid_t uid, const std::optional<std::vector<gid_t>> &groups,
               unsigned bit) {
  const Rules::Entry *other = nullptr;
  for (const Rules::Entry &e : rules.entries) {
    if (e.tag == ACL_USER_OBJ && uid == rules.owner) return grants(e, bit);
    if (e.tag == ACL_USER && e.id == uid) return grants(e, bit);
    if (e.tag == ACL_OTHER) other = &e;
  }
  bool in_a_group = false, all_groups_grant = true;
  for (const Rules::Entry &e : rules.entries) {
    if (e.tag != ACL_GROUP_OBJ && e.tag != ACL_GROUP) continue;
    all_groups_grant &= grants(e, bit);
    const gid_t gid = e.tag == ACL_GROUP_OBJ ? rules.group : static_cast<gid_t>(e.id);
    if (!groups || std::find(groups->begin(), groups->end(), gid) == groups->end()) continue;
    in_a_group = true;
    if (grants(e, bit)) return true;
  }
  if (!groups) return all_groups_grant && other && grants(*other, bit);
  return !in_a_group && other && grants(*other, bit);
}

// Whether every user gets BIT.
bool everyone_gets(const Rules &rules, unsigned bit) {
  return std::all_of(rules.entries.begin(), rules.entries.end(),
                     [&](const Rules::Entry &e) { return grants(e, bit); });
}

// Whether every member of the group GID gets BIT, whatever else they are.
bool group_gets(const Rules &rules, gid_t gid, unsigned bit) {
  if (everyone_gets(rules, bit)) return true;
  bool matched = false;
  for (const Rules::Entry &e : rules.entries) {
    if (e.tag == ACL_USER_OBJ || e.tag == ACL_USER) {
      if (!grants(e, bit)) return false;  // a member may be this user
    } else if ((e.tag == ACL_GROUP_OBJ && rules.group == gid) ||
               (e.tag == ACL_GROUP && e.id == gid)) {
      if (!grants(e, bit)) return false;
      matched = true;
    }
  }
  return matched;
}

bool user_may_write(const Rules &rules, uid_t uid) {
  return uid == 0 || user_gets(rules, uid, groups_of(uid), 2);
}

// Who may read a copy: its named users and groups, then its group's and
// others' bits.
struct Readers {
  std::vector<Rules::Entry> named;
  unsigned group_bits = 0, other_bits = 0;
};

// One entry for each user and group: a group named twice grants what
// either grants, as the kernel's check does; a user's first entry decides.
std::vector<Rules::Entry> merged(const std::vector<Rules::Entry> &entries) {
  std::vector<Rules::Entry> merged;
  for (const Rules::Entry &e : entries) {
    auto twin = std::find_if(merged.begin(), merged.end(),
                             [&](const Rules::Entry &m) { return m.tag == e.tag && m.id == e.id; });
    if (twin == merged.end())
      merged.push_back(e);
    else if (e.tag == ACL_GROUP)
      twin->bits |= e.bits;
  }
  return merged;
}

// Who reads the wall of status FROM_ST by RULES, as it goes on a copy of status TO_ST.
Readers readers_of(const Rules &rules, const struct stat &from_st, const struct stat &to_st,
                   bool same_group) {
  Readers readers;
  std::vector<Rules::Entry> &named = readers.named;
  for (const Rules::Entry &e : rules.entries) {
    const unsigned reads = e.bits & 4;
    switch (e.tag) {
      case ACL_USER_OBJ:
        if (from_st.st_uid != to_st.st_uid) named.push_back({ACL_USER, from_st.st_uid, reads});
        break;
      case ACL_USER:
        if (e.id != to_st.st_uid) named.push_back({ACL_USER, e.id, reads});
        break;
      case ACL_GROUP_OBJ:
        if (same_group)
          readers.group_bits = reads;
        else
          named.push_back({ACL_GROUP, from_st.st_gid, reads});
        break;
      case ACL_GROUP:
        named.push_back({ACL_GROUP, e.id, reads});
        break;
      default:
        readers.other_bits = reads;
        break;
    }
  }
  named = merged(named);
  return readers;
}

// Adds to *ACL an entry TAG, of the user or group *ID where given, granting BITS.
bool add_entry(acl_t *acl, acl_tag_t tag, const unsigned *id, unsigned bits) {
  acl_entry_t entry;
  acl_permset_t permset;
  return ::acl_create_entry(acl, &entry) == 0 && ::acl_set_tag_type(entry, tag) == 0 &&
         (!id || ::acl_set_qualifier(entry, id) == 0) && ::acl_get_permset(entry, &permset) == 0 &&
         ::acl_clear_perms(permset) == 0 &&
         (!(bits & 4) || ::acl_add_perm(permset, ACL_READ) == 0) &&
         (!(bits & 2) || ::acl_add_perm(permset, ACL_WRITE) == 0) &&
         ::acl_set_permset(entry, permset) == 0;
}

// Fills *ACL with the copy's owner (read and write), READERS and a mask.
bool fill_acl(acl_t *acl, const Readers &readers) {
  if (!add_entry(acl, ACL_USER_OBJ, nullptr, 6) ||
      !add_entry(acl, ACL_GROUP_OBJ, nullptr, readers.group_bits) ||
      !add_entry(acl, ACL_OTHER, nullptr, readers.other_bits))
    return false;
  for (const Rules::Entry &e : readers.named)
    if (!add_entry(acl, e.tag, &e.id, e.bits)) return false;
  // A mask of read, never none: the entries grant read at most, so it caps
  // nothing, and Linux skips an ACL whose mask is empty and goes by the
  // other bits, which would let in a user whom an entry shuts out.
  return add_entry(acl, ACL_MASK, nullptr, 4);
}

// Sets on TO an ACL of READERS, or where the file system holds no ACL, bits
// that let no more read than RULES, the wall's, do.
Status set_reading_acl(int to, const Readers &readers, const Rules &rules) {
  acl_t acl = ::acl_init(static_cast<int>(readers.named.size() + 4));
  const bool made = acl && fill_acl(&acl, readers) && ::acl_set_fd(to, acl) == 0;
  const int err = errno;
  if (acl) ::acl_free(acl);
  if (made) return {};
  // Only what the bits can say without letting more read: here the owner
  // alone, others where all may read.
  if (unsupported(err) && ::fchmod(to, everyone_gets(rules, 4) ? 0644 : 0600) == 0) return {};
  return failure("cannot set the access control list of a copy in", "the wall's directory", err);
}

}  // namespace

// A user the system cannot name counts by owner and other only.
bool may_write(uid_t uid, int fd, const struct stat &st) {
  if ((st.st_mode & 0222) == 0) return false;  // refused to all, root too
  if (uid == 0) return true;
  const std::optional<Rules> rules = read_rules(fd, st);
  return rules && user_may_write(*rules, uid);
}

// Who may create a file in a directory: its owner, and each entry of its
// ACL that grants both writing and searching.
bool only_writers_create(int dir, int fd, const struct stat &st) {
  struct stat dir_st;
  if ((st.st_mode & 0222) == 0 || ::fstat(dir, &dir_st) != 0) return false;
  const std::optional<Rules> creators = read_rules(dir, dir_st), writers = read_rules(fd, st);
  if (!creators || !writers) return false;
  for (const Rules::Entry &e : creators->entries) {
    // The directory's owner may give itself the bits at any time.
    if ((e.bits & 3) != 3 && e.tag != ACL_USER_OBJ) continue;
    bool writes = false;
    switch (e.tag) {
      case ACL_USER_OBJ:
        writes = user_may_write(*writers, dir_st.st_uid);
        break;
      case ACL_USER:
        writes = user_may_write(*writers, static_cast<uid_t>(e.id));
        break;
      case ACL_GROUP_OBJ:
        writes = group_gets(*writers, dir_st.st_gid, 2);
        break;
      case ACL_GROUP:
        writes = group_gets(*writers, static_cast<gid_t>(e.id), 2);
        break;
      default:
        writes = everyone_gets(*writers, 2);
        break;
    }
    if (!writes) return false;
  }
  return true;
}

// An ACL of read entries only: the wall's owner, its named users and groups
// and its group each as a named entry on TO, so that TO's own owner and
// group stand for no one else.
Status share_reading(int from, const struct stat &from_st, int to) {
  struct stat to_st;
  if (::fstat(to, &to_st) != 0) return failure("cannot look at a copy of", "the wall", errno);
  const bool same_group =
      to_st.st_gid == from_st.st_gid || ::fchown(to, static_cast<uid_t>(-1), from_st.st_gid) == 0;
  const std::optional<Rules> rules = read_rules(from, from_st);
  if (!rules) return failure("cannot read the access control list of", "the wall", errno);
  const Readers readers = readers_of(*rules, from_st, to_st, same_group);
  // Bits alone do where the wall's owner and group are the copy's, and no
  // one is named.
  if (readers.named.empty() && same_group) {
    const mode_t mode = static_cast<mode_t>(0600 | readers.group_bits << 3 | readers.other_bits);
    if (::fchmod(to, mode) == 0) return {};
    return failure("cannot set the permissions of a copy in", "the wall's directory", errno);
  }
  return set_reading_acl(to, readers, *rules);
}

// Where there is no old file (FROM_FD -1), TO gets FROM's owner and bits,
// and the directory's group where the directory hands its group down. A
// step the file system cannot do fails only where something would be lost.
Status keep_attributes(const Place &place, int from_fd, const struct stat &from, int to) {
  const Target t{place, from_fd, from.st_mode, to};
  struct stat wanted = from;
  if (from_fd < 0) {
    struct stat dir;
    if (::fstat(place.directory.get(), &dir) != 0)
      return failure("cannot look at", place.dir_path, errno);
    if (dir.st_mode & S_ISGID) wanted.st_gid = dir.st_gid;
  }
  Status step = take_owner(t, wanted);
  if (step) step = take_mode(t, from.st_mode & 07777);
  if (step && from_fd >= 0) step = take_acl(t);
  if (step && from_fd >= 0) step = take_extended_attributes(t);
  return step;
}

// A directory that cannot be read is no place to look at names in.
bool only_writers_name_in(const Place &place, int fd) {
  struct stat st;
  return !place.unreadable && ::fstat(fd, &st) == 0 &&
         only_writers_create(place.directory.get(), fd, st);
}
