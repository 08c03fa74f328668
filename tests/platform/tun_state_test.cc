/*
 * Checks how the description of an active tunnel becomes text and comes back, and how resolver
 * files are recognised and rewritten. Records are first encoded and decoded in memory, then
 * damaged text is decoded with the exact error message expected, and then a record goes through a
 * folder on disk. The resolver tests build their files in a temporary folder, so the machine's own
 * resolver file is not touched.
 */
#include "platform/tun_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "testing/testing.h"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

TEST(TunRecord, RoundTrips) {
  // The third backup holds lines such as "dns none" and "resolv.conf 3" that are also record keys,
  // so decoding must take the backup by its length and not line by line. An empty backup with a
  // path, as for utun3, is a valid record too.
  const TunRecord cases[] = {
      {"utun0", "", {}, TunDNSMethod::none, "", ""},
      {"utun1", "192.168.1.1", {"198.51.100.7", "203.0.113.8"}, TunDNSMethod::resolved, "", ""},
      // A backup that looks like record lines, without a final newline.
      {"utun2", "10.0.0.1", {"198.51.100.7"}, TunDNSMethod::resolvConf, "/etc/resolv.conf",
       "nameserver 1.1.1.1\ndns none\nresolv.conf 3\nbypass 9.9.9.9"},
      {"utun3", "", {}, TunDNSMethod::resolvConf, "/etc/resolv.conf", ""},
      // Service names with blanks and slashes; a service without servers.
      {"utun4", "192.168.1.1", {"198.51.100.7"}, TunDNSMethod::networksetup, "", "",
       {{"Wi-Fi", {"192.168.1.1", "2001:db8::53"}}, {"USB 10/100 LAN", {}}, {"Thunderbolt Bridge", {"1.1.1.1"}}}},
  };
  for (const auto& rec : cases) {
    SCOPED_TRACE(rec.device);
    auto back = decodeTunRecord(encodeTunRecord(rec));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, rec);
  }
}

TEST(TunRecord, DamagedRecordsAreRefused) {
  const std::string good = encodeTunRecord({"utun0", "10.0.0.1", {}, TunDNSMethod::resolvConf, "/r", "abc\n"});
  struct Case {
    std::string text;
    std::string error;
  };
  // In the last two cases the stored length must match the backup exactly: good ends with the four
  // bytes "abc\n", and three bytes or five are both refused.
  const Case cases[] = {
      {"", "global mode record: incomplete"},
      {"device utun0\n", "global mode record: incomplete"},
      {"device utun0\ndns none", "global mode record: unterminated line"},
      {"device utun0\ndns nope\n", "global mode record: unknown dns method nope"},
      {"colour blue\ndns none\n", "global mode record: unknown key colour"},
      {"dns networksetup\nserver 1.1.1.1\n", "global mode record: server without a service"},
      {"dns networksetup\nservice \n", "global mode record: service without a name"},
      {"dns resolv.conf\nresolv.conf 0\n", "global mode record: resolver file without a path"},
      {"dns resolv.conf\npath /r\nresolv.conf x\n", "global mode record: bad length x"},
      {good.substr(0, good.size() - 1), "global mode record: resolver backup cut short"},
      {good + "x", "global mode record: resolver backup cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decodeTunRecord(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(TunRecord, FileWriteReadRemove) {
  testing::TempDir dir;
  // The outer dereference opens the result, and the inner value tells whether a record exists: a
  // folder without one is a success with nothing in it, not an error.
  EXPECT_FALSE(*readTunRecord(dir.path()));
  TunRecord rec{"utun0", "10.0.0.1", {"198.51.100.7"}, TunDNSMethod::resolved, "", ""};
  ASSERT_TRUE(writeTunRecord(dir.path(), rec));
  auto back = readTunRecord(dir.path());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, rec);
  removeTunRecord(dir.path());
  EXPECT_FALSE(*readTunRecord(dir.path()));
}

TEST(ResolverFile, OursOnlyWhenEveryNameserverIsTheDevice) {
  // One foreign nameserver is enough to make the file not ours, a commented line does not count,
  // and a file without any nameserver is not ours either.
  const std::pair<std::string, bool> cases[] = {
      {tunResolvConf(), true},
      {"nameserver 10.111.222.53\n", true},
      {"nameserver\t10.111.222.53\nsearch lan\n", true},
      {"nameserver 10.111.222.53\nnameserver 192.168.1.1\n", false},
      {"nameserver 192.168.1.1\n", false},
      {"# nameserver 10.111.222.53\n", false},
      {"", false},
  };
  for (const auto& [text, ours] : cases) EXPECT_EQ(isTunResolvConf(text), ours) << text;
}

TEST(ResolverFile, ResolvedServesWhenItsStubIsTheNameserverAndItRuns) {
  struct Case {
    std::string resolv;
    bool runs;
    bool want;
  };
  const Case cases[] = {
      {"nameserver 127.0.0.53\noptions edns0\n", true, true},
      {"# stub\nnameserver 127.0.0.54\n", true, true},
      {"nameserver 127.0.0.53\n", false, false},
      {"nameserver 192.168.1.1\nnameserver 127.0.0.53\n", true, false},
      {"search lan\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolv);
    testing::TempDir dir;
    std::ofstream(dir / "resolv.conf") << c.resolv;
    if (c.runs) fs::create_directories(dir / "resolve");
    EXPECT_EQ(resolvedManagesDNS(dir / "resolv.conf", dir / "resolve"), c.want);
  }
  testing::TempDir dir;
  fs::create_directories(dir / "resolve");
  EXPECT_FALSE(resolvedManagesDNS(dir / "missing", dir / "resolve"));
  // A link to resolved's own file with the uplink servers in it.
  std::ofstream(dir / "resolve" / "resolv.conf") << "nameserver 192.168.1.1\n";
  fs::create_symlink(dir / "resolve" / "resolv.conf", dir / "linked.conf");
  EXPECT_TRUE(resolvedManagesDNS(dir / "linked.conf", dir / "resolve"));
  // Takes the link's target away as well, so the link now dangles and the answer must turn false.
  fs::remove_all(dir / "resolve");
  EXPECT_FALSE(resolvedManagesDNS(dir / "linked.conf", dir / "resolve"));
}

TEST(ResolverFile, RewriteKeepsTheFileItselfAndNeverCreatesOne) {
  testing::TempDir dir;
  const fs::path f = dir / "resolv.conf";
  // Longer than the new text: a write that did not cut the file would leave old bytes behind the
  // new line.
  std::ofstream(f) << "nameserver 192.168.1.1\nnameserver 192.168.1.2\nsearch a.very.long.search.list\n";
  // A second name for the same file stands in for a bind mount: it sees the
  // new contents only if the file is written through.
  fs::create_hard_link(f, dir / "mounted");
  ASSERT_TRUE(rewriteInPlace(f, "nameserver 10.111.222.53\n"));
  EXPECT_EQ(*readWholeFile(dir / "mounted"), "nameserver 10.111.222.53\n");
  EXPECT_EQ(fs::hard_link_count(f), 2u);
  auto r = rewriteInPlace(dir / "absent", "x");
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

}  // namespace
}  // namespace zv::platform
