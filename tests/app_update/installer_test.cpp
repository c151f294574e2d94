/*
 * Tests how the downloaded installer is saved and started. save_installer writes it into a private
 * folder with mode 0700, under a name built from the version. prepare_installer_folder chooses or
 * creates that folder. run_installer compares the file with the fingerprint of the verified bytes
 * and only then starts it detached. The fixture supplies a nested folder path that does not yet
 * exist, a report file written by the test installer script when it runs, and count_end, which
 * counts how often run_installer reaches its after-start step.
 */
#include "app_update/installer.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/fake_shell.h"
#include "fixtures/files.h"
#include "fixtures/installer_script.h"
#include "fixtures/temp_dir.h"

namespace arv::app_update {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the permission bits of the entry itself; lstat does not follow a link. A path that
// cannot be examined leaves st zeroed, so it reads as 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

struct Installer : ::testing::Test {
  test::TempDir dir;
  // Two missing folders above the installer folder show that save_installer creates the parent
  // folders as well.
  fs::path folder = dir / "tmp" / "deeper" / std::string(kInstallerFolderName);
  fs::path report = dir / "report.txt";
  test::FakeShell shell;
  // Incremented by count_end; tests compare it with the number of starts that succeeded.
  int ends = 0;
  AfterInstallerStart count_end = [this](platform::Shell&) { ++ends; };
};

// The file name keeps the full version, including its pre-release and build parts. A second save
// with shorter content leaves only the new bytes, and no temporary file remains.
TEST_F(Installer, IsSavedPrivatelyUnderItsVersionAndASecondSaveReplacesIt) {
  const std::string name = "Arvelune.Desktop_0.8.0-beta.1+exp.sha.5_x64-setup.exe";
  EXPECT_EQ(installer_file_name("0.8.0-beta.1+exp.sha.5"), name);
  EXPECT_EQ(default_installer_folder().filename(), "ArveluneDesktopUpdate");

  auto first = save_installer("0.8.0-beta.1+exp.sha.5", "first content, the longer one", folder);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, folder / name);
  EXPECT_EQ(mode_of(folder), 0700u);
  auto second = save_installer("0.8.0-beta.1+exp.sha.5", "second", folder);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(test::read_file(*second), "second");
  EXPECT_EQ(test::names_in(folder), std::vector<std::string>{name});  // no temporary file left
}

TEST_F(Installer, NeverWritesThroughALinkOrIntoAFolderOthersCanReach) {
  // A link planted at the installer's name is replaced, not followed.
  fs::create_directories(folder);
  const fs::path victim = dir / "victim";
  test::write_file(victim, "not to be touched");
  // A link at the exact installer name, pointing to a file outside the folder.
  fs::create_symlink(victim, folder / installer_file_name("0.8.0"));
  auto saved = save_installer("0.8.0", "installer", folder);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(test::read_file(victim), "not to be touched");
  // symlink_status looks at the entry itself: a regular file now stands where the link was.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*saved)));
  EXPECT_EQ(test::read_file(*saved), "installer");

  // A folder others may write to is closed first.
  ::chmod(folder.c_str(), 0777);
  // Saving again into the existing folder resets its mode to 0700.
  ASSERT_TRUE(save_installer("0.8.0", "again", folder));
  EXPECT_EQ(mode_of(folder), 0700u);

  // A link in place of the folder, or a file, is refused with the folder's path.
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path linked = dir / "linked" / std::string(kInstallerFolderName);
  fs::create_directories(linked.parent_path());
  // The folder path is itself a link to a real directory. It is refused rather than followed, so
  // elsewhere stays empty.
  fs::create_directory_symlink(elsewhere, linked);
  auto through_link = save_installer("0.8.0", "x", linked);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), linked.string() + ": not a folder");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  const fs::path blocked = dir / "file" / std::string(kInstallerFolderName);
  // The parent of the folder path is a regular file, so the folder cannot be created.
  test::write_file(blocked.parent_path(), "a file where a folder should be");
  auto no_folder = save_installer("0.8.0", "x", blocked);
  ASSERT_FALSE(no_folder);
  EXPECT_THAT(no_folder.error(), StartsWith(blocked.string() + ": "));
}

// The script writes its arguments and environment to the report. The marker variable set here must
// reach the child, and count_end must run once after the start succeeds.
TEST_F(Installer, StartsDetachedWithTheUpdateArgumentsAndTheProgramsEnvironment) {
  ::setenv(test::kMarkVariable, "inherited", 1);
  const std::string script = test::installer_script(report);
  auto saved = save_installer("0.8.0", script, folder);
  ASSERT_TRUE(saved) << saved.error();

  // The fingerprint is taken from the same script that was saved, so the check passes.
  ASSERT_TRUE(run_installer(shell, *saved, fingerprint_of(script), count_end));
  EXPECT_EQ(ends, 1);
  auto text = test::wait_for_report(report);
  ASSERT_TRUE(text) << "the installer did not run";
  EXPECT_TRUE(test::ran_as_installer(*text, "inherited")) << *text;
  ::unsetenv(test::kMarkVariable);
}

// c.swap is passed to run_installer and changes what the saved path names. The report must still
// come from the saved script and never from the planted one.
TEST_F(Installer, TheCheckedFileIsTheOneThatRunsWhateverHappensToItsNameMeanwhile) {
  const std::string script = test::installer_script(report);
  auto saved = save_installer("0.8.0", script, folder);
  ASSERT_TRUE(saved) << saved.error();
  // A planted installer writes the report whole with its own text.
  const std::string planted = "#!/bin/sh\necho planted > '" + report.string() + ".part' && mv '" +
                              report.string() + ".part' '" + report.string() + "'\n";
  struct Case {
    const char* name;
    std::function<void()> swap;
  };
  const fs::path moved = dir / "moved-away";
  const std::vector<Case> cases = {
      {"the folder renamed away and another put in its place",
       [&] {
         // The whole folder is moved away, and a new folder holds an executable planted at the
         // same file name.
         fs::rename(folder, moved);
         fs::create_directory(folder);
         test::write_file(*saved, planted);
         ::chmod(saved->c_str(), 0700);
       }},
      {"the file replaced by a link to another",
       [&] {
         // The saved file is replaced by a link to an executable planted outside the folder.
         test::write_file(dir / "planted.exe", planted);
         ::chmod((dir / "planted.exe").c_str(), 0700);
         fs::remove(*saved);
         fs::create_symlink(dir / "planted.exe", *saved);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, then saves the installer afresh.
    fs::remove_all(moved);
    fs::remove(report);
    ASSERT_TRUE(save_installer("0.8.0", script, folder));
    ASSERT_TRUE(run_installer(shell, *saved, fingerprint_of(script), count_end, c.swap));
    auto text = test::wait_for_report(report);
    ASSERT_TRUE(text) << "the installer did not run";
    // The empty string is expected because the marker variable is not set in this test.
    EXPECT_TRUE(test::ran_as_installer(*text, "")) << *text;
    EXPECT_EQ(text->find("planted"), std::string::npos) << *text;
  }
  // Both cases reached count_end once each.
  EXPECT_EQ(ends, 2);
}

// When the folder exists but is not owned by the given uid, or is a link, prepare_installer_folder
// uses the folder name plus "-" and the uid. If that is also taken, it creates a fresh folder with
// a further "-" suffix. Each folder it returns has mode 0700.
TEST_F(Installer, AFolderOfAnotherUserIsPassedOverForAPrivateOneBesideIt) {
  // The folder exists and is not of the expected owner: as if another user had made it first.
  fs::create_directories(folder);
  // An owner id that differs from the effective uid, so the existing folder counts as another
  // user's.
  const ::uid_t owner = ::geteuid() + 4242;
  auto used = prepare_installer_folder(folder, owner);
  ASSERT_TRUE(used) << used.error();
  const fs::path own = folder.string() + "-" + std::to_string(owner);
  EXPECT_EQ(*used, own);
  EXPECT_EQ(mode_of(own), 0700u);

  // That name is taken by someone else too: a fresh folder that nobody can have made before.
  auto fresh = prepare_installer_folder(folder, owner);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_THAT(fresh->string(), StartsWith(own.string() + "-"));
  EXPECT_EQ(mode_of(*fresh), 0700u);
  // The folder that was passed over is never written into.
  EXPECT_TRUE(fs::is_empty(folder));

  // A link another user planted at the name is passed over just the same.
  fs::remove_all(folder);
  fs::create_directory_symlink(dir.path(), folder);
  auto past_link = prepare_installer_folder(folder, owner);
  ASSERT_TRUE(past_link) << past_link.error();
  EXPECT_THAT(past_link->string(), StartsWith(own.string() + "-"));
  fs::remove(folder);

  // The expected owner's folder is used as it is.
  auto mine = prepare_installer_folder(folder);
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(*mine, folder);

  // Our own file in the way is no other user's folder: it fails with its path.
  const fs::path file = dir / "file-here";
  test::write_file(file, "x");
  // Without an owner argument, a regular file at the path is refused with the file's path.
  auto not_folder = prepare_installer_folder(file);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), file.string() + ": not a folder");
}

// Each case must fail with "installer did not start: " followed by a case-specific ending, and
// count_end must never run.
TEST_F(Installer, ThatCannotStartOrDiffersFromTheVerifiedBytesIsNotStarted) {
  const std::string script = test::installer_script(report);
  auto saved = save_installer("0.8.0", script, folder);
  ASSERT_TRUE(saved) << saved.error();

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string verified;
    std::string error_end;
  };
  const fs::path path = *saved;
  // "gone" and "a link" fail when the file is opened, and the link is not followed (ELOOP). "not
  // executable" and "no interpreter" match the fingerprint but fail when the program is started.
  const std::vector<Case> cases = {
      {"changed after the save", [&] { test::write_file(path, script + "# more\n"); }, script,
       "differs from the verified installer"},
      {"verified other bytes", [&] { test::write_file(path, script); }, script + "x",
       "differs from the verified installer"},
      {"gone", [&] { fs::remove(path); }, script, ": No such file or directory"},
      {"a link", [&] { fs::create_symlink(dir / "report.txt", path); }, script,
       ": Too many levels of symbolic links"},
      {"not executable",
       [&] {
         fs::remove(path);
         test::write_file(path, script);
         ::chmod(path.c_str(), 0600);
       },
       script, "installer did not start: Permission denied"},
      {"no interpreter",
       [&] {
         fs::remove(path);
         test::write_file(path, test::installer_script(report, "#!/nonexistent/sh"));
         ::chmod(path.c_str(), 0700);
       },
       test::installer_script(report, "#!/nonexistent/sh"),
       "installer did not start: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Each arrange step begins with no file at the path.
    fs::remove(path);
    c.arrange();
    auto started = run_installer(shell, path, fingerprint_of(c.verified), count_end);
    ASSERT_FALSE(started) << c.name;
    EXPECT_THAT(started.error(), StartsWith("installer did not start: ")) << c.name;
    EXPECT_THAT(started.error(), EndsWith(c.error_end)) << c.name;
  }
  EXPECT_EQ(ends, 0);
  // No report appears within 100 ms, so none of the cases ran the script.
  EXPECT_FALSE(test::wait_for_report(report, std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace arv::app_update
