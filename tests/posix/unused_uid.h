// Test-only: the real-limit cases' unprivileged user, a uid that no account,
// no group and no running process has. Counted from the number of the
// process that uses it, so that the limit cases of builds tested side by
// side never share a user (the process limit is per user). The contract
// test's child and unused_uid.c, for the whole-program limit test, both take
// it from here.
#ifndef KO_UNUSED_UID_H
#define KO_UNUSED_UID_H

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

// Its callers run no other thread, so the plain look-ups (the folder's
// entries, the accounts and the groups) are safe here.
static int ko_uid_runs_a_process(uid_t uid) {
  DIR *proc = opendir("/proc");
  if (proc == NULL) return 0;
  int found = 0;
  const struct dirent *entry;
  // cppcheck-suppress readdirCalled
  while (!found && (entry = readdir(proc)) != NULL) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    struct stat info;
    // A process that has ended meanwhile is passed over.
    found = fstatat(dirfd(proc), entry->d_name, &info, 0) == 0 && info.st_uid == uid;
  }
  (void)closedir(proc);
  return found;
}

static uid_t ko_unused_uid(pid_t user) {
  uid_t uid = 200000 + (uid_t)user;
  // cppcheck-suppress [getpwuidCalled, getgrgidCalled]
  while (getpwuid(uid) != NULL || getgrgid(uid) != NULL || ko_uid_runs_a_process(uid)) ++uid;
  return uid;
}

#endif
