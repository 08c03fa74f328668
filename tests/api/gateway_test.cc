/*
 * Checks how Lambda requests are signed, sent and read back, from the inside out. The first tests
 * pin the pure steps against fixed answers: signature, digests, header set, key decoding and event
 * text. The last one runs fetchLambda against three loopback servers, so that signing, refusal and
 * unwrapping of the reply are seen end to end. It steers the client through shared settings, which
 * have to be stored again with set_settings before each change of endpoint counts, and which are
 * put back when the test leaves.
 */
#include "core/api/gateway.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/settings/settings.h"
#include "loopback.h"
#include "sandbox/backend.h"
#include "testing/testing.h"

namespace zv {
namespace {

using nlohmann::json;
using testing::Loopback;

const AwsKeyPair kExampleKey{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
const std::string kEmptySHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Cases of the published AWS Signature Version 4 test suite.
TEST(SigV4, PublishedTestSuite) {
  struct Case {
    const char* name;
    std::string method, query;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"get-vanilla", "GET", "", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", "", "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case", "GET", "Param2=value2&Param1=value1",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  // Header names go in with capitals and must come out in lower case in SignedHeaders. The third
  // case lists Param2 before Param1: SigV4 sorts the query by key before hashing, so an unsorted
  // query would give another signature.
  for (const auto& c : cases) {
    SigV4Input in;
    in.method = c.method;
    in.path = "/";
    in.query = c.query;
    in.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    in.amzDate = "20150830T123600Z";
    in.region = "us-east-1";
    in.service = "service";
    in.key = kExampleKey;
    auto out = sigV4(in);
    EXPECT_EQ(out.signature, c.signature) << c.name << "\n" << out.canonicalRequest;
    EXPECT_EQ(out.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=host;x-amz-date, Signature=" + c.signature)
        << c.name;
  }
  SigV4Input v;
  v.method = "GET";
  v.path = "/";
  v.headers = {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}};
  v.amzDate = "20150830T123600Z";
  v.region = "us-east-1";
  v.service = "service";
  v.key = kExampleKey;
  auto out = sigV4(v);
  // The empty third line is the empty query. The blank line after the headers is there because
  // each header line ends in its own line break and one more separates the block from the list of
  // signed names.
  EXPECT_EQ(out.canonicalRequest,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" + kEmptySHA);
  // The last line is the SHA-256 of the canonical request checked just above, so if both checks
  // fail, look at the canonical request first.
  EXPECT_EQ(out.stringToSign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

TEST(SigV4, HelpersMatchKnownDigests) {
  EXPECT_EQ(sha256Hex(""), kEmptySHA);
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_encode(hmacRaw("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(LambdaSign, FixedHeaderSetInUTC) {
  ClientRequest req;
  req.method = "POST";
  req.url = "https://lambda.ap-southeast-1.amazonaws.com/2015-03-31/functions/fn/invocations";
  req.headers = {{"content-type", "application/json"}, {"x-amz-invocation-type", "RequestResponse"}};
  // 00:30 on 16 December in Shanghai is still 15 December in UTC.
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv runs, because the pointer from getenv may no longer be valid afterwards.
  // Later on old_tz is only tested for null, to tell an unset TZ from an empty one.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so 11 is December. With tm_isdst at -1, mktime
  // works out daylight saving itself.
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 16;
  local.tm_hour = 0;
  local.tm_min = 30;
  local.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&local));
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  // Shanghai is eight hours ahead, so 00:30 on the 16th is 16:30 on the 15th. The zone has been
  // restored by now, and the result must be in UTC whatever zone the machine uses.
  EXPECT_EQ(amzDate(t), std::string("20261215T163000Z"));

  ASSERT_TRUE(lambdaSignWith(req, "", t, kExampleKey, "ap-southeast-1"));
  // Compares names exactly, so it finds a header only under its lower-case name. A missing header
  // reads as an empty string.
  auto header = [&](const std::string& name) {
    for (const auto& [k, v] : req.headers)
      if (k == name) return v;
    return std::string();
  };
  EXPECT_EQ(header("x-amz-date"), std::string("20261215T163000Z"));
  std::string auth = header("authorization");
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261215/ap-southeast-1/lambda/aws4_request, "
                               "SignedHeaders=content-type;host;x-amz-date;x-amz-invocation-type, Signature="))
      << auth;

  // The same signature from the canonical request written out by hand.
  std::string canonical =
      "POST\n/2015-03-31/functions/fn/invocations\n\ncontent-type:application/json\n"
      "host:lambda.ap-southeast-1.amazonaws.com\nx-amz-date:20261215T163000Z\n"
      "x-amz-invocation-type:RequestResponse\n\ncontent-type;host;x-amz-date;x-amz-invocation-type\n" + kEmptySHA;
  std::string sts = "AWS4-HMAC-SHA256\n20261215T163000Z\n20261215/ap-southeast-1/lambda/aws4_request\n" +
                    sha256Hex(canonical);
  // Each HMAC result is the key of the next, in the order date, region, service, "aws4_request".
  // The steps pass raw bytes on; only the final signature is written in hex.
  std::string k = hmacRaw("AWS4" + kExampleKey.secret, "20261215");
  k = hmacRaw(hmacRaw(hmacRaw(k, "ap-southeast-1"), "lambda"), "aws4_request");
  EXPECT_TRUE(auth.ends_with("Signature=" + hex_encode(hmacRaw(k, sts))));

  // Signing again replaces the two headers instead of adding more.
  ASSERT_TRUE(lambdaSignWith(req, "", t, kExampleKey, "ap-southeast-1"));
  // Two headers from the request plus x-amz-date and authorization make 4; appending on the second
  // call would make 6. The host is signed but taken from the URL, so it isn't in this list.
  EXPECT_EQ(req.headers.size(), 4u);
}

TEST(AwsKey, DecodesTheObfuscatedPair) {
  struct Case {
    std::string in;
    std::string id, secret, err;
  };
  // An empty err marks a pair that must decode. The byte in the base32 errors counts from 0: in
  // "JBSWY3D!" the "!" is the eighth character, so it is byte 7.
  const std::vector<Case> cases = {
      {"JBSWY3DP:KRSXG5A", "Hello", "Test", ""},
      {" jbswy3dp : krsxg5a ", "Hello", "Test", ""},  // lower case and spaces
      {"JBSWY3DPKRSXG5A", "", "", "invalid obfs_key format"},
      {":KRSXG5A", "", "", "invalid access key id: empty value"},
      {"JBSWY3DP:", "", "", "invalid secret access key: empty value"},
      {"JBSWY3D!:KRSXG5A", "", "", "invalid access key id: illegal base32 data at input byte 7"},
      {"JBSWY3DP:KRSXG5A1", "", "", "invalid secret access key: illegal base32 data at input byte 7"},
  };
  for (const auto& c : cases) {
    auto r = awsKeyFrom(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->id, c.id);
      EXPECT_EQ(r->secret, c.secret);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
  // Checks just that the built-in pair decodes to two non-empty parts, without comparing or
  // printing them.
  auto builtin = awsKey();
  ASSERT_TRUE(builtin) << builtin.error().message();
  EXPECT_FALSE(builtin->id.empty());
  EXPECT_FALSE(builtin->secret.empty());
}

TEST(LambdaEvent, ProxyEventInKeyOrder) {
  // Compared as text, so the order of the keys is pinned along with their values.
  EXPECT_EQ(buildLambdaEvent("GET", "/config", "", ""),
            R"({"version":"2.0","routeKey":"GET /config","rawPath":"/config","rawQueryString":"",)"
            R"("headers":{"accept":"application/json","content-type":"application/json"},)"
            R"("requestContext":{"http":{"method":"GET","path":"/config","protocol":"","sourceIp":"","userAgent":""}},)"
            R"("body":"","isBase64Encoded":false})");
}

struct SettingsScope {
  // Taken when the scope is built and written back by the destructor, so a failed assertion that
  // leaves the test early still restores the settings.
  Settings saved = settings();
  ~SettingsScope() { set_settings(saved); }
};

TEST(FetchLambda, SignedInvocationAndItsFailures) {
  SettingsScope scope;
  sandbox::Backend::Options bo;
  bo.api_root = "example.org";
  sandbox::Backend backend(bo);
  // The region changes between the two constructions, so the two backends expect keys derived for
  // different regions.
  bo.lambda_region = "eu-west-1";
  sandbox::Backend elsewhere(bo);
  struct Reply {
    int status = 200;
    std::string fn_error;
    std::string body;
  } custom;
  // Reads custom when a request arrives, not when the server starts, so the test can change the
  // reply between calls without a new server.
  HttpHandler fake = [&custom](const HttpRequest&, HttpResponse& w) -> Task<void> {
    w.status = custom.status;
    if (!custom.fn_error.empty()) w.set_header("X-Amz-Function-Error", custom.fn_error);
    w.body = custom.body;
    co_return;
  };
  testing::run<void>([&]() -> Task<void> {
    auto srv = co_await Loopback::start(backend.handler());
    auto other = co_await Loopback::start(fake);
    auto strict = co_await Loopback::start(elsewhere.handler());
    Settings s = settings();
    s.lambda_endpoint = srv->url();
    set_settings(s);
    HttpClient client = newRaceClient("", 5s);

    auto ok = co_await fetchLambda(Context::background(), client);
    // The CO_ forms are needed in a coroutine: a plain ASSERT_ leaves with a bare return, which a
    // coroutine can't contain.
    CO_ASSERT_FALSE(ok.err);
    EXPECT_EQ(json::parse(ok.data), json({{"api_root", "example.org"}}));
    EXPECT_EQ(backend.hits("lambda"), 1);

    // A backend that expects another region's signing key refuses it.
    s.lambda_endpoint = strict->url();
    set_settings(s);
    auto wrong = co_await fetchLambda(Context::background(), client);
    CO_ASSERT_TRUE(wrong.err.has_value());
    EXPECT_TRUE(wrong.err->message().starts_with("Lambda Invoke HTTP error 403: ")) << wrong.err->message();

    s.lambda_endpoint = other->url();
    set_settings(s);
    struct Case {
      Reply reply;
      std::string err;
    };
    // The first case shows that the function error header wins: HTTP status and inner statusCode
    // are both 200, and the call still fails. In the last, HTTP succeeds and the inner 503 is what
    // fails it.
    const std::vector<Case> cases = {
        {{200, "Unhandled", R"({"statusCode":200,"body":"{}"})"}, R"(Lambda function error (Unhandled): {"statusCode":200,"body":"{}"})"},
        {{429, "", "slow down"}, "Lambda Invoke HTTP error 429: slow down"},
        {{200, "", R"({"statusCode":503,"body":"busy"})"}, "Lambda response error: status 503: busy"},
    };
    for (const auto& c : cases) {
      custom = c.reply;
      auto r = co_await fetchLambda(Context::background(), client);
      CO_ASSERT_TRUE(r.err.has_value());
      EXPECT_EQ(r.err->message(), c.err);
    }
    // The body is JSON inside a JSON string, so one level of escaping comes off and the caller
    // gets the inner document as text.
    custom = Reply{200, "", R"({"statusCode":200,"body":"{\"api_root\":\"\"}"})"};
    auto unwrapped = co_await fetchLambda(Context::background(), client);
    CO_ASSERT_FALSE(unwrapped.err);
    EXPECT_EQ(unwrapped.data, R"({"api_root":""})");

    // Port 1 on the loopback address normally has no listener, so the connection itself fails. The
    // error must keep its cause besides the prefix.
    s.lambda_endpoint = "http://127.0.0.1:1";
    set_settings(s);
    auto down = co_await fetchLambda(Context::background(), client);
    CO_ASSERT_TRUE(down.err.has_value());
    EXPECT_TRUE(down.err->message().starts_with("invoke Lambda failed: ")) << down.err->message();
    EXPECT_NE(down.err->cause(), nullptr);
    co_await srv->stop();
    co_await other->stop();
    co_await strict->stop();
  });
}

}  // namespace
}  // namespace zv
