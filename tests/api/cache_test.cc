/*
 * Checks how the API cache is sealed and how its file is loaded and saved. The Seal tests work on
 * strings in memory; the APICache tests put bytes in a temporary folder, load them, and look at
 * the record, the error and the files left behind. Two of them also change the process-wide
 * settings, from which a root domain is turned into a URL, and put the old ones back at the end.
 * Within a test, later steps often start from the file an earlier one wrote.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/api/discovery.h"
#include "core/api/seal.h"
#include "core/settings/settings.h"
#include "testing/testing.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Permission bits only: a regular file's 0100600 becomes 0600. A failed stat gives -1, which
// equals no real mode.
int modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

TEST(Seal, RoundTripAndFreshNonce) {
  const std::vector<std::string> plains = {"", "x", std::string(1000, 'z'), R"({"url":"https://api.x.com"})"};
  for (const auto& p : plains) {
    auto a = gcmSeal(p, "");
    auto b = gcmSeal(p, "");
    ASSERT_TRUE(a && b);
    // The sealed form adds just nonce and tag, so its length reveals the plaintext's length, and
    // an empty text still gives a full nonce and tag.
    EXPECT_EQ(a->size(), p.size() + kGCMNonceSize + kGCMTagSize);
    // GCM must not reuse a nonce under one key, so sealing the same text twice has to give
    // different bytes.
    EXPECT_NE(*a, *b);  // a new nonce every time
    auto open = gcmOpen(*a, "");
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_EQ(*open, p);
  }
}

TEST(Seal, TamperTruncationWrongKeyAndContext) {
  const std::string plain = R"({"url":"https://api.x.com","token":"t"})";
  auto sealed = encryptAPICache(plain).value();
  // One flipped bit anywhere: nonce, ciphertext or tag.
  for (std::size_t at : {std::size_t{0}, kGCMNonceSize, kGCMNonceSize + 5, sealed.size() - 1}) {
    // Starts from the intact bytes each round, so exactly one bit is wrong.
    std::string bad = sealed;
    bad[at] ^= 0x01;
    EXPECT_FALSE(decryptAPICache(bad)) << "flip at " << at;
  }
  // Nonce and tag take 12 + 16 = 28 bytes. At 27 the input is refused for its length with a
  // message of its own; at 28 it could hold an empty text, so it has to fail on the tag.
  auto too_short = decryptAPICache(sealed.substr(0, 27));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), "ciphertext too short");
  EXPECT_FALSE(decryptAPICache(sealed.substr(0, 28)));
  EXPECT_FALSE(decryptAPICache(sealed.substr(0, sealed.size() - 1)));
  // The tag is taken from the end, so one added byte shifts it and the check fails.
  EXPECT_FALSE(decryptAPICache(sealed + "x"));

  std::string other = base_secret();
  other[0] ^= 0x40;
  EXPECT_FALSE(gcmOpenWith(other, sealed, ""));
  // The same call with the unchanged secret succeeds, which shows that the key alone caused the
  // failure above.
  EXPECT_TRUE(gcmOpenWith(base_secret(), sealed, ""));
  // Another context is another key.
  auto node = gcmSeal(plain, "node").value();
  // The context goes into the key derivation, so bytes sealed for "node" do not open under the
  // empty context.
  EXPECT_FALSE(gcmOpen(node, ""));
  EXPECT_EQ(gcmOpen(node, "node").value(), plain);
  EXPECT_EQ(gcmKey(base_secret(), "").size(), 32u);
  EXPECT_NE(gcmKey(base_secret(), ""), gcmKey(base_secret(), "node"));
}

TEST(APICache, MissingNoiseAndPlainFiles) {
  testing::TempDir dir;
  auto path = dir / "cache.bin";
  // A missing file is a success holding no record, not an error, hence one check on the result and
  // one on the optional inside it.
  auto missing = loadAPICache(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // Opens (sealed or plain JSON) but holds no valid record: deleted.
  const std::vector<std::string> invalid = {
      "{\"url\":\"\"}",                           // no URL
      "{\"url\":\"ftp://x\"}",                    // not http(s)
      "{\"url\":7}",                              // wrong type
      encryptAPICache("{\"url\":\"nope\"}").value(),  // sealed, but no valid URL
  };
  for (const auto& bytes : invalid) {
    // Written anew each round because the load before it deleted the file.
    testing::write_file(path, bytes);
    auto r = loadAPICache(path);
    ASSERT_FALSE(r) << bytes;
    // Here the caller gets an error, saying the content was invalid and has been deleted. No .bad
    // copy is left, since the bytes could be read and held nothing to save.
    EXPECT_EQ(r.error().message(), "缓存内容无效，已删除");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(dir / "cache.bin.bad"));
  }

  // Cannot be opened: it may hold a sign-in sealed by another build, so it
  // is moved aside (one kept, the newest), logged, and counts as no file.
  auto good = encryptAPICache(R"({"url":"https://api.x.com","token":"t"})").value();
  // A secret differing in one byte stands for another build's.
  std::string otherSecret = base_secret();
  otherSecret[3] ^= 0x11;
  const std::vector<std::pair<const char*, std::string>> unreadable = {
      {"noise, too short to open", std::string(27, '\x5a')},
      {"truncated seal", good.substr(0, good.size() - 3)},
      {"sealed by another secret", gcmSealWith(otherSecret, R"({"url":"https://api.x.com"})", "").value()},
      {"empty file", ""},
      {"JSON but not an object", "[1,2]"},
  };
  for (const auto& [name, bytes] : unreadable) {
    std::vector<std::string> logs;
    testing::write_file(path, bytes);
    auto r = loadAPICache(path, [&](const std::string& l) { logs.push_back(l); });
    // Unlike an invalid record, an unreadable file is no error to the caller. The .bad file must
    // equal this round's bytes, which shows that each move replaces the copy before it.
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_FALSE(*r) << name;
    EXPECT_FALSE(fs::exists(path)) << name;
    EXPECT_EQ(testing::read_file(dir / "cache.bin.bad"), bytes) << name;
    EXPECT_EQ(logs, std::vector<std::string>{"api cache: unreadable, kept as cache.bin.bad"}) << name;
  }
  // Without a log function the line goes to the process log.
  std::vector<std::string> procLogs;
  // The sink holds a reference to procLogs, so the old sink is put back before that vector goes
  // out of scope.
  auto oldSink = set_log_sink([&](std::string_view l) { procLogs.emplace_back(l); });
  testing::write_file(path, std::string(40, '\x01'));
  EXPECT_TRUE(loadAPICache(path));
  set_log_sink(oldSink);
  EXPECT_EQ(procLogs, std::vector<std::string>{"api cache: unreadable, kept as cache.bin.bad"});
  // A later write starts a fresh cache and leaves the kept one alone.
  Config cfg;
  cfg.APIURL = "https://api.x.com/api";
  cfg.APIToken = "fresh";
  // The unreadable file was moved away, so this save starts with no file at the path.
  ASSERT_TRUE(saveAPIStateAt(path, cfg));
  EXPECT_EQ(loadAPICache(path).value().value().Token, "fresh");
  EXPECT_EQ(testing::read_file(dir / "cache.bin.bad"), std::string(40, '\x01'));

  // Plain JSON from an older writer is read, and sealed on the next write.
  testing::write_file(path, R"({"url":"http://127.0.0.1:8080/api/","token":"tok","email":"a@b.c"})");
  auto plain = loadAPICache(path);
  ASSERT_TRUE(plain && *plain);
  // The trailing "/api/" is cut on load; the record keeps the bare base address.
  EXPECT_EQ((*plain)->URL, "http://127.0.0.1:8080");
  ASSERT_TRUE(saveAPICache(path, "http://127.0.0.1:9090/", "direct"));
  std::string raw = testing::read_file(path);
  // Failing to parse as JSON shows that the plain file was replaced by a sealed one.
  EXPECT_TRUE(json::parse(raw, nullptr, false).is_discarded());
  auto again = loadAPICache(path).value().value();
  EXPECT_EQ(again.URL, "http://127.0.0.1:9090");
  EXPECT_EQ(again.Token, "tok");  // kept from the file
  EXPECT_EQ(again.Email, "a@b.c");
  EXPECT_EQ(again.LearnedFrom, "direct");
  EXPECT_EQ(modeOf(path), 0600);
}

TEST(APICache, URLFormsOnLoad) {
  Settings saved = settings();
  Settings s = saved;
  s.api_host_label = "api";
  s.api_port = 443;
  set_settings(s);
  testing::TempDir dir;
  auto path = dir / "cache.bin";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"url":"https://h.example/api/config/"})", "https://h.example"},
      {R"({"url":"https://h.example/config"})", "https://h.example"},
      {R"({"url":"https://h.example/api//"})", "https://h.example"},
      {R"({"url":"https://h.example/x/api/api"})", "https://h.example/x/api"},
      // A valid root wins over whatever the URL held.
      {R"({"url":"http://127.0.0.1:1","api_root":" Example.ORG "})", "https://api.example.org"},
      {R"({"url":"http://127.0.0.1:1","api_root":"bad"})", "http://127.0.0.1:1"},
  };
  // Slashes at the end, one "/config" and one "/api" are cut, in that order. "/api/config/" thus
  // vanishes entirely, while "/x/api/api" loses just its last part and becomes "/x/api".
  for (const auto& [text, want] : cases) {
    testing::write_file(path, encryptAPICache(text).value());
    auto r = loadAPICache(path);
    ASSERT_TRUE(r && *r) << text;
    EXPECT_EQ((*r)->URL, want) << text;
  }
  set_settings(saved);
}

TEST(APICache, StateAndRaceWritesKeepEachOthersFields) {
  Settings saved = settings();
  Settings s = saved;
  s.api_host_label = "api";
  s.api_port = 443;
  set_settings(s);
  testing::TempDir dir;
  // Neither folder exists yet: the save must create both, open to the owner alone.
  auto path = dir / "deep" / "er" / "cache.bin";
  ASSERT_TRUE(saveAPICache(path, "https://api.example.org/", "api(api.example.org) ← 学自 lambda"));
  EXPECT_EQ(modeOf(dir / "deep"), 0700);
  EXPECT_EQ(modeOf(dir / "deep" / "er"), 0700);
  EXPECT_EQ(modeOf(path), 0600);

  Config cfg;
  cfg.APIURL = "";  // no base in the configuration: the file's stays
  cfg.APIToken = "secret-token";
  cfg.APIEmail = "me@example.org";
  // This save owns token and email, and the URL only when the configuration has one. The root
  // "example.org" comes from the first save, which took the "api" label off the host.
  ASSERT_TRUE(saveAPIStateAt(path, cfg));
  auto c = loadAPICache(path).value().value();
  EXPECT_EQ(c.URL, "https://api.example.org");
  EXPECT_EQ(c.Root, "example.org");
  EXPECT_EQ(c.Token, "secret-token");
  EXPECT_EQ(c.LearnedFrom, "api(api.example.org) ← 学自 lambda");
  // The token never appears in the file's bytes.
  EXPECT_EQ(testing::read_file(path).find("secret-token"), std::string::npos);

  // The reverse direction: saveAPICache replaces the URL, root and source but must carry over the
  // sign-in, or learning a new address would sign the user out.
  ASSERT_TRUE(saveAPICache(path, "https://api.other.net", "direct"));
  c = loadAPICache(path).value().value();
  EXPECT_EQ(c.Token, "secret-token");
  EXPECT_EQ(c.Email, "me@example.org");
  EXPECT_EQ(c.Root, "other.net");

  // Now the configuration does have a base, so it replaces the URL, and an IP address yields no
  // root. The cleared token is written as empty and not kept from the file, so a sign-out lasts.
  cfg.APIURL = "http://127.0.0.1:5000/api";
  cfg.APIToken.clear();
  ASSERT_TRUE(saveAPIStateAt(path, cfg));
  c = loadAPICache(path).value().value();
  EXPECT_EQ(c.URL, "http://127.0.0.1:5000");
  EXPECT_EQ(c.Root, "");
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.LearnedFrom, "direct");

  // Keys in their fixed order; empty optional ones left out.
  auto doc = nlohmann::ordered_json::parse(encodeAPICache(c));
  // Token and root are empty at this point, so neither key is written; the email is still set and
  // stays.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "email", "saved_at", "learned_from"}));
  set_settings(saved);
}

}  // namespace
}  // namespace zv
