/*
 * Fetches the signed-in account's nodes, converts them to descriptors for the core and JSON for
 * the pages, and prepares a chosen node for dialling. fetchAcctNodesForSelection asks the backend
 * with the configured token, converts the answer and stores the nodes in the control under
 * acctNodesMu; the startup load and the page handler both go through it. acctConnectNode requests
 * one node, polls until it is ready, checks the answer against the catalogue entry and then fills
 * in credential and routes. Failures travel as message strings in the results, where an empty
 * message means success.
 */
#include "core/account/nodes.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/api/backend.h"
#include "core/api/client.h"
#include "core/api/seal.h"
#include "core/api/url.h"
#include "core/control/envelope.h"
#include "core/control/nodechoice.h"
#include "core/control/session.h"
#include "core/exchanger/exchanger.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/json.h"

namespace zv {

using ojson = nlohmann::ordered_json;
using protocol::NodeDescriptor;

namespace {

constexpr std::string_view kPlatform = "mac";
// The position in this string is the 6-bit value, so val in base64StdDecode must stay its exact
// inverse.
constexpr const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A missing key, a string and a boolean all give 0, so callers cannot tell absent from zero. A j
// that is not an object also gives 0, because find then returns end().
template <class J>
std::int64_t intOf(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->template get<std::int64_t>();
  if (it->is_number()) {
    // Fractions are cut; a number no integer holds counts as absent, since
    // converting it would be undefined.
    double v = it->template get<double>();
    // The negated test also catches NaN, which fails both comparisons. The upper bound is strict
    // because 2^63 is one more than the largest int64.
    if (!(v >= -0x1p63 && v < 0x1p63)) return 0;
    return static_cast<std::int64_t>(v);
  }
  return 0;
}

// A missing key and a value of another type both give an empty string; numbers are not turned into
// text.
template <class J>
std::string strOf(const J& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

// Optional flags arrive as booleans (newer backends) or 0/1.
template <class J>
bool flagOf(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if (it->is_boolean()) return it->template get<bool>();
  if (it->is_number()) return it->template get<double>() != 0;
  return false;
}

// A number kept as the Extra map keeps numbers, or null when absent.
template <class J>
nlohmann::json numOrNull(const J& j, const char* key) {
  // Null keeps "not reported" apart from a reported 0, a difference intOf would lose.
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return nullptr;
  return nlohmann::json(it->template get<double>());
}

// The whole text must be a decimal number above zero: "12" gives 12, while "", "12-a", "+12", "0"
// and a number too big for int64 give nullopt.
std::optional<std::int64_t> parsePositive(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that does not fit, so p must have reached the end to
  // rule out trailing text.
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

std::string lowerCopy(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values that bytes
  // above 127 have in a signed char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for b and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}


// Signs the account out after the backend rejected token. The comparison is made inside the
// update, on the Config being changed, because the token may have been replaced while the request
// was under way.
void clearAccount(control& c, const std::string& token) {
  bool cleared = false;
  c.updateConfig([&](Config& cfg) {
    // A sign-in made meanwhile is not undone by the answer to an older token.
    if (cfg.APIToken != token) return;
    cfg.APIToken.clear();
    cfg.APIEmail.clear();
    cleared = true;
  });
  // Nothing is saved when the token no longer matched, since the config was left as it was.
  if (cleared) c.saveConfig();
}

// Takes the full int64 from the JSON, so 0 for a missing port and values such as 65536 are refused
// before use.
bool portOK(std::int64_t p) { return p >= 1 && p <= 65535; }

}  // namespace

// ---- Credentials ----------------------------------------------------------

std::string base64StdEncode(std::string_view in) {
  std::string out;
  // Each started group of three bytes becomes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs of zero or one byte.
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, which gives 19, 22,
    // 5 and 46, so "TWFu".
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    // One byte is left: its low two bits become the top of the second index and the rest is zero,
    // so "M" gives "TQ==".
    unsigned v = (unsigned char)in[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes are left and fill two indexes and four bits of a third: "Ma" gives "TWE=".
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Accepts only padded text in the standard alphabet, without line breaks; empty text decodes to an
// empty string. The final re-encoding refuses stray low bits: "TR==" would also yield "M", but "M"
// encodes as "TQ==".
std::optional<std::string> base64StdDecode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  auto val = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char ch = in[i + k];
      if (ch == '=') {
        // Padding only at the very end, at most two.
        if (i + 4 != in.size() || k < 2) return std::nullopt;
        ++pad;
        // Padding still shifts in six zero bits, so the decoded bytes sit at the same positions in
        // short groups as in full ones.
        v <<= 6;
        continue;
      }
      // A digit after padding, as in "TQ=A", is malformed.
      if (pad) return std::nullopt;
      int d = val(ch);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<unsigned>(d);
    }
    out += static_cast<char>(v >> 16);
    // One '=' leaves two bytes and two leave one: "TWE=" gives "Ma", "TQ==" gives "M".
    if (pad < 2) out += static_cast<char>((v >> 8) & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  // Strict: the text must be the canonical encoding of what it decodes to.
  if (base64StdEncode(out) != in) return std::nullopt;
  return out;
}

// Checks the 8-4-4-4-12 shape with hex digits of either case; version and variant digits are not
// examined.
bool isCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// An empty value stays empty, a plain UUID is returned unchanged, and anything else must be base64
// that gcmOpen accepts with the token. Success can therefore carry an empty string, which the
// connect code has to test for separately.
Result<std::string> decryptNodeUUID(std::string_view value, std::string_view token) {
  if (value.empty()) return std::string();
  if (isCanonicalUUID(value)) return std::string(value);
  auto raw = base64StdDecode(value);
  if (!raw) return fail_wrap("node uuid", Error("illegal base64 data"));
  auto plain = gcmOpen(*raw, token);
  if (!plain) return fail_wrap("node uuid", plain.error());
  return *plain;
}

// Produces the base64 form that decryptNodeUUID decodes and hands to gcmOpen.
Result<std::string> sealNodeUUID(std::string_view plain, std::string_view token) {
  auto sealed = gcmSeal(plain, token);
  if (!sealed) return fail(sealed.error());
  return base64StdEncode(*sealed);
}

// ---- Catalogue --------------------------------------------------------------

std::string catalogPath(std::string_view selected) {
  // The first parameter is appended directly, so kNodes has to end where a query parameter can
  // begin.
  std::string p = std::string(backend::kNodes) + "platform=" + std::string(kPlatform) +
                  "&mcp_private_catalog=1&mcp_ingress=1&line_quality=1&endpoint_on_connect=1";
  if (selected.starts_with("api-")) {
    // "api-42" adds "&ingress_line=42"; an ID with a test node, such as "api-42-x", does not parse
    // as a number and adds nothing.
    if (auto n = parsePositive(selected.substr(4))) p += "&ingress_line=" + std::to_string(*n);
  }
  return p;
}

// Builds one descriptor from a catalogue entry and the country object around it; nullopt drops the
// entry. A credential that cannot be decrypted does not drop it: the failure is logged if there is
// a log, and UUID is left unset.
std::optional<NodeDescriptor> convertAcctNode(const ojson& p, const ojson& country, const std::string& token,
                                              const LogFn& log) {
  const bool mcp = strOf(p, "transport_protocol") == "mcp";
  const bool dynamic = intOf(p, "dynamic") == 1;
  const bool vip = intOf(p, "is_vip") == 1;
  const bool ingressOnly = flagOf(p, "ingress_only");
  // acctConnectNode demands the mcp transport for ingress-only nodes, so an entry without it could
  // not be connected.
  if (ingressOnly && !(mcp && dynamic)) return std::nullopt;

  const std::int64_t id = intOf(p, "id");
  const std::string testNode = strOf(p, "test_node");
  NodeDescriptor d;
  // The ID is parsed back by catalogPath and acctConnectNode, so its form must stay in step with
  // them: product 42 is "api-42", or "api-42-x" with test node "x".
  d.ID = "api-" + std::to_string(id);
  if (!testNode.empty()) d.ID += "-" + testNode;
  d.Name = strOf(p, "name");
  d.Protocol = lowerCopy(strOf(p, "protocol"));
  d.Address = strOf(p, "server");
  d.Port = intOf(p, "server_port");
  d.Country = strOf(country, "code");
  d.City = strOf(country, "name");
  if (auto u = decryptNodeUUID(strOf(p, "uuid"), token)) {
    d.UUID = *u;
  } else if (log) {
    log(format("account nodes: node %d: %v", id, u.error()));
  }
  d.Network = strOf(p, "network_type");
  if (d.Network.empty()) d.Network = "tcp";
  d.Type = "none";
  d.TLS = intOf(p, "tls") == 1;
  d.SNI = strOf(p, "server_name");

  // Extra carries what has no field in the descriptor. acctConnectNode reads product_id,
  // test_node, transport_protocol, ingress_only and endpoint_on_connect back from it, so these
  // keys and their types must match there.
  auto& e = d.Extra;
  e["available"] = intOf(p, "available") == 1;
  e["dynamic"] = dynamic;
  e["product_id"] = static_cast<double>(id);
  e["is_vip"] = vip;
  e["lock"] = strOf(p, "lock");
  e["country_name"] = strOf(country, "name");
  e["flag_svg"] = strOf(country, "flag_svg");
  e["weight"] = static_cast<double>(intOf(p, "weight"));
  e["load"] = numOrNull(p, "load");
  e["connection_success_rate"] = numOrNull(p, "connection_success_rate");
  e["max_connections"] = numOrNull(p, "max_connections");
  e["online"] = static_cast<double>(intOf(p, "online"));
  // The keys from here on are set only when they apply; acctConnectNode reads a missing one as
  // empty or false.
  if (!testNode.empty()) e["test_node"] = testNode;
  if (mcp) e["transport_protocol"] = "mcp";
  // The flag makes acctConnectNode take the endpoint from the connect answer, and it counts only
  // for nodes that are both VIP and dynamic.
  if (flagOf(p, "endpoint_on_connect") && vip && dynamic) e["endpoint_on_connect"] = true;
  if (ingressOnly) e["ingress_only"] = true;
  return d;
}

// Yields a flat node list in the backend's order and the countries sorted by weight. Entries of
// the wrong type are skipped one by one, so a malformed one does not cost the rest of the list.
ConvertedCatalogue convertCatalogue(const ojson& data, const std::string& token, const LogFn& log) {
  ConvertedCatalogue out;
  if (!data.is_array()) return out;
  std::vector<ojson> countries;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    // The copy includes the country's nodes with their uuid values, so it has to pass through
    // countriesForPage before it goes to a page.
    countries.push_back(c);
    auto nodes = c.find("nodes");
    if (nodes == c.end() || !nodes->is_array()) continue;
    for (const auto& p : *nodes) {
      if (!p.is_object()) continue;
      if (auto d = convertAcctNode(p, c, token, log)) out.nodes.push_back(std::move(*d));
    }
  }
  // Lower weights come first, a missing weight counts as 0, and the stable sort keeps the
  // backend's order among equals: weights 5, 0, 5 move the second country to the front and leave
  // the other two in order.
  std::stable_sort(countries.begin(), countries.end(),
                   [](const ojson& a, const ojson& b) { return intOf(a, "weight") < intOf(b, "weight"); });
  for (auto& c : countries) out.countries.push_back(std::move(c));
  return out;
}

// selected is taken by value because the coroutine suspends and a reference could dangle by then.
// The stored node list is replaced only on success, so an error leaves the previous one in place.
Task<AcctNodesResult> fetchAcctNodesForSelection(control& c, Context ctx, std::string selected) {
  AcctNodesResult out;
  // One copy serves the request, the decryption and the sign-out check, even if the config changes
  // during the await.
  const std::string token = c.config().APIToken;
  if (token.empty()) {
    out.msg = kMsgNotSignedIn;
    co_return out;
  }
  auto r = co_await c.acct->callContext(ctx, false, "GET", catalogPath(selected), token, std::nullopt);
  if (!r) {
    out.msg = kMsgBackendUnreachable + r.error().message();
    co_return out;
  }
  if (r->code == backend::kCodeTokenInvalid) {
    clearAccount(c, token);
    out.msg = kMsgSessionExpired;
    co_return out;
  }
  if (r->code != backend::kCodeOK) {
    out.msg = r->msg.empty() ? format(kMsgBackendCode, r->code) : r->msg;
    co_return out;
  }
  // Empty or null data counts as an empty list; anything else that is not an array is an error.
  ojson data = r->data.empty() ? ojson::array() : parseJSONOrDiscarded<ojson>(r->data);
  if (data.is_null()) data = ojson::array();
  if (!data.is_array()) {
    out.msg = std::string(kMsgBackendUnreachable) + "json: the node list is not a list";
    co_return out;
  }
  auto conv = convertCatalogue(data, token, process_log());
  {
    // The nodes are copied here before they are moved into the result below. The lock covers just
    // this assignment and is not held across a co_await.
    std::lock_guard lock(c.acctNodesMu);
    c.acctNodes = conv.nodes;
  }
  out.countries = std::move(conv.countries);
  out.nodes = std::move(conv.nodes);
  co_return out;
}

Task<AcctNodesResult> fetchAcctNodesContext(control& c, Context ctx) {
  // Without an exchanger the selection is empty, and catalogPath then adds no ingress line.
  std::string sel = c.exch ? c.exch->currentCfg().SelectedNode : std::string();
  co_return co_await fetchAcctNodesForSelection(c, ctx, sel);
}

// Fills the node list once in the background; a failure is logged and goes no further. c is used
// after each await, so it must outlive the task.
Task<void> loadStartupAccountNodes(control& c) {
  const std::string token = c.config().APIToken;
  // Tested here as well as in the fetch, so that simply not being signed in is not logged as a
  // failed refresh.
  if (token.empty()) co_return;
  auto r = co_await fetchAcctNodesContext(c, Context::background());
  if (!r.msg.empty()) {
    logf("account nodes: startup refresh failed: %s", r.msg);
    co_return;
  }
  (void)co_await refreshVIPSelection(c, token, r.nodes, false);
  logf("account nodes: startup refresh complete (%d nodes)", usableAcctNodes(c).nodes.size());
}

namespace {

// A node as the pages get it: whether it has a credential, never the
// credential itself (anything running in the page could read it, and the
// core dials the nodes, not the page).
ojson forPage(ojson n) {
  if (!n.is_object()) return n;
  bool has = false;
  if (auto it = n.find("uuid"); it != n.end()) {
    // Must be read before the erase, which invalidates the iterator. An empty string counts as no
    // credential.
    has = it->is_string() && !it->get_ref<const std::string&>().empty();
    n.erase(it);
  }
  n["has_uuid"] = has;
  return n;
}

// Strips the nodes nested in the countries; the handler strips the flat list itself. The uuid here
// is still the backend's text, so has_uuid says that one was sent, not that it could be decrypted.
ojson countriesForPage(ojson countries) {
  if (!countries.is_array()) return countries;
  for (auto& c : countries) {
    if (!c.is_object()) continue;
    if (auto it = c.find("nodes"); it != c.end() && it->is_array())
      for (auto& n : *it) n = forPage(std::move(n));
  }
  return countries;
}

}  // namespace

// The handler keeps a reference to c, which must outlive it. Every request fetches the list anew.
HttpHandler acctNodesHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    auto r = co_await fetchAcctNodesContext(c, Context::background());
    if (!r.msg.empty()) {
      writeJSON(w, jerr(r.msg));
      co_return;
    }
    // The page gets the selection this call returns, and the latency candidates are chosen from
    // the same value, so the two agree.
    std::string selected = co_await refreshVIPSelection(c, c.config().APIToken, r.nodes, false);
    NodeDescriptor current = c.exch ? c.exch->currentCfg().DirectNode : c.config().DirectNode;
    auto cands = probeCandidates(r.nodes, selected, current);
    ojson nodes = ojson::array();
    for (const auto& n : r.nodes) nodes.push_back(forPage(ojson(n)));
    ojson ids = ojson::array();
    for (const auto& n : cands) ids.push_back(n.ID);
    ojson data;
    data["countries"] = countriesForPage(std::move(r.countries));
    data["nodes"] = std::move(nodes);
    data["selected"] = selected;
    data["latency_ids"] = std::move(ids);
    writeJSON(w, jok(std::move(data)));
  };
}

// ---- Dynamic connect ---------------------------------------------------------

Duration dynRetryWait(int retry_after) {
  // Only 1 to 3 seconds are taken as given. 0 for a missing field, a negative number and 10 all
  // become one second, so an answer can neither make the poll spin nor stall it.
  if (retry_after < 1 || retry_after > 3) return std::chrono::seconds(1);
  return std::chrono::seconds(retry_after);
}

std::string dynStatusPath(const nlohmann::json& body, const std::string& request_id) {
  std::vector<std::pair<std::string, std::string>> q;
  // Set only in the body that Fallback sends, so its polls ask for the same kind of node as its
  // first request.
  if (intOf(body, "mcp_fallback") == 1) q.emplace_back("mcp_fallback", "1");
  q.emplace_back("mcp_ingress", "1");
  q.emplace_back("mcp_private_catalog", "1");
  q.emplace_back("native_routes", "1");
  q.emplace_back("product_id", std::to_string(intOf(body, "product_id")));
  q.emplace_back("request_id", request_id);
  if (std::string t = strOf(body, "test_node"); !t.empty()) q.emplace_back("test_node", t);
  // Sorting fixes the order whatever was added above: product 42 and request "r1" give
  // mcp_ingress, mcp_private_catalog, native_routes, product_id=42, request_id=r1.
  std::sort(q.begin(), q.end());
  std::string out(backend::kNodesConnectStatus);
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (i) out += '&';
    out += queryEscape(q[i].first) + "=" + queryEscape(q[i].second);
  }
  return out;
}

namespace {

// Empty or null data gives a response without status or request_id, which requestDynamicConnect
// reports as not ready. A node that is not an object is ignored, but routes that do not decode are
// an error.
Result<dynConnectResp> decodeDynResp(const std::string& raw) {
  dynConnectResp d;
  if (raw.empty()) return d;
  ojson j = parseJSONOrDiscarded<ojson>(raw);
  if (j.is_null()) return d;
  if (!j.is_object()) return fail("json: the connect answer is not an object");
  d.status = strOf(j, "status");
  d.request_id = strOf(j, "request_id");
  d.retry_after = static_cast<int>(intOf(j, "retry_after"));
  if (auto it = j.find("node"); it != j.end() && it->is_object()) d.node = *it;
  if (auto it = j.find("native_routes"); it != j.end() && !it->is_null()) {
    protocol::NativeRoutes routes;
    if (auto r = protocol::decode_into(*it, routes); !r) return fail(r.error());
    // Shared so that the descriptors can own the routes while Renewal holds only a weak pointer to
    // them.
    d.routes = std::make_shared<protocol::NativeRoutes>(std::move(routes));
  }
  return d;
}

}  // namespace

// Sends one POST and then polls with GET until the status is "success" or something ends the wait.
// On success msg is empty and resp holds the last answer. acct is a reference, so the caller must
// keep the client alive until the task ends.
Task<DynConnectOutcome> requestDynamicConnect(acctClient& acct, Context ctx, std::string token, nlohmann::json body,
                                              Duration readyLimit) {
  DynConnectOutcome out;
  auto r = co_await acct.callContext(ctx, false, "POST", std::string(backend::kNodesConnect), token, body);
  // Counted from the first answer, so a slow POST does not use up readyLimit.
  const TimePoint deadline = Clock::now() + readyLimit;
  // The loop is left at its head only when a call failed, so r holds an error in the lines after
  // it.
  while (r) {
    if (r->code == backend::kCodeTokenInvalid) {
      out.tokenExpired = true;
      out.msg = kMsgSessionExpired;
      co_return out;
    }
    if (r->code != backend::kCodeOK) {
      out.msg = r->msg.empty() ? std::string(kMsgPrepareRefused) : r->msg;
      co_return out;
    }
    auto d = decodeDynResp(r->data);
    if (!d) {
      out.msg = kMsgBackendUnreachable + d.error().message();
      co_return out;
    }
    out.resp = std::move(*d);
    if (out.resp.status == "success") co_return out;
    // Without a request_id there is nothing to poll for. The deadline is checked before the wait,
    // so a poll can start after it: with a limit of 10 s and a wait of 3 s, a check at 9 s still
    // leads to a poll at 12 s.
    if (out.resp.request_id.empty() || Clock::now() >= deadline) {
      out.msg = kMsgNotReady;
      co_return out;
    }
    if (co_await wait_any(ctx, nullptr, dynRetryWait(out.resp.retry_after)) == WaitOutcome::cancelled) {
      out.msg = kMsgCancelled;
      co_return out;
    }
    r = co_await acct.callContext(ctx, false, "GET", dynStatusPath(body, out.resp.request_id), token, std::nullopt);
  }
  out.msg = kMsgBackendUnreachable + r.error().message();
  co_return out;
}

// Whether the granted MCP route leads to the host and port in d and is still valid at now.
bool matchesManagedMCP(const protocol::NativeRoutes* routes, const NodeDescriptor& d,
                       std::chrono::system_clock::time_point now) {
  if (!routes || !routes->MCP) return false;
  const auto& m = *routes->MCP;
  auto u = parseURL(m.Endpoint);
  // An empty port is refused rather than read as 443, since the port is compared as text with
  // d.Port below.
  if (!u || u->scheme != "https" || u->port.empty()) return false;
  if (!equalFold(u->hostname, d.Address) || u->port != std::to_string(d.Port)) return false;
  if (m.TestNode.empty() || m.Grant.empty()) return false;
  auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Expires is in Unix seconds and must lie strictly ahead: a grant with Expires 1000 no longer
  // counts at second 1000.
  return m.Expires > nowSec;
}

namespace {

// The renewal of a prepared node's MCP/1 grant. The route it belongs to is
// held weakly: the route owns this operation.
struct Renewal {
  std::shared_ptr<acctClient> acct;
  std::string token, deviceID, testNode;
  std::int64_t product = 0;
  std::weak_ptr<protocol::NativeRoutes> routes;

  // Returns the new route and leaves storing it to the caller. The coroutine reads its members
  // through this, so the object must live until the task ends.
  Task<Result<protocol::MCPRoute>> operator()(const Context& ctx) const {
    std::string t = testNode;
    // The live route's current test node wins over the one captured at connect time, which serves
    // when the route is gone or has no MCP part.
    if (auto r = routes.lock(); r && r->MCP) t = r->MCP->TestNode;
    nlohmann::json body = {{"product_id", product}, {"device_id", deviceID}, {"test_node", t}, {"mcp_ingress", 1}};
    auto r = co_await acct->callContext(ctx, false, "POST", std::string(backend::kNodesMCPLease), token, body);
    if (!r) co_return fail(r.error());
    if (r->code != backend::kCodeOK) co_return fail(format("MCP/1 授权续期失败: %s", r->msg));
    protocol::MCPRoute route;
    if (!r->data.empty()) {
      auto j = protocol::parse_json(r->data);
      if (!j) co_return fail(j.error());
      if (auto d = protocol::decode_into(*j, route); !d) co_return fail(d.error());
    }
    co_return route;
  }
};

// Requests the same product again with mcp_fallback set, and accepts only a VMess node over TLS
// with a Reality route. It owns its data or shares the client, so it can run long after the
// connect call that made it.
struct Fallback {
  std::shared_ptr<acctClient> acct;
  std::string token;
  nlohmann::json body;
  std::int64_t product = 0;
  NodeDescriptor entry;  // the MCP/1 entry the fallback stands in for

  Task<Result<NodeDescriptor>> operator()(const Context& ctx) const {
    // No limit is passed, so the declared default applies here, not the control's dynReadyLimit.
    auto o = co_await requestDynamicConnect(*acct, ctx, token, body);
    if (!o.msg.empty()) co_return fail(o.msg);
    const auto& f = o.resp.node;
    const auto& routes = o.resp.routes;
    std::int64_t port = intOf(f, "server_port");
    // The answer must be the same product on the same host but another port: for an entry on 8443,
    // an answer on 8443 is refused. Routes that still contain an MCP part are refused too.
    bool ok = intOf(f, "id") == product && strOf(f, "protocol") == "vmess" && strOf(f, "transport_protocol").empty() &&
              intOf(f, "tls") == 1 && strOf(f, "network_type") == "tcp" && !strOf(f, "server_name").empty() &&
              equalFold(strOf(f, "server"), entry.Address) && !entry.Address.empty() && portOK(port) &&
              port != entry.Port && routes && routes->Reality && !routes->MCP;
    if (!ok) co_return fail(kMsgFallbackInvalid);
    auto uuid = decryptNodeUUID(strOf(f, "uuid"), token);
    // A missing uuid decrypts successfully to an empty string, so both cases are tested.
    if (!uuid || uuid->empty()) co_return fail(kMsgFallbackCredential);
    NodeDescriptor n;
    // ID and name stay those of the entry, so the node keeps the identity of the one selected
    // while the endpoint and credential are new.
    n.ID = entry.ID;
    n.Name = entry.Name;
    n.Protocol = "vmess";
    n.Address = strOf(f, "server");
    n.Port = port;
    n.Network = "tcp";
    n.Type = "none";
    n.TLS = true;
    n.SNI = strOf(f, "server_name");
    n.UUID = *uuid;
    n.Native = routes;
    co_return n;
  }
};

}  // namespace

// Returns a copy of d completed from the backend's answer, and an error message. When the message
// is not empty the node must not be dialled, even though its endpoint fields may already have been
// replaced.
Task<std::pair<NodeDescriptor, std::string>> acctConnectNode(control& c, Context ctx, NodeDescriptor d) {
  using Out = std::pair<NodeDescriptor, std::string>;
  NodeDescriptor res = d;
  // A snapshot, so that token and device ID belong together across the awaits.
  const Config cfg = c.config();
  const std::string token = cfg.APIToken;
  if (token.empty()) co_return Out{res, kMsgSessionExpired};

  std::int64_t n = 0;
  // A product_id with a fraction is passed over in favour of the ID. For "api-42-x" from_chars
  // stops at the second dash and gives 42; if neither source works, n stays 0.
  if (auto pid = d.extra_number("product_id"); pid && *pid == static_cast<double>(static_cast<std::int64_t>(*pid))) {
    n = static_cast<std::int64_t>(*pid);
  } else if (d.ID.starts_with("api-")) {
    std::string_view rest = std::string_view(d.ID).substr(4);
    std::from_chars(rest.data(), rest.data() + rest.size(), n);
  }
  const std::string testNode = d.extra_string("test_node").value_or("");
  const bool isMCP = d.extra_string("transport_protocol").value_or("") == "mcp";
  const bool ingressOnly = d.extra_bool("ingress_only").value_or(false);

  nlohmann::json body = {{"product_id", n},
                         {"device_id", cfg.DeviceID},
                         {"device_name", deviceName()},
                         {"platform", kPlatform},
                         {"native_routes", 1},
                         {"mcp_private_catalog", 1},
                         {"mcp_ingress", 1}};
  if (!testNode.empty()) body["test_node"] = testNode;
  auto o = co_await requestDynamicConnect(*c.acct, ctx, token, body, c.dynReadyLimit);
  // Has to come before the return below, because an expired token sets msg as well.
  if (o.tokenExpired) clearAccount(c, token);
  if (!o.msg.empty()) co_return Out{res, o.msg};

  const auto& node = o.resp.node;
  auto routes = o.resp.routes;
  // An entry for test node "x" accepts only a non-empty grant that names "x".
  if (!testNode.empty()) {
    if (!routes || !routes->MCP || routes->MCP->TestNode != testNode || routes->MCP->Grant.empty())
      co_return Out{res, kMsgTestGrantMissing};
  }
  // Must agree in both directions: neither an ordinary nor an ingress-only entry may be answered
  // with the other kind.
  if (ingressOnly != flagOf(node, "ingress_only")) co_return Out{res, kMsgGrantMismatch};
  // Only these entries take their endpoint from the answer, and only after product, VIP flag,
  // protocol and transport match the catalogue. Other nodes keep the catalogue's address and port.
  if (d.extra_bool("endpoint_on_connect").value_or(false)) {
    std::string server = trim(strOf(node, "server"));
    std::int64_t port = intOf(node, "server_port");
    bool ok = intOf(node, "id") == n && intOf(node, "is_vip") == 1 && strOf(node, "protocol") == d.Protocol &&
              (strOf(node, "transport_protocol") == "mcp") == isMCP && !server.empty() && portOK(port);
    if (!ok) co_return Out{res, kMsgEndpointInvalid};
    res.Address = strOf(node, "server");
    res.Port = port;
    res.SNI = strOf(node, "server_name");
    res.TLS = intOf(node, "tls") == 1;
    if (std::string net = strOf(node, "network_type"); !net.empty()) res.Network = net;
  }
  // Follows the endpoint update because server and port are compared with res, not d. An
  // ingress-only node must come without a Reality route or a fallback.
  if (ingressOnly) {
    bool ok = intOf(node, "id") == n && strOf(node, "transport_protocol") == "mcp" && !res.Address.empty() &&
              equalFold(strOf(node, "server"), res.Address) && intOf(node, "server_port") == res.Port && routes &&
              routes->MCP && !routes->MCP->FallbackAvailable && !routes->Reality;
    if (!ok) co_return Out{res, kMsgGrantMismatch};
  }
  // Also needs the final endpoint in res. It covers a missing route and an expired grant as well
  // as a different host or port.
  if (d.ID.starts_with("api-") && isMCP && !matchesManagedMCP(routes.get(), res)) co_return Out{res, kMsgGrantMismatch};

  auto uuid = decryptNodeUUID(strOf(node, "uuid"), token);
  if (!uuid || uuid->empty()) {
    logf("dynamic node %d: bad credential: %v", n, uuid ? Error("empty credential") : uuid.error());
    co_return Out{res, kMsgBadCredential};
  }
  res.UUID = *uuid;
  res.Native = routes;
  // Any MCP route can be renewed, but a fallback is attached only for catalogue MCP nodes whose
  // route says one is available.
  if (routes && routes->MCP) {
    routes->MCP->Renew = Renewal{c.acct, token, cfg.DeviceID, routes->MCP->TestNode, n, routes};
    if (isMCP && d.ID.starts_with("api-") && routes->MCP->FallbackAvailable) {
      nlohmann::json fb = body;
      fb["mcp_fallback"] = 1;
      // Copied once the endpoint is final, since Fallback compares the new server and port with
      // it.
      NodeDescriptor entry = res;
      entry.Native.reset();  // the route owns this operation: no cycle back to it
      routes->MCP->Fallback = Fallback{c.acct, token, std::move(fb), n, std::move(entry)};
    }
  }
  co_return Out{res, std::string()};
}

}  // namespace zv
