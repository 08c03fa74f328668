// The "lambda" source of the endpoint race: the service's cloud function is
// invoked through the Lambda Invoke API with a synthetic HTTP request for
// "/config", signed with AWS Signature Version 4 from a key pair the program
// keeps in obfuscated form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/discovery.h"
#include "core/api/http_client.h"

namespace zv {

std::string hmacRaw(std::string_view key, std::string_view data);  // HMAC-SHA256
std::string sha256Hex(std::string_view data);

// Standard-alphabet base32 without padding; case-insensitive after upper-casing.
Result<std::string> base32Decode(std::string_view s);

struct AwsKeyPair {
  std::string id;
  std::string secret;
};
// Decodes "<id>:<secret>", each base32 without padding.
Result<AwsKeyPair> awsKeyFrom(std::string_view obfs);
Result<AwsKeyPair> awsKey();  // from the built-in text

// Signature Version 4 over an already canonical path and query.
struct SigV4Input {
  std::string method;
  std::string path;   // escaped path, "/" when empty
  std::string query;  // raw query; its pairs are sorted when signed
  std::vector<std::pair<std::string, std::string>> headers;  // the signed ones
  std::string payload;
  std::string amzDate;  // yyyymmddThhmmssZ
  std::string region;
  std::string service;
  AwsKeyPair key;
};
struct SigV4Output {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;
  std::string authorization;
};
SigV4Output sigV4(const SigV4Input& in);

// The basic ISO 8601 UTC time stamp of a time.
std::string amzDate(std::chrono::system_clock::time_point t);

// Adds x-amz-date and authorization to a POST to the Invoke URL carrying
// content-type and x-amz-invocation-type.
Result<void> lambdaSign(ClientRequest& req, std::string_view body, std::chrono::system_clock::time_point t);
Result<void> lambdaSignWith(ClientRequest& req, std::string_view body, std::chrono::system_clock::time_point t,
                            const AwsKeyPair& key, std::string_view region);

// The HTTP-API proxy event (payload format 2.0) for a request.
std::string buildLambdaEvent(std::string_view method, std::string_view path, std::string_view query,
                             std::string_view body);

// The Invoke URL of the built-in function (the lambda_endpoint setting
// replaces the region's public endpoint, for tests).
std::string lambdaInvokeURL();

Task<raceResult> fetchLambda(Context ctx, const HttpClient& client);

}  // namespace zv
