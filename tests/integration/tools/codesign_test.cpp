// codesign against sealed fixture bundles: the tamper table, seals of the
// wrong shape, ad hoc re-sealing, trusted keys and the version floor.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "bundle_kit/seal.h"
#include "support/temp_dir.h"
#include "tool_harness.h"

namespace vobbin::test {
namespace {

namespace fs = std::filesystem;

// Key A is the one verifyTrusted accepts. Key B makes equally valid signatures but is not in that
// key file, which separates a sound seal from a trusted one.
class CodesignTest : public ::testing::Test {
 public:  // the tamper rows reach the fixture through a reference
  void SetUp() override {
    keysA = makeKeys(dir.path(), "a");
    keysB = makeKeys(dir.path(), "b");
  }

  // A fresh bundle in its own folder, sealed and signed with `keys`.
  std::string signedBundle(const KeyPair& keys, const BundleSpec& spec = {}) {
    // The counter gives b1, b2 and so on, so bundles made within one test never share a folder.
    std::string folder = dir.file("b" + std::to_string(++count));
    fs::create_directories(folder);
    std::string app = makeBundle(folder, spec);
    auto run = runTool("vobbin-package", {"sign", "--key", keys.privatePath, app});
    // ASSERT cannot be used in a function that returns a value, so a failed signing is recorded
    // here and the path is returned all the same.
    EXPECT_EQ(run.status, 0) << run.err;
    return app;
  }

  // Extra options go between the fixed flags and the bundle path, which stays the last argument.
  ToolRun verify(const std::string& app, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--verify", "--deep", "--strict"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(app);
    return runTool("codesign", args);
  }

  ToolRun verifyTrusted(const std::string& app) { return verify(app, {"--trusted-keys", keysA.publicPath}); }

  // Rewrites the seal with `edit` applied and signs it again with `keys`,
  // as someone holding the key (or forging entries) would.
  void reseal(const std::string& app, const KeyPair& keys, const std::function<void(tools::Seal&)>& edit) {
    // Works in the order parse, edit, sign, write. Void because of the assertions: if one fails,
    // the old seal stays on disk and the caller continues.
    auto seal = tools::parseSeal(readFile(app + "/" + tools::kSealPath));
    ASSERT_TRUE(seal.ok());
    edit(seal.value());
    auto key = tools::SigningKey::fromPem(readFile(keys.privatePath));
    ASSERT_TRUE(key.ok());
    // The signature covers the body built from the entries, so it has to be computed after the
    // edit.
    auto signature = key.value().sign(tools::sealBody(seal.value().entries));
    ASSERT_TRUE(signature.ok());
    // The public key is stored beside the signature, so both are replaced together when the signer
    // changes.
    seal.value().signature = tools::SealSignature{key.value().publicKey(), signature.value()};
    writeFile(app + "/" + tools::kSealPath, tools::serializeSeal(seal.value()));
  }

  // Keeps the entries sorted by path, since a seal with entries out of order is refused for its
  // shape and the row would then fail for the wrong reason.
  static void addEntry(tools::Seal& seal, tools::SealEntry entry) {
    seal.entries.push_back(std::move(entry));
    std::sort(seal.entries.begin(), seal.entries.end(),
              [](const tools::SealEntry& a, const tools::SealEntry& b) { return a.path < b.path; });
  }

  static tools::SealEntry linkEntry(const std::string& path, const std::string& target) {
    tools::SealEntry entry;
    entry.kind = tools::SealEntry::Kind::Link;
    entry.path = path;
    entry.linkTarget = target;
    return entry;
  }

  // Holds the key files as well as the bundles, so the key paths are good only while the fixture
  // lives.
  TempDir dir;
  KeyPair keysA, keysB;
  int count = 0;
};

// Checks each change twice, without and with trusted keys. 1 and 1 means that the seal or the tree
// is bad in itself; 0 and 1 means that the seal matches the tree but key A did not sign it.
TEST_F(CodesignTest, TamperTable) {
  struct Row {
    const char* name;
    std::function<void(CodesignTest&, const std::string&)> tamper;
    int plain;            // exit status of --verify --deep --strict
    int trusted;          // ... with --trusted-keys (key A)
    const char* message;  // part of the trusted run's message
  };
  // Flips one bit in the middle byte and writes the file back with its old mode. Size and
  // permissions stay the same, so only the digest can give the change away. The file must have
  // content.
  auto flipByte = [](const std::string& path) {
    std::string bytes = readFile(path);
    bytes[bytes.size() / 2] ^= 0x01;
    writeFile(path, bytes, modeOf(path));
  };
  // The empty message of the first row matches any output, because searching for an empty string
  // succeeds at position 0.
  const Row rows[] = {
      {"untouched", [](CodesignTest&, const std::string&) {}, 0, 0, ""},
      {"byte in the executable",
       [&](CodesignTest&, const std::string& app) { flipByte(app + "/Contents/MacOS/Vobbin"); }, 1, 1, "item changed"},
      {"byte in a page script",
       [&](CodesignTest&, const std::string& app) { flipByte(app + "/Contents/Resources/pet.js"); }, 1, 1,
       "item changed"},
      {"file added",
       [](CodesignTest&, const std::string& app) { writeFile(app + "/Contents/Resources/extra.js", "x"); }, 1, 1,
       "not in the seal"},
      {"empty folder added",
       [](CodesignTest&, const std::string& app) { fs::create_directory(app + "/Contents/Plugins"); }, 1, 1,
       "not in the seal"},
      {"file removed", [](CodesignTest&, const std::string& app) { fs::remove(app + "/Contents/Resources/pet.js"); },
       1, 1, "missing"},
      {"executable bit dropped",
       [](CodesignTest&, const std::string& app) { ::chmod((app + "/Contents/MacOS/Vobbin").c_str(), 0644); }, 1, 1,
       "item changed"},
      {"link pointed elsewhere inside",
       [](CodesignTest&, const std::string& app) {
         // The new target exists and lies inside the bundle, so nothing but the sealed target can
         // show the change.
         fs::remove(app + "/Contents/Resources/settings-link.html");
         fs::create_symlink("pet.js", app + "/Contents/Resources/settings-link.html");
       },
       1, 1, "item changed"},
      {"version raised in Info.plist",
       [](CodesignTest&, const std::string& app) {
         std::string info = readFile(app + "/Contents/Info.plist");
         // Old and new version are both five characters long, so the file keeps its size.
         info.replace(info.find("1.0.0"), 5, "9.0.0");
         writeFile(app + "/Contents/Info.plist", info);
       },
       1, 1, "item changed"},
      {"setuid executable",
       [](CodesignTest&, const std::string& app) { ::chmod((app + "/Contents/MacOS/Vobbin").c_str(), 04755); }, 1, 1,
       "setuid"},
      {"fifo added and sealed",
       [](CodesignTest& t, const std::string& app) {
         ::mkfifo((app + "/Contents/Resources/pipe").c_str(), 0644);
         // Listing the pipe under a valid signature from key A rules out a failure for an unlisted
         // item; what remains is the refusal of special files.
         t.reseal(app, t.keysA, [](tools::Seal& seal) {
           tools::SealEntry entry;
           entry.path = "Contents/Resources/pipe";
           // A digest of the right length, so that the seal parses and the check gets as far as
           // the pipe itself.
           entry.sha256 = std::string(64, '0');
           addEntry(seal, entry);
         });
       },
       1, 1, "special file"},
      {"link outside, sealed by the key holder",
       [](CodesignTest& t, const std::string& app) {
         // The link is really on disk and matches its signed entry, so even the trusted key cannot
         // vouch for a link that leaves the bundle.
         fs::create_symlink("../../../../../../../../etc/passwd", app + "/Contents/Resources/passwd");
         t.reseal(app, t.keysA,
                  [](tools::Seal& seal) { addEntry(seal, linkEntry("Contents/Resources/passwd", "../../../../../../../../etc/passwd")); });
       },
       1, 1, "leaves the bundle"},
      {"link outside through a link inside",
       [](CodesignTest& t, const std::string& app) {
         // up -> ".." stays inside, but "up/../.." is the bundle's parent.
         fs::create_symlink("..", app + "/Contents/Resources/up");
         // Read as text from Contents/Resources, this target is just Contents. Followed for real,
         // up leads to Contents, the first .. to the bundle and the second to its parent.
         fs::create_symlink("up/../..", app + "/Contents/Resources/away");
         t.reseal(app, t.keysA, [](tools::Seal& seal) {
           addEntry(seal, linkEntry("Contents/Resources/up", ".."));
           addEntry(seal, linkEntry("Contents/Resources/away", "up/../.."));
         });
       },
       1, 1, "leaves the bundle"},
      {"re-sealed ad hoc",
       [](CodesignTest&, const std::string& app) {
         writeFile(app + "/Contents/Resources/extra.js", "x");
         // Sealing after the file was added makes the seal match the tree again, so the plain
         // check passes. Without a signature it cannot satisfy the trusted one.
         EXPECT_EQ(runTool("codesign", {"--force", "--sign", "-", app}).status, 0);
       },
       0, 1, "ad hoc"},
      {"signed with another key",
       [](CodesignTest& t, const std::string& app) {
         writeFile(app + "/Contents/Resources/extra.js", "x");
         // The new signature is valid and covers the added file; only the question of whose key it
         // is can fail.
         EXPECT_EQ(runTool("vobbin-package", {"sign", "--key", t.keysB.privatePath, app}).status, 0);
       },
       0, 1, "not signed by a trusted key"},
      {"signature line removed",
       [](CodesignTest&, const std::string& app) {
         std::string seal = readFile(app + "/" + tools::kSealPath);
         // Cuts from the last signature line to the end. The entries still match the tree, so what
         // is left is a sound ad hoc seal.
         writeFile(app + "/" + tools::kSealPath, seal.substr(0, seal.rfind("s ed25519 ")));
       },
       0, 1, "ad hoc"},
      {"signature bytes changed",
       [](CodesignTest&, const std::string& app) {
         std::string seal = readFile(app + "/" + tools::kSealPath);
         // The last character before the closing line break. A 0 becomes 1 and anything else
         // becomes 0, so it always changes while the line keeps its length.
         char& last = seal[seal.size() - 2];
         last = last == '0' ? '1' : '0';
         writeFile(app + "/" + tools::kSealPath, seal);
       },
       1, 1, "invalid signature"},
      {"seal edited to match a changed file",
       [&](CodesignTest&, const std::string& app) {
         flipByte(app + "/Contents/Resources/pet.js");
         auto scanned = tools::scanBundle(app);
         ASSERT_TRUE(scanned.ok());
         auto seal = tools::parseSeal(readFile(app + "/" + tools::kSealPath));
         ASSERT_TRUE(seal.ok());
         // Takes fresh entries from the altered tree but keeps the old signature. Every item now
         // matches, yet the signature was made over the earlier entries. The plain check fails as
         // well: a signature that is present has to hold even when no keys are named.
         seal.value().entries = scanned.value();
         writeFile(app + "/" + tools::kSealPath, tools::serializeSeal(seal.value()));
       },
       1, 1, "invalid signature"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new bundle for each row, so no change carries over to the next.
    std::string app = signedBundle(keysA);
    row.tamper(*this, app);
    auto plain = verify(app);
    EXPECT_EQ(plain.status, row.plain) << plain.err;
    auto trusted = verifyTrusted(app);
    EXPECT_EQ(trusted.status, row.trusted) << trusted.err;
    // Only the trusted run's message is compared; the plain run is judged by its status.
    EXPECT_NE(trusted.err.find(row.message), std::string::npos) << trusted.err;
  }
}

TEST_F(CodesignTest, VersionFloorComesFromTheSealedInfoPlist) {
  struct Row {
    const char* version;
    int status;
  };
  // The floor is 1.0.0 and an equal version does not pass. 2.0 and 2.0.x are refused although they
  // begin with a higher number: a version without three numeric parts is never taken as newer.
  const Row rows[] = {{"0.9.9", 1}, {"1.0.0", 1}, {"1.0.1", 0}, {"1.10.0", 0}, {"2.0", 1}, {"2.0.x", 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    BundleSpec spec;
    spec.version = row.version;
    // The version is in place before signing, so seal and key are in order and the status depends
    // on the version alone.
    std::string app = signedBundle(keysA, spec);
    auto run = verify(app, {"--trusted-keys", keysA.publicPath, "--newer-than", "1.0.0"});
    EXPECT_EQ(run.status, row.status) << run.err;
    if (row.status != 0) {
      EXPECT_NE(run.err.find("is not newer than 1.0.0"), std::string::npos) << run.err;
    }
  }
}

// Writes each malformed seal over the same untouched bundle, so the tree is never the reason for a
// refusal.
TEST_F(CodesignTest, SealsOfTheWrongShapeAreRefused) {
  std::string app = signedBundle(keysA);
  std::string sealPath = app + "/" + tools::kSealPath;
  const std::string good = readFile(sealPath);
  // Proves the starting point: the unedited seal passes, so the failures below come from the
  // edits.
  ASSERT_EQ(verify(app).status, 0);
  // A seal without a signature passes the plain check when it is well formed. Rows built on this
  // text therefore fail for their shape and not because an edit broke the signature.
  std::string unsignedSeal = good.substr(0, good.rfind("s ed25519 "));
  // Returns the first line with this prefix, line break included. In "h\nf x 1\n" the prefix "f x
  // " is found after the break at 1, so the line starts at 2, ends with the break at 7, and six
  // characters come back. The header line has no break before it and cannot match.
  auto lineOf = [&](const std::string& prefix) {
    size_t at = good.find("\n" + prefix) + 1;
    return good.substr(at, good.find('\n', at) - at + 1);
  };
  std::string execLine = lineOf("f x ");
  // Removes the first occurrence. The line has to be present, since erasing from a failed search
  // throws.
  auto without = [&](const std::string& text, const std::string& line) {
    std::string out = text;
    out.erase(out.find(line), line.size());
    return out;
  };
  // Changes only the first occurrence, in its own copy of the text. If the pattern is absent,
  // replace throws, so a row cannot quietly test an unedited seal.
  auto replaced = [&](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Row {
    const char* name;
    std::string seal;
  };
  // Most rows change one detail of a good seal. The digest row keeps "f x", the size and the path
  // and swaps in 64 letters A; it finds the path by the last space, so the executable's path must
  // contain none. The short signature loses two characters but keeps its line break.
  const Row rows[] = {
      {"empty", ""},
      {"other header", replaced(good, "vobbin-seal 1", "vobbin-seal 2")},
      {"no final line break", good.substr(0, good.size() - 1)},
      {"line breaks with carriage returns", replaced(good, "\nd Contents\n", "\r\nd Contents\r\n")},
      {"unknown entry", replaced(unsignedSeal, "d Contents\n", "d Contents\nq Contents/x\n")},
      {"entries out of order", without(unsignedSeal, execLine) + execLine},
      {"entry twice", replaced(unsignedSeal, execLine, execLine + execLine)},
      {"upper-case digest",
       replaced(unsignedSeal, execLine, execLine.substr(0, execLine.find(' ', 4) + 1) +
                                            std::string(64, 'A') + execLine.substr(execLine.rfind(' ')))},
      {"size with a leading zero", replaced(unsignedSeal, "f x ", "f x 0")},
      {"bad executable mark", replaced(unsignedSeal, "f x ", "f y ")},
      {"path with ..", replaced(unsignedSeal, "d Contents\n", "d Contents\nd Contents/../x\n")},
      {"absolute path", replaced(unsignedSeal, "d Contents\n", "d /Contents\n")},
      {"lower-case escape", replaced(unsignedSeal, "settings-link.html", "settings%2dlink.html")},
      {"the seal listing itself",
       replaced(unsignedSeal, "d Contents/MacOS\n", "d Contents/MacOS\nf - 1 " + std::string(64, '0') + " Contents/CodeSeal\n")},
      {"signature line not last", replaced(good, "vobbin-seal 1\n", "vobbin-seal 1\n" + lineOf("s ed25519"))},
      {"short signature", good.substr(0, good.size() - 3) + "\n"},
      {"two signatures", good + lineOf("s ed25519")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(sealPath, row.seal);
    auto run = verify(app);
    EXPECT_EQ(run.status, 1) << run.err;
    // Asks for the word seal in the message, so that a failure over some bundle item would not
    // count.
    EXPECT_NE(run.err.find("seal"), std::string::npos) << run.err;
  }

  // Neither a missing seal nor one reached through a link counts.
  fs::remove(sealPath);
  EXPECT_NE(verify(app).err.find("not signed at all"), std::string::npos);
  writeFile(dir.file("elsewhere-seal"), good);
  // The linked file holds the very bytes that passed at the start, so the link alone is the reason
  // for the refusal.
  fs::create_symlink(dir.file("elsewhere-seal"), sealPath);
  EXPECT_EQ(verify(app).status, 1);
}

TEST_F(CodesignTest, AdHocSealing) {
  std::string folder = dir.file("adhoc");
  fs::create_directories(folder);
  std::string app = makeBundle(folder);
  // makeBundle alone leaves a bundle without a seal, which is reported differently from a broken
  // one.
  EXPECT_NE(verify(app).err.find("not signed at all"), std::string::npos);

  auto signedRun = runTool("codesign", {"--force", "--sign", "-", app});
  ASSERT_EQ(signedRun.status, 0) << signedRun.err;
  EXPECT_EQ(verify(app).status, 0);
  // An ad hoc seal lists the items but has no signature line.
  EXPECT_EQ(readFile(app + "/" + tools::kSealPath).find("s ed25519"), std::string::npos);

  // Without --force an existing seal stays; identities are not offered.
  EXPECT_NE(runTool("codesign", {"--sign", "-", app}).err.find("already signed"), std::string::npos);
  // A dash is accepted as the identity above; a name is refused, even with --force.
  EXPECT_EQ(runTool("codesign", {"--force", "--sign", "Developer", app}).status, 1);

  // A tree that cannot pass a check is not sealed at all.
  const std::string before = readFile(app + "/" + tools::kSealPath);
  // Only a link to an absolute path is added, and --force is given, so the refusal comes from the
  // tree and not from the existing seal.
  fs::create_symlink("/etc", app + "/Contents/Resources/etc");
  auto refused = runTool("codesign", {"--force", "--sign", "-", app});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("leaves the bundle"), std::string::npos) << refused.err;
  // The tree is checked before the old seal is given up, so a refused run leaves that seal byte
  // for byte.
  EXPECT_EQ(readFile(app + "/" + tools::kSealPath), before);
  // Takes the link away again, so that the next refusal can only be about the pipe.
  fs::remove(app + "/Contents/Resources/etc");
  ::mkfifo((app + "/Contents/Resources/pipe").c_str(), 0600);
  EXPECT_NE(runTool("codesign", {"--force", "--sign", "-", app}).err.find("special file"), std::string::npos);
}

// The bundle is signed with key B, so a plain check would pass and each result here is decided by
// the key file.
TEST_F(CodesignTest, TrustedKeyFiles) {
  std::string app = signedBundle(keysB);
  // Any listed key will do.
  writeFile(dir.file("both.pem"), readFile(keysA.publicPath) + readFile(keysB.publicPath));
  // Key B comes second in the joined file, so the reader has to go on past the first key.
  EXPECT_EQ(verify(app, {"--trusted-keys", dir.file("both.pem")}).status, 0);

  // A key file that cannot be read fails even an intact bundle.
  writeFile(dir.file("garbage.pem"), "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n");
  // The private key file belongs to the very pair that signed the bundle, and it is still not
  // accepted as a list of public keys.
  const std::string files[] = {dir.file("missing.pem"), keysB.privatePath, dir.file("garbage.pem")};
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(verify(app, {"--trusted-keys", file}).status, 1);
  }
}

}  // namespace
}  // namespace vobbin::test
