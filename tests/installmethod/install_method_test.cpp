/*
 * Works out how the program was installed and which upgrade command or download suits that
 * installation. Detection takes a System value holding the platform name, the executable path and
 * callbacks for files and commands, so most tests run against an invented machine. detectDesktop
 * is tested for the choice by platform and path, packageMethod for the choice by Linux
 * distribution, and osReleaseIDs for the parsing beneath it. The last test uses the real system
 * instead and depends on where it runs.
 */
#include "installmethod/install_method.h"

#include <gtest/gtest.h>

#include <map>

namespace vorn::installmethod {
namespace {

// A made-up machine: the files it holds and the commands on its search path.
System FakeSystem(std::string os, std::string executable,
                  std::map<std::string, std::string> files = {},
                  std::vector<std::string> commands = {}) {
  // The callbacks capture their map and list by value, so the returned System stays usable after
  // the arguments are gone. Every environment variable reads as unset, which keeps the real
  // environment out of the results.
  System system;
  system.os = std::move(os);
  system.executable = std::move(executable);
  system.getenv = [](const std::string&) { return std::nullopt; };
  // A path that is not in the map reads as nullopt, which is how the tests express a missing file.
  system.readFile = [files](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  system.lookPath = [commands](const std::string& command) {
    return std::find(commands.begin(), commands.end(), command) != commands.end();
  };
  return system;
}

TEST(DetectDesktopTest, PlatformRules) {
  const std::string releases = "https://releases.vorn.example/desktop/latest/";
  struct Case {
    std::string name, os, executable, method, command, download;
  };
  // The Windows cases turn on the folder: Program Files, in either form and in any letter case,
  // means the installer, and another folder means the portable build. On Linux the path decides as
  // well, since a build in a home folder is unknown even on Debian. The freebsd case has the
  // packaged path but still gets no method, so the path alone is not enough.
  const std::vector<Case> cases = {
      {"windows program files", "windows", R"(C:\Program Files\Vorn\vorn-desktop.exe)", "installer",
       "", releases + "vorn-desktop_windows-amd64_installer_latest.zip"},
      {"windows program files x86", "windows", R"(c:\PROGRAM FILES (X86)\Vorn\vorn.exe)",
       "installer", "", releases + "vorn-desktop_windows-amd64_installer_latest.zip"},
      {"windows downloads", "windows", R"(C:\Users\ann\Downloads\vorn-desktop.exe)", "portable", "",
       releases + "vorn-desktop_windows-amd64_portable_latest.zip"},
      {"macos", "darwin", "/Applications/Vorn.app/Contents/MacOS/vorn", "dmg", "",
       releases + "vorn-desktop_darwin-universal_latest.dmg"},
      {"linux outside the package path", "linux", "/home/ann/build/vorn-desktop", "unknown", "",
       ""},
      {"linux package path", "linux", "/usr/bin/vorn-desktop", "apt",
       "sudo apt update && sudo apt install --only-upgrade vorn-desktop", ""},
      {"another system", "freebsd", "/usr/bin/vorn-desktop", "unknown", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets the same Debian release file. Only the packaged Linux path may turn it into
    // apt; elsewhere it must have no effect.
    auto system = FakeSystem(c.os, c.executable, {{"/etc/os-release", "ID=debian\n"}});
    EXPECT_EQ(detectDesktop(system, "vorn-desktop"),
              (InstallInfo{c.method, c.command, c.download,
                           "https://docs.vorn.example/docs/guides/install/install-desktop/"}));
  }
}

TEST(DetectDesktopTest, LinuxPackageManagers) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> commands;
    std::string method, command;
  };
  // Identifiers may be quoted, padded with spaces or in mixed case, and ID_LIKE is consulted as
  // well: rocky is not matched by name here but through its relatives. Red Hat relatives are then
  // split by the command found, dnf or yum. The ALT marker file outranks an os-release that says
  // debian, and /usr/lib/os-release is read when the one in /etc is missing. Keys must match
  // exactly, so VERSION_ID and IDX do not count as ID.
  const std::vector<Case> cases = {
      {"ubuntu",
       {{"/etc/os-release", "NAME=Ubuntu\nID=ubuntu\nID_LIKE=debian\n"}},
       {},
       "apt",
       "sudo apt update && sudo apt install --only-upgrade pkg"},
      {"fedora with dnf",
       {{"/etc/os-release", "ID=fedora\n"}},
       {"dnf"},
       "dnf",
       "sudo dnf upgrade -y --refresh pkg"},
      {"rhel-like without dnf",
       {{"/etc/os-release", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n"}},
       {"yum"},
       "yum",
       "sudo yum clean expire-cache && sudo yum update -y pkg"},
      {"opensuse-leap",
       {{"/etc/os-release", "ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n"}},
       {},
       "zypper",
       "sudo zypper refresh && sudo zypper update -y pkg"},
      {"suse only in a longer word",
       {{"/etc/os-release", "ID=opensuse-tumbleweed\n"}},
       {},
       "zypper",
       "sudo zypper refresh && sudo zypper update -y pkg"},
      {"arch", {{"/etc/os-release", "  ID=arch  \n"}}, {}, "pacman", "sudo pacman -Syu pkg"},
      {"altlinux id",
       {{"/etc/os-release", "ID=altlinux\n"}},
       {},
       "apt-rpm",
       "sudo apt-get update && sudo apt-get install pkg"},
      {"alt marker file wins",
       {{"/etc/altlinux-release", "ALT"}, {"/etc/os-release", "ID=debian"}},
       {},
       "apt-rpm",
       "sudo apt-get update && sudo apt-get install pkg"},
      {"fallback os-release",
       {{"/usr/lib/os-release", "ID='Debian'\n"}},
       {},
       "apt",
       "sudo apt update && sudo apt install --only-upgrade pkg"},
      {"no os-release", {}, {}, "unknown", ""},
      {"unknown distribution", {{"/etc/os-release", "ID=gentoo\n"}}, {}, "unknown", ""},
      {"other keys ignored",
       {{"/etc/os-release", "VERSION_ID=debian\nIDX=debian\n=debian\n"}},
       {},
       "unknown",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the package stage directly, so "pkg" shows that the given package name is what ends up
    // in the command.
    auto info =
        packageMethod(FakeSystem("linux", "/usr/bin/vorn-desktop", c.files, c.commands), "pkg");
    EXPECT_EQ(info.Method, c.method);
    EXPECT_EQ(info.Command, c.command);
    EXPECT_EQ(info.DownloadURL, "");
    EXPECT_EQ(info.DocsURL, DocsURL());
  }
}

TEST(DetectDesktopTest, OsReleaseIdentifiers) {
  // Each word is lowercased, and one containing "suse" is followed by an extra "suse":
  // "openSUSE-Leap" gives opensuse-leap, suse. ID_LIKE then gives suse, suse and opensuse, suse.
  // Duplicates and order are kept, the double space adds no empty entry, and the carriage return
  // after the closing quote is dropped.
  auto system = FakeSystem(
      "linux", "",
      {{"/etc/os-release", "ID=\"openSUSE-Leap\"\nID_LIKE='SUSE  opensuse'\r\nNAME=x\n"}});
  EXPECT_EQ(osReleaseIDs(system), (std::vector<std::string>{"opensuse-leap", "suse", "suse", "suse",
                                                            "opensuse", "suse"}));
}

TEST(DetectDesktopTest, CurrentSystemDescribesThisProgram) {
  // These checks need a Linux host with sh on the search path and a test binary whose path
  // contains test_installmethod, so renaming the test target breaks them.
  auto system = currentSystem();
  EXPECT_EQ(system.os, "linux");
  EXPECT_NE(system.executable.find("test_installmethod"), std::string::npos);
  EXPECT_TRUE(system.lookPath("sh"));
  // A name containing a slash is refused even where that file exists: lookPath answers for bare
  // command names only.
  EXPECT_FALSE(system.lookPath("/bin/sh"));
  EXPECT_FALSE(system.lookPath("no-such-command-here"));
  EXPECT_TRUE(system.readFile("/proc/self/status").has_value());
  EXPECT_FALSE(system.readFile("/no/such/file").has_value());
}

}  // namespace
}  // namespace vorn::installmethod
