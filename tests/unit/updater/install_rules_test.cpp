// The pure rules of installing: shell quoting, the apply-update script and
// its developer block, the location rule, the choice of the application and
// the reader of the image tool's answer.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "support/temp_dir.h"
#include "updater/install_rules.h"

namespace vobbin::updater {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks the text and the decisions that installing is built from, without running a tool or a
// script. Expected shell text is written out in full, so a change in quoting or in the order of
// commands shows up as a failed comparison. The decision rules get their facts from tables: the
// location rule through probe callbacks, the application choice through folder entries, the attach
// reader through property lists built here. sampleScript() supplies the common script input, which
// tests alter before they render it. ListFolder is the exception that works on a real temporary
// folder.
TEST(ShellQuote, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A single quote cannot be escaped inside single quotes, so it closes the string, follows as a
  // double-quoted quote and opens the string again: Bob's Apps becomes 'Bob', then "'", then 's
  // Apps', which the shell joins into one word. Empty input must still give '' or the argument
  // would vanish from the command.
  const Case cases[] = {
      {"/opt/Vobbin.app", "'/opt/Vobbin.app'"},
      {"", "''"},
      {"Bob's Apps", R"('Bob'"'"'s Apps')"},
      {"''", R"(''"'"''"'"'')"},
      // Nothing else is special inside single quotes.
      {"$HOME `id` \"x\" \\ \n;&|*", "'$HOME `id` \"x\" \\ \n;&|*'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.out) << c.in;
}

TEST(StandardizedPath, DropsDotsAndSlashes) {
  // The steps are dropped from the text alone: x and the .. after it cancel out, though no such
  // folder exists here. The root keeps its slash although other trailing slashes go.
  EXPECT_EQ(standardizedPath("/opt//Apps/./x/../Vobbin.app/"), "/opt/Apps/Vobbin.app");
  EXPECT_EQ(standardizedPath("/"), "/");
  EXPECT_EQ(standardizedPath(""), "");
}

ApplyScript sampleScript() {
  ApplyScript s;
  // The quote and the space in the target make a missing shellQuote visible wherever the path is
  // used.
  s.target = "/opt/Bob's Apps/Vobbin.app";
  s.source = "/w/code-extract-A/Vobbin.app";
  s.script = "/w/apply-update-B.sh";
  s.helpers = "/opt/Bob's Apps/Vobbin.app/Contents/Helpers";
  s.pid = 4242;
  s.startTime = 987654;
  s.cleanupCommand = "rm -rf '/w/code-extract-A' '/w/pkg.zip'";
  return s;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // Text after the last newline is kept as a line even when it is empty, so a text that ends in a
  // newline yields one more, empty entry.
  lines.push_back(text.substr(start));
  return lines;
}

TEST(ApplyUpdateScript, NormalTextLineByLine) {
  const std::string t = R"('/opt/Bob'"'"'s Apps/Vobbin.app')";
  const std::string u = R"('/opt/Bob'"'"'s Apps/Vobbin.app.updating')";
  const std::string b = R"('/opt/Bob'"'"'s Apps/Vobbin.app.backup')";
  // The opening quote is left unclosed on purpose; the tool's name and the closing quote are added
  // where it is used, as in h + "ditto'".
  const std::string h = R"('/opt/Bob'"'"'s Apps/Vobbin.app/Contents/Helpers/)";
  std::string text = applyUpdateScriptText(sampleScript());
  EXPECT_NE(text.back(), '\n');
  // same() tells the awaited process from a later one with the same number. It cuts the stat line
  // after the last ") ", so a process name with spaces or brackets cannot shift the fields; the
  // state is then $1 and the start time, field 22 of the full line, is ${20}. A zombie counts as
  // gone. The new copy is built and checked beside the target before the target is moved to the
  // backup, and a failed second mv moves the backup back.
  EXPECT_THAT(
      splitLines(text),
      ElementsAre(
          "#!/bin/sh", "PID=4242 START=987654",
          R"(same() { s=; IFS= read -r s 2>/dev/null <"/proc/$PID/stat"; s=${s##*") "}; set -f; set -- $s; )"
          R"([ "$1" != Z ] && [ "${20}" = "$START" ]; })",
          "i=0", R"(while kill -0 "$PID" 2>/dev/null && same; do)", "  i=$((i + 1))",
          R"(  if [ "$i" -ge 80 ]; then)", R"(    same && kill -9 "$PID" 2>/dev/null || true)", "    break", "  fi",
          "  sleep 0.25", "done", "rm -rf " + u + " " + b,
          "if " + h + "ditto' '/w/code-extract-A/Vobbin.app' " + u + " && " + h +
              "codesign' --verify --deep --strict " + u + "; then",
          "  if mv " + t + " " + b + "; then", "    if mv " + u + " " + t + "; then", "      rm -rf " + b,
          "    else", "      mv " + b + " " + t + " 2>/dev/null || true", "      rm -rf " + u, "    fi", "  else",
          "    rm -rf " + u, "  fi", "else", "  rm -rf " + u, "fi", "rm -rf '/w/code-extract-A' '/w/pkg.zip'",
          "rm -f '/w/apply-update-B.sh'", h + "open' " + t));
}

TEST(ApplyUpdateScript, WaitSettingsAndTwoLineCleanup) {
  ApplyScript s = sampleScript();
  s.exitChecks = 4;
  s.exitCheckInterval = 0.05;
  s.cleanupCommand = imageCleanup("/h/hdiutil", "/w/vobbin-mount-abc123", "/w/pkg.dmg");
  auto lines = splitLines(applyUpdateScriptText(s));
  // The usual script has 30 lines and the image cleanup takes two instead of one, which makes 31.
  // The size must be asserted first, as the indexes below are not bounds-checked.
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[6], R"(  if [ "$i" -ge 4 ]; then)");
  EXPECT_EQ(lines[10], "  sleep 0.05");
  EXPECT_EQ(lines[27], "'/h/hdiutil' detach '/w/vobbin-mount-abc123' -force >/dev/null 2>&1 || true");
  EXPECT_EQ(lines[28], "rm -f '/w/pkg.dmg'");
}

TEST(DeveloperBlock, FiveCommandsWithTwoKeysMissing) {
  // The texts carry a quote, a dollar sign and backticks, which the shell would act on if they
  // were not quoted.
  Json info = {{"CFBundleIdentifier", "app.vobbin.dev"},
               {"CFBundleName", "Vob'bin"},
               {"VobbinDataDirectoryName", "vobbin $dev `x`"},
               {"CFBundleDisplayName", ""},     // empty: skipped
               {"VobbinDevManifestURL", 17}};  // not text: skipped
  auto lookup = [&](const std::string& key) -> std::optional<Json> {
    if (!info.contains(key)) return std::nullopt;
    return info[key];
  };
  std::string block = developerBlock("/h", "/a/Vobbin.app.updating", lookup);
  // The quotes end before /Contents; the shell joins the quoted and the plain part into one path.
  const std::string plist = " '/a/Vobbin.app.updating'/Contents/Info.plist";
  // Signing comes last because editing Info.plist breaks the signature made before. The block ends
  // in " && " so that it can be put in front of another command as it is.
  EXPECT_EQ(block, "'/h/plutil' -replace VobbinDevMode -bool true" + plist + " && " +
                       "'/h/plutil' -replace CFBundleIdentifier -string 'app.vobbin.dev'" + plist + " && " +
                       R"('/h/plutil' -replace CFBundleName -string 'Vob'"'"'bin')" + plist + " && " +
                       "'/h/plutil' -replace VobbinDataDirectoryName -string 'vobbin $dev `x`'" + plist + " && " +
                       "'/h/codesign' --force --sign - '/a/Vobbin.app.updating' && ");

  ApplyScript s = sampleScript();
  s.developerBlock = block;
  // The block has to follow the copy directly, as it edits the staged bundle that ditto has just
  // made.
  EXPECT_THAT(applyUpdateScriptText(s), HasSubstr("'/w/code-extract-A/Vobbin.app' " +
                                                  std::string(R"('/opt/Bob'"'"'s Apps/Vobbin.app.updating')") +
                                                  " && '/h/plutil' -replace VobbinDevMode"));
}

struct LocationCase {
  const char* name;
  std::string bundle;
  // Paths for which the probe reports a problem; a row with three empty sets describes a place
  // where nothing stands in the way.
  std::set<std::string> mountFolders, readOnly, notWritable;
  bool replaceable;
};

TEST(LocationRule, Table) {
  // In the second row /opt/Apps/x/../Vobbin.app/ becomes /opt/Apps/Vobbin.app before the probe is
  // asked, so the unwritable /opt/Apps/x does not count. Both the bundle and its parent have to be
  // writable, because the swap renames the bundle inside the parent.
  const LocationCase cases[] = {
      {"writable place", "/opt/Apps/Vobbin.app", {}, {}, {}, true},
      {"standardized first", "/opt/Apps/x/../Vobbin.app/", {}, {}, {"/opt/Apps/x"}, true},
      {"not an app folder", "/opt/Apps/Vobbin", {}, {}, {}, false},
      {"extension in another case", "/opt/Apps/Vobbin.App", {}, {}, {}, false},
      {"a bare extension", "/opt/Apps/.app", {}, {}, {}, false},
      {"in an unpacked image", "/w/vobbin-mount-abc123/Vobbin.app", {"/w/vobbin-mount-abc123/Vobbin.app"}, {}, {},
       false},
      {"read-only file system", "/opt/Apps/Vobbin.app", {}, {"/opt/Apps/Vobbin.app"}, {}, false},
      {"parent not writable", "/opt/Apps/Vobbin.app", {}, {}, {"/opt/Apps"}, false},
      {"bundle not writable", "/opt/Apps/Vobbin.app", {}, {}, {"/opt/Apps/Vobbin.app"}, false},
      {"no bundle", "", {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    // The callbacks compare whole paths, so a row matches just when the rule asks about exactly
    // the path listed, not one below it.
    LocationProbe probe{
        .inMountFolder = [&](const std::string& p) { return c.mountFolders.count(p) > 0; },
        .onReadOnlyFileSystem = [&](const std::string& p) { return c.readOnly.count(p) > 0; },
        .writable = [&](const std::string& p) { return c.notWritable.count(p) == 0; },
    };
    EXPECT_EQ(canAutoReplace(c.bundle, probe), c.replaceable) << c.name;
  }
}

TEST(ChooseApplication, Table) {
  struct Case {
    const char* name;
    std::vector<FolderEntry> entries;
    std::optional<std::string> chosen;
  };
  // The flag is realFolder. Beta.app wins over Zeta.app although it is listed later, so the answer
  // does not depend on the order in which a folder is read. The extension is compared with its
  // case, and .app alone has no name in front of it.
  const Case cases[] = {
      {"Vobbin.app wins", {{"Alpha.app", true}, {"Vobbin.app", true}}, "Vobbin.app"},
      {"else the first by name", {{"Zeta.app", true}, {"Beta.app", true}, {"notes", true}}, "Beta.app"},
      {"a link is no candidate", {{"Vobbin.app", false}, {"Other.app", true}}, "Other.app"},
      {"nor a file or another extension", {{"X.app", false}, {"Vobbin.APP", true}, {".app", true}}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseApplication(c.entries), c.chosen) << c.name;
}

TEST(ListFolder, TellsRealFoldersFromLinksAndFiles) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.file("Real.app"));
  // The link bears the preferred name, so chooseApplication would pick it if links counted as
  // folders.
  std::filesystem::create_directory_symlink(dir.file("Real.app"), dir.file("Vobbin.app"));
  dir.write("File.app", "x");
  auto entries = listFolder(dir.path());
  // Directory iteration has no fixed order, so the entries are compared through a sorted map.
  std::map<std::string, bool> kinds;
  for (const auto& e : entries) kinds[e.name] = e.realFolder;
  EXPECT_EQ(kinds, (std::map<std::string, bool>{{"File.app", false}, {"Real.app", true}, {"Vobbin.app", false}}));
  EXPECT_EQ(chooseApplication(entries), "Real.app");
  EXPECT_TRUE(listFolder(dir.file("missing")).empty());
}

std::string entitiesPlist(const std::string& entities) {
  // The entities are inserted unescaped, so callers must pass well-formed XML.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>system-entities</key><array>)" +
         entities + "</array></dict></plist>";
}

TEST(AttachOutput, Table) {
  const std::string noMount = "<dict><key>content-hint</key><string>x</string></dict>";
  auto mount = [](const std::string& path) {
    return "<dict><key>mount-point</key><string>" + path + "</string></dict>";
  };
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> mountPoint;
  };
  // A dictionary without a mount point is skipped, but an entity of another type voids the whole
  // answer, even with a good mount point after it. A relative path such as m1 is refused as well.
  const Case cases[] = {
      {"the first entity with a mount point", entitiesPlist(noMount + mount("/w/m1") + mount("/w/m2")), "/w/m1"},
      {"no entity has one", entitiesPlist(noMount + noMount), std::nullopt},
      {"empty list", entitiesPlist(""), std::nullopt},
      {"an entity that is no dictionary", entitiesPlist("<string>/w/m</string>" + mount("/w/m1")), std::nullopt},
      {"mount point not text", entitiesPlist("<dict><key>mount-point</key><integer>1</integer></dict>"),
       std::nullopt},
      {"relative mount point", entitiesPlist(mount("m1")), std::nullopt},
      {"entities not a list", R"(<plist version="1.0"><dict><key>system-entities</key><dict/></dict></plist>)",
       std::nullopt},
      {"top level not a dictionary", R"(<plist version="1.0"><array/></plist>)", std::nullopt},
      {"not a property list", "attach failed\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mountPointFromAttachOutput(c.output), c.mountPoint) << c.name;
}

TEST(CleanupCommands, QuoteEveryPath) {
  EXPECT_EQ(codeZipCleanup("/w/code-extract-A", "/w/it's.zip"), R"(rm -rf '/w/code-extract-A' '/w/it'"'"'s.zip')");
  // The image is deleted on a line of its own, so this happens whether or not the detach succeeds.
  EXPECT_EQ(imageCleanup("/a b/hdiutil", "/w/m", "/w/p.dmg"),
            "'/a b/hdiutil' detach '/w/m' -force >/dev/null 2>&1 || true\nrm -f '/w/p.dmg'");
}

}  // namespace
}  // namespace vobbin::updater
