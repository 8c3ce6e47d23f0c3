/*
 * Exercises atomic file replacement, reading, directory creation and the removal of leftover
 * temporaries against a real directory on disk. Each test works in its own fresh directory, so a
 * full listing of it shows both the files that should exist and any temporary left behind. Checks
 * look at the outcome on disk (content, mode, file type, names) and at the exact error text. Some
 * tests change process-wide state, such as the umask, the file size limit or a signal's handling,
 * and put it back before checking the results.
 */
#include "support/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kerv {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kerv-files-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Follows links, so a link's path gives its target's mode. The mask drops the file type but
  // keeps the setuid, setgid and sticky bits, so a stray one of those fails the comparison too.
  mode_t modeOf(const std::string& p) const {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Names in the directory, to see that no temporary file is left behind.
  std::vector<std::string> entries(const std::string& d) const {
    std::vector<std::string> names;
    DIR* dp = ::opendir(d.c_str());
    // A directory that can't be opened gives the same empty list as an empty one.
    if (dp == nullptr) return names;
    while (dirent* e = ::readdir(dp)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dp);
    // readdir promises no order; sorting lets tests compare with a literal list, which must be in
    // byte order (capitals before small letters).
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(FilesTest, WriteNewFileGetsNewModeExactly) {
  // With 077 a plain create with 0644 would give 0644 & ~077 = 0600, so the 0644 expected below
  // shows the mode is set in full.
  mode_t old = ::umask(077);  // the mode must not depend on the process's umask
  std::string p = path("new.json");
  ASSERT_TRUE(writeFileAtomic(p, "{}\n").has_value());
  auto p2 = path("secret.yaml");
  ASSERT_TRUE(writeFileAtomic(p2, "a: 1\n", 0600).has_value());
  ::umask(old);
  EXPECT_EQ(modeOf(p), 0644u);
  EXPECT_EQ(modeOf(p2), 0600u);
  EXPECT_EQ(*readFile(p), "{}\n");
  EXPECT_EQ(*readFile(p2), "a: 1\n");
  EXPECT_EQ(entries(dir_).size(), 2u);
}

TEST_F(FilesTest, ReplaceKeepsExistingModeAndContentIsWhole) {
  std::string p = path("config.json");
  // Much longer than its replacement: overwriting in place without truncating would leave a tail
  // of x's after "short".
  ASSERT_TRUE(writeFileAtomic(p, std::string(100000, 'x')).has_value());
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  // The 0600 given here is for a new file only; the existing 0640 wins.
  ASSERT_TRUE(writeFileAtomic(p, "short", 0600).has_value());
  EXPECT_EQ(modeOf(p), 0640u);
  EXPECT_EQ(*readFile(p), "short");
  ASSERT_TRUE(writeFileAtomic(p, "").has_value());
  EXPECT_EQ(*readFile(p), "");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
}

TEST_F(FilesTest, FollowedSymlinkStaysAndTargetIsReplaced) {
  std::string target = path("real.json");
  std::string link = path("link.json");
  ASSERT_TRUE(writeFileAtomic(target, "old").has_value());
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(link, "new", 0644, AtLink::Follow).has_value());
  // lstat looks at the link itself, where stat would report the target and hide a replaced link.
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(*readFile(target), "new");
  EXPECT_EQ(modeOf(target), 0640u);
}

// A link planted where the agent writes is replaced by a regular file of newMode (whatever the
// umask); whatever it pointed at is never written.
TEST_F(FilesTest, LinkAtPathIsReplacedNeverFollowed) {
  std::string victim = path("victim");
  ASSERT_TRUE(writeFileAtomic(victim, "precious", 0600).has_value());
  ASSERT_TRUE(makeDirs(path("victim-dir")).has_value());
  struct Case {
    std::string name, target;
    mode_t newMode;
  };
  // The first case asks for 0644 while the target has 0600, so a mode copied from the target would
  // show. The last would create "absent" if the link were followed.
  for (const Case& c : std::vector<Case>{{"to-file", victim, 0644},
                                         {"to-file-secret", victim, 0600},
                                         {"to-dir", path("victim-dir"), 0644},
                                         {"dangling", path("absent"), 0644}}) {
    SCOPED_TRACE(c.name);
    std::string link = path(c.name);
    ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
    mode_t oldMask = ::umask(077);
    auto r = writeFileAtomic(link, "new " + c.name, c.newMode);
    ::umask(oldMask);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.newMode);
    EXPECT_EQ(*readFile(link), "new " + c.name);
  }
  EXPECT_EQ(*readFile(victim), "precious");
  EXPECT_EQ(modeOf(victim), 0600u);
  EXPECT_TRUE(entries(path("victim-dir")).empty());
  EXPECT_FALSE(fileExists(path("absent")));
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"dangling", "to-dir", "to-file",
                                                     "to-file-secret", "victim", "victim-dir"}));
}

TEST_F(FilesTest, FailureLeavesOldFileAndNoTemporary) {
  // The target is a directory: the rename fails after the temporary was written.
  std::string d = path("sub");
  // The inner directory keeps "sub" from being empty, so nothing could take its place by removing
  // it first with a plain rmdir.
  ASSERT_TRUE(makeDirs(d + "/inner").has_value());
  auto r = writeFileAtomic(d, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("rename"), std::string::npos) << r.error().message;
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"sub"});

  // Missing directory: Go-style "open" error naming the path.
  std::string missing = path("nodir/file.json");
  r = writeFileAtomic(missing, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + missing + ": no such file or directory");

  // A write that fails half-way (file size limit) leaves the old content and no temporary.
  std::string p = path("keep.json");
  ASSERT_TRUE(writeFileAtomic(p, "old").has_value());
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ kills the process; ignored, it lets the write past the limit fail with
  // EFBIG, the "file too large" below.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops, since an unprivileged process could not raise a lowered hard limit
  // again. Of the 4096 bytes at most 16 fit, so the failure comes after the file was opened.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  r = writeFileAtomic(p, std::string(4096, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(r.has_value());
  // The message names the file the caller asked for, not the temporary.
  EXPECT_EQ(r.error().message, "write " + p + ": file too large");
  EXPECT_EQ(*readFile(p), "old");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"keep.json", "sub"}));

  // Root passes directory permission checks, so the refusal can't be provoked as root.
  if (::geteuid() != 0) {
    // A read-only directory refuses the temporary; the old file stays as it was.
    std::string ro = path("ro");
    ASSERT_TRUE(makeDirs(ro).has_value());
    ASSERT_TRUE(writeFileAtomic(ro + "/f", "old").has_value());
    // Only the directory loses its write bit; "f" stays writable, so a fallback to writing in
    // place would succeed and be caught here.
    ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
    r = writeFileAtomic(ro + "/f", "new");
    ::chmod(ro.c_str(), 0755);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "open " + ro + "/f: permission denied");
    EXPECT_EQ(*readFile(ro + "/f"), "old");
    EXPECT_EQ(entries(ro), std::vector<std::string>{"f"});
  }
}

TEST_F(FilesTest, ReadFileErrors) {
  auto r = readFile(path("absent"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + path("absent") + ": no such file or directory");
  r = readFile(dir_);
  ASSERT_FALSE(r.has_value());
  // Opening a directory read-only works; the read is what fails, hence "read" and not "open" in
  // the message.
  EXPECT_EQ(r.error().message, "read " + dir_ + ": is a directory");
  EXPECT_FALSE(fileExists(path("absent")));
  EXPECT_TRUE(fileExists(dir_));
}

TEST_F(FilesTest, MakeDirs) {
  std::string deep = path("a/b/c/");
  ASSERT_TRUE(makeDirs(deep).has_value());
  ASSERT_TRUE(makeDirs(deep).has_value());  // existing is fine
  EXPECT_TRUE(fileExists(path("a/b/c")));
  ASSERT_TRUE(writeFileAtomic(path("a/file"), "x").has_value());
  // A regular file stands in the middle of the path, so no directory can be made below it.
  auto r = makeDirs(path("a/file/d"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("not a directory"), std::string::npos) << r.error().message;
}

// What a kill mid-replacement leaves goes at the next start: the temporaries of the named files
// only. A link under a temporary's name, a directory, a name one letter off, and the files
// themselves stay; a file of the same name elsewhere is not looked for.
TEST_F(FilesTest, StaleTemporariesOfTheNamedFilesAreRemoved) {
  // A failed ASSERT in here returns from the lambda only, not from the test.
  auto make = [&](const std::string& name) {
    std::string p = path(name);
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr) << p;
    std::fputs("secret", f);
    std::fclose(f);
  };
  ASSERT_EQ(::mkdir(path("lists").c_str(), 0755), 0);
  // Three names must go: the two with six letters or digits after "config.yaml.tmp-" and the one
  // in lists. The others have five or seven characters, a "!", another base name or no such
  // suffix.
  for (const char* name : {"config.yaml", "config.yaml.tmp-a1B2c3", "config.yaml.tmp-ZZZZZZ",
                           "lists/ai.lst", "lists/ai.lst.tmp-000000", "config.yaml.tmp-a1B2c",
                           "config.yaml.tmp-a1B2c34", "config.yaml.tmp-a1B2c!", "other.tmp-a1B2c3",
                           "xconfig.yaml.tmp-a1B2c3", "config.yaml.backup"}) {
    make(name);
  }
  // This name and the directory's below both end in six letters, so only their file type can spare
  // them.
  ASSERT_EQ(::symlink(path("config.yaml").c_str(), path("config.yaml.tmp-LiNkED").c_str()), 0);
  ASSERT_EQ(::mkdir(path("config.yaml.tmp-dirdir").c_str(), 0755), 0);

  // The directory "gone" does not exist, which must not stop the others from being handled.
  const std::string files[] = {path("config.yaml"), path("lists/ai.lst"), path("gone/x.lst")};
  EXPECT_EQ(removeStaleTemporariesOf(files), 3u);
  std::vector<std::string> left;
  for (const char* dir : {"", "lists/"}) {
    DIR* d = ::opendir(path(dir).c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && name != "lists") left.push_back(dir + name);
    }
    ::closedir(d);
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"config.yaml", "config.yaml.backup",
                                            "config.yaml.tmp-LiNkED", "config.yaml.tmp-a1B2c",
                                            "config.yaml.tmp-a1B2c!", "config.yaml.tmp-a1B2c34",
                                            "config.yaml.tmp-dirdir", "lists/ai.lst",
                                            "other.tmp-a1B2c3", "xconfig.yaml.tmp-a1B2c3"}));
  EXPECT_EQ(readFile(path("config.yaml")).value_or(""), "secret");  // the link's target too
}

}  // namespace
}  // namespace kerv
