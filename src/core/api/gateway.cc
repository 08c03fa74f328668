/*
 * Fetches a configuration document by invoking a cloud function through the Lambda Invoke API.
 * fetchLambda wraps a synthetic GET of /config in an event, has lambdaSign add a date and a
 * Signature Version 4 authorization, sends the request through the caller's client and unwraps the
 * reply into a raceResult. The signature covers the exact body bytes and fixed header values, so
 * signing must come after the body is final. The key pair is decoded from base32 text anew for
 * each signing.
 */
#include "core/api/gateway.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/api/url.h"
#include "core/settings/settings.h"
#include "runtime/format.h"

namespace zv {

// Returns the 32 raw bytes and not hex, because sigV4 feeds each digest back in as the key of the
// next HMAC.
std::string hmacRaw(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return hex_encode(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

// Accepts upper-case letters and the digits 2 to 7 only; spaces, lower case and "=" padding fail
// with their offset. Empty input succeeds with an empty result.
Result<std::string> base32Decode(std::string_view s) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // A length that leaves 1, 3 or 6 dangling characters cannot come from
  // whole bytes.
  switch (s.size() % 8) {
    // Whole bytes leave 2, 4, 5 or 7 characters in the last group. Three characters hold 15 bits,
    // yet one byte takes two characters and two bytes take four.
    case 1:
    case 3:
    case 6: return fail(format("illegal base32 data at input byte %d", s.size()));
    default: break;
  }
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto v = kAlphabet.find(s[i]);
    if (v == std::string_view::npos) return fail(format("illegal base32 data at input byte %d", i));
    // acc is never masked: old bits shift out at the top, and at most 12 low bits matter. For
    // "MY", 12 and 24 give 408 with 10 bits; 408 >> 2 is 102, "f", and the 2 padding bits left
    // over are dropped.
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

namespace {

std::string trimUpper(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Trims and upper-cases first, since base32Decode takes neither blanks nor lower case. It also
// turns the empty result of an empty part into an error.
Result<std::string> decodePart(std::string_view s) {
  auto r = base32Decode(trimUpper(s));
  if (!r) return r;
  if (r->empty()) return fail("empty value");
  return r;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Sorts the pairs by name and then by value, and gives a name without "=" an empty value:
// "b=2&a&a=1" becomes "a=&a=1&b=2". Nothing is escaped here, so the query must arrive escaped.
std::string canonicalQuery(std::string_view q) {
  if (q.empty()) return "";
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    pairs.emplace_back(std::string(part.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : std::string(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

}  // namespace

// Splits at the first colon. Base32 has no colon, so a second one makes the secret fail to decode.
// The error text tells which half was bad.
Result<AwsKeyPair> awsKeyFrom(std::string_view obfs) {
  auto colon = obfs.find(':');
  if (colon == std::string_view::npos) return fail("invalid obfs_key format");
  auto id = decodePart(obfs.substr(0, colon));
  if (!id) return fail_wrap("invalid access key id", id.error());
  auto secret = decodePart(obfs.substr(colon + 1));
  if (!secret) return fail_wrap("invalid secret access key", secret.error());
  if (id->empty() || secret->empty()) return fail("access key id or secret access key is empty");
  return AwsKeyPair{std::move(*id), std::move(*secret)};
}

Result<AwsKeyPair> awsKey() { return awsKeyFrom(lambda_key_text()); }

// Builds the canonical request, hashes it into the string to sign, derives a key for the scope and
// signs with it. The intermediate strings are returned too, so that a mismatch can be traced to
// its step.
SigV4Output sigV4(const SigV4Input& in) {
  std::vector<std::pair<std::string, std::string>> hs;
  // Names are lower-cased before sorting, so that canonHeaders and signedHeaders list them in the
  // same order, as the signature requires.
  for (const auto& [k, v] : in.headers) hs.emplace_back(lower(k), trimmed(v));
  std::sort(hs.begin(), hs.end());
  std::string canonHeaders, signedHeaders;
  for (const auto& [k, v] : hs) {
    canonHeaders += k + ":" + v + "\n";
    signedHeaders += (signedHeaders.empty() ? "" : ";") + k;
  }
  SigV4Output out;
  // Each header line already ends in a newline; the extra one after canonHeaders makes the blank
  // line that the format demands before the signed names.
  out.canonicalRequest = in.method + "\n" + (in.path.empty() ? "/" : in.path) + "\n" + canonicalQuery(in.query) +
                         "\n" + canonHeaders + "\n" + signedHeaders + "\n" + sha256Hex(in.payload);
  // The scope takes only the day: "20240102T030405Z" gives "20240102".
  std::string date = in.amzDate.substr(0, 8);
  std::string scope = date + "/" + in.region + "/" + in.service + "/aws4_request";
  out.stringToSign = "AWS4-HMAC-SHA256\n" + in.amzDate + "\n" + scope + "\n" + sha256Hex(out.canonicalRequest);
  // Each raw digest keys the next HMAC, in the same order as the scope: day, region, service,
  // terminator. Another order yields a different signature.
  std::string k = hmacRaw("AWS4" + in.key.secret, date);
  k = hmacRaw(k, in.region);
  k = hmacRaw(k, in.service);
  k = hmacRaw(k, "aws4_request");
  out.signature = hex_encode(hmacRaw(k, out.stringToSign));
  out.authorization = format("AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s", in.key.id, scope,
                             signedHeaders, out.signature);
  return out;
}

// The stamp has 16 characters plus the terminator, which fits the 20-byte buffer. It must be UTC,
// as the trailing Z says.
std::string amzDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Signs the content-type and invocation-type values written here without reading them from req, so
// the caller must send exactly these, along with the same body. The query is left out of the
// signature input.
Result<void> lambdaSignWith(ClientRequest& req, std::string_view body, std::chrono::system_clock::time_point t,
                            const AwsKeyPair& key, std::string_view region) {
  auto u = parseURL(req.url);
  if (!u) return fail(format("lambda: bad invoke URL %q", req.url));
  SigV4Input in;
  in.method = "POST";
  in.path = u->path;
  in.headers = {{"content-type", "application/json"},
                {"host", u->host},
                {"x-amz-date", amzDate(t)},
                {"x-amz-invocation-type", "RequestResponse"}};
  in.payload = std::string(body);
  in.amzDate = amzDate(t);
  in.region = std::string(region);
  in.service = "lambda";
  in.key = key;
  auto out = sigV4(in);
  // Drops earlier stamps and signatures, so signing a request again replaces them and does not
  // send two.
  std::erase_if(req.headers, [](const auto& h) {
    auto n = lower(h.first);
    return n == "x-amz-date" || n == "authorization";
  });
  req.headers.emplace_back("x-amz-date", in.amzDate);
  req.headers.emplace_back("authorization", out.authorization);
  return {};
}

Result<void> lambdaSign(ClientRequest& req, std::string_view body, std::chrono::system_clock::time_point t) {
  auto key = awsKey();
  if (!key) return fail(key.error());
  return lambdaSignWith(req, body, t, *key, settings().lambda_region);
}

// The ordered JSON type keeps the fields in the order they are assigned.
std::string buildLambdaEvent(std::string_view method, std::string_view path, std::string_view query,
                             std::string_view body) {
  using ojson = nlohmann::ordered_json;
  ojson ev;
  ev["version"] = "2.0";
  ev["routeKey"] = std::string(method) + " " + std::string(path);
  ev["rawPath"] = path;
  ev["rawQueryString"] = query;
  ev["headers"] = ojson{{"accept", "application/json"}, {"content-type", "application/json"}};
  ev["requestContext"] = ojson{
      {"http", ojson{{"method", method}, {"path", path}, {"protocol", ""}, {"sourceIp", ""}, {"userAgent", ""}}}};
  ev["body"] = body;
  ev["isBase64Encoded"] = false;
  return ev.dump();
}

// Trailing slashes are cut from the endpoint so that exactly one joins it to the path.
std::string lambdaInvokeURL() {
  const auto& s = settings();
  std::string base = s.lambda_endpoint.empty() ? "https://lambda." + s.lambda_region + ".amazonaws.com"
                                               : s.lambda_endpoint;
  while (base.ends_with('/')) base.pop_back();
  return base + "/2015-03-31/functions/" + s.lambda_function + "/invocations";
}

Task<raceResult> fetchLambda(Context ctx, const HttpClient& client) {
  auto t0 = Clock::now();
  raceResult out;
  // Every exit goes through here, so elapsed is filled in for failures as well as for successes.
  auto done = [&](std::optional<Error> err, std::string data = "") {
    out.err = std::move(err);
    out.data = std::move(data);
    out.elapsed = Clock::now() - t0;
    return out;
  };
  std::string event = buildLambdaEvent("GET", "/config", "", "");
  ClientRequest req;
  req.method = "POST";
  req.url = lambdaInvokeURL();
  req.body = event;
  req.headers = {{"content-type", "application/json"}, {"x-amz-invocation-type", "RequestResponse"}};
  if (auto r = lambdaSign(req, event, std::chrono::system_clock::now()); !r) co_return done(r.error());
  auto sent = co_await client.send(ctx, std::move(req));
  if (!sent.response) co_return done(Error::wrap("invoke Lambda failed", sent.response.error()));
  const auto& resp = *sent.response;
  // Lambda can answer 200 although the function itself failed, and tells so only in this header;
  // hence it is checked before the status.
  if (auto fe = resp.header("x-amz-function-error"); !fe.empty())
    co_return done(Error(format("Lambda function error (%s): %s", fe, resp.body)));
  if (resp.status != 200) co_return done(Error(format("Lambda Invoke HTTP error %d: %s", resp.status, resp.body)));
  auto doc = unwrapAny(resp.body);
  if (!doc) co_return done(doc.error());
  co_return done(std::nullopt, std::move(*doc));
}

}  // namespace zv
