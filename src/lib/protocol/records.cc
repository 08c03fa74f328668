/*
 * Converts the broker's records to and from JSON. Incoming text is parsed into an ordered value,
 * then a from_json hook calls the matching decode overload, which reads each key through a typed
 * get_ helper. The helpers leave a field alone when its key is missing or null and throw on a
 * wrong type; decode_into turns that exception into a Result. Outgoing records go through the
 * ordered to_json functions, and the sorted flavour is derived from those. The body methods reuse
 * the same encoders, so key order and the rules for omitted fields also decide which bytes a
 * signature covers.
 */
#include "lib/protocol/records.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "runtime/json.h"

namespace zv::protocol {

namespace {

using ojson = nlohmann::ordered_json;

// A value of the wrong type or range in a received record.
struct FieldError : nlohmann::json::exception {
  // Deriving from nlohmann's exception lets decode_into catch these errors and the library's own
  // with one handler.
  explicit FieldError(const std::string& what) : exception(302, what.c_str()) {}
};

[[noreturn]] void bad_field(std::string_view key, std::string_view want) {
  throw FieldError("cannot decode \"" + std::string(key) + "\": want " + std::string(want));
}

// Treats a missing key and an explicit null alike, as nullptr. The pointer leads into `j` and is
// valid only while that value lives unchanged.
template <class J>
const J* field(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Null passes here because each decoder then returns early and leaves its record as it was; any
// other non-object throws.
template <class J>
void check_object(const J& j, std::string_view what) {
  if (!j.is_null() && !j.is_object()) bad_field(what, "object");
}

template <class J>
void get_u64(const J& j, const char* key, std::uint64_t& out) {
  auto* v = field(j, key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    out = v->template get<std::uint64_t>();
  } else if (v->is_number_integer() && v->template get<std::int64_t>() >= 0) {
    // Parsed non-negative integers are held as unsigned, but a value built in code from a signed
    // type is not, so a non-negative one is taken here. Fractions and forms such as 5.0 are
    // refused.
    out = static_cast<std::uint64_t>(v->template get<std::int64_t>());
  } else {
    bad_field(key, "unsigned 64-bit integer");
  }
}

template <class J>
void get_i64(const J& j, const char* key, std::int64_t& out) {
  auto* v = field(j, key);
  if (!v) return;
  // Tested first because is_number_integer is also true for unsigned values. 9223372036854775808,
  // one above the signed maximum, is refused here instead of turning negative.
  if (v->is_number_unsigned()) {
    auto u = v->template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      bad_field(key, "signed 64-bit integer");
    out = static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    out = v->template get<std::int64_t>();
  } else {
    bad_field(key, "signed 64-bit integer");
  }
}

template <class J>
void get_u16(const J& j, const char* key, std::uint16_t& out) {
  // Starts from the current value, so a missing key writes the same number back. 65535 is accepted
  // and 65536 throws.
  std::uint64_t v = out;
  get_u64(j, key, v);
  if (v > 65535) bad_field(key, "unsigned 16-bit integer");
  out = static_cast<std::uint16_t>(v);
}

template <class J>
void get_double(const J& j, const char* key, double& out) {
  auto* v = field(j, key);
  if (!v) return;
  // Whole numbers are accepted too: 2 is read as 2.0.
  if (!v->is_number()) bad_field(key, "number");
  out = v->template get<double>();
}

template <class J>
void get_string(const J& j, const char* key, std::string& out) {
  auto* v = field(j, key);
  if (!v) return;
  if (!v->is_string()) bad_field(key, "string");
  out = v->template get<std::string>();
}

template <class J>
void get_bool(const J& j, const char* key, bool& out) {
  auto* v = field(j, key);
  if (!v) return;
  if (!v->is_boolean()) bad_field(key, "boolean");
  out = v->template get<bool>();
}

template <class J>
void get_strings(const J& j, const char* key, std::vector<std::string>& out) {
  auto* v = field(j, key);
  if (!v) return;
  if (!v->is_array()) bad_field(key, "array of strings");
  // Cleared only once the value is known to be an array, so a missing key keeps the old list. A
  // bad element further on throws with the list partly filled.
  out.clear();
  for (const auto& e : *v) {
    if (!e.is_string()) bad_field(key, "array of strings");
    out.push_back(e.template get<std::string>());
  }
}

// A signature must be exactly 64 integers of 0 to 255: a shorter or longer
// array cannot be the broker's signature and would be passed on corrupted.
template <class J>
void get_sig(const J& j, const char* key, Signature& out) {
  auto* v = field(j, key);
  if (!v) return;
  if (!v->is_array() || v->size() != out.size()) bad_field(key, "array of 64 bytes");
  // Filled aside and copied at the end, so a bad element leaves the caller's signature unchanged.
  Signature s{};
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto& e = (*v)[i];
    // Refuses negative numbers, fractions and anything from 256 up before the narrowing cast.
    if (!e.is_number_unsigned() || e.template get<std::uint64_t>() > 255)
      bad_field(key, "array of 64 bytes");
    s[i] = static_cast<std::uint8_t>(e.template get<std::uint64_t>());
  }
  out = s;
}

template <class T, class J>
void get_record(const J& j, const char* key, T& out) {
  auto* v = field(j, key);
  if (!v) return;
  if (!v->is_object()) bad_field(key, "object");
  // Resolved by argument type when the template is instantiated, which is why it can call hooks
  // defined further down.
  from_json(*v, out);
}

template <class T, class J>
void get_records(const J& j, const char* key, std::vector<T>& out) {
  auto* v = field(j, key);
  if (!v) return;
  if (!v->is_array()) bad_field(key, "array");
  out.clear();
  for (const auto& e : *v) {
    // A null element becomes a default record instead of being skipped, so the list keeps its
    // length and positions.
    T item{};
    if (!e.is_null()) {
      if (!e.is_object()) bad_field(key, "array of objects");
      from_json(e, item);
    }
    out.push_back(std::move(item));
  }
}

ojson sig_json(const Signature& s) {
  ojson a = ojson::array();
  for (auto b : s) a.push_back(static_cast<unsigned>(b));
  return a;
}

// Extra values keep JSON numbers as doubles, nested ones included.
nlohmann::json numbers_as_double(const nlohmann::json& v) {
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (v.is_number()) return nlohmann::json(v.get<double>());
  if (v.is_array()) {
    auto out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(numbers_as_double(e));
    return out;
  }
  if (v.is_object()) {
    auto out = nlohmann::json::object();
    for (const auto& [k, e] : v.items()) out[k] = numbers_as_double(e);
    return out;
  }
  return v;
}

// Written the way the broker's peers write them: sorted keys, and a whole
// number without a fraction.
ojson extra_value_json(const nlohmann::json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound lies below 2^63, about 9.22e18, so the cast cannot overflow. 443.0 is written as
    // 443 while 0.5 stays a fraction. Non-finite values stay doubles and are refused later by
    // encode_json.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18)
      return ojson(static_cast<std::int64_t>(d));
    return ojson(d);
  }
  if (v.is_array()) {
    ojson out = ojson::array();
    for (const auto& e : v) out.push_back(extra_value_json(e));
    return out;
  }
  if (v.is_object()) {
    ojson out = ojson::object();
    // The source type keeps its objects sorted by key, so inserting in this order gives sorted
    // keys in the ordered output.
    for (const auto& [k, e] : v.items()) out[k] = extra_value_json(e);
    return out;
  }
  return ojson(v);
}

template <class J>
void get_extra(const J& j, const char* key, ExtraMap& out) {
  auto* v = field(j, key);
  if (!v) return;
  if (!v->is_object()) bad_field(key, "object");
  out.clear();
  // Converting to the plain JSON type first sorts the nested objects as well, whichever flavour
  // was parsed.
  for (const auto& [k, e] : v->items()) out[k] = numbers_as_double(nlohmann::json(e));
}

void put_if(ojson& j, const char* key, const std::string& s) {
  if (!s.empty()) j[key] = s;
}

// Builds the sorted flavour from the ordered encoder, so each record has a single encoder to
// maintain.
template <class T>
void to_plain(nlohmann::json& j, const T& v) {
  ojson o;
  to_json(o, v);
  j = nlohmann::json(o);
}

// Encodes the whole record and drops the top-level "sig". A Token with UID 7, Exp 100 and no
// comment gives {"uid":7,"exp":100}. If encoding fails, as on a non-finite number, the result is
// an empty string.
template <class T>
std::string body_of(const T& v) {
  ojson o;
  to_json(o, v);
  o.erase("sig");
  auto text = encode_json(o);
  return text ? *text : std::string();
}

// ---- decoders, shared by both JSON flavours ----

template <class J>
void decode(const J& j, Token& v) {
  // The text names the record in the error message. Fields whose keys are absent keep what the
  // record already held, so a reused record is not reset by decoding; the text-based decode starts
  // from a fresh one.
  check_object(j, "token");
  if (j.is_null()) return;
  get_u64(j, "uid", v.UID);
  get_i64(j, "exp", v.Exp);
  get_string(j, "comment", v.Comment);
  get_sig(j, "sig", v.Sig);
}

template <class J>
void decode(const J& j, ExitDescriptor& v) {
  check_object(j, "exit");
  if (j.is_null()) return;
  get_string(j, "hostname", v.Hostname);
  get_strings(j, "addrs", v.Addrs);
  get_double(j, "cost_per_gb", v.CostPerGB);
  get_sig(j, "sig", v.Sig);
}

template <class J>
void decode(const J& j, BridgeDescriptor& v) {
  check_object(j, "bridge");
  if (j.is_null()) return;
  get_string(j, "name", v.Name);
  get_string(j, "addr", v.Addr);
  get_string(j, "notes", v.Notes);
}

template <class J>
void decode(const J& j, RouteResponse& v) {
  check_object(j, "route");
  if (j.is_null()) return;
  // The nested helpers call the exit's and bridges' own hooks, so a type error inside either one
  // rejects the whole response.
  get_record(j, "exit", v.Exit);
  get_records(j, "bridges", v.Bridges);
}

template <class J>
void decode(const J& j, ExitRoute& v) {
  check_object(j, "exit route");
  if (j.is_null()) return;
  get_string(j, "host", v.Host);
  get_record(j, "token", v.Token);
}

template <class J>
void decode(const J& j, AuthRequest& v) {
  check_object(j, "auth request");
  if (j.is_null()) return;
  get_u64(j, "uid", v.UID);
  get_string(j, "secret", v.Secret);
}

template <class J>
void decode(const J& j, RegisterResponse& v) {
  check_object(j, "register response");
  if (j.is_null()) return;
  get_u64(j, "uid", v.UID);
  get_string(j, "secret", v.Secret);
}

// Shared by the records whose only field is a token; R is whichever of them is being filled.
template <class J, class R>
void decode_token_holder(const J& j, R& v) {
  check_object(j, "request");
  if (j.is_null()) return;
  get_record(j, "token", v.Token);
}

template <class J>
void decode(const J& j, NodeDescriptor& v) {
  check_object(j, "node");
  if (j.is_null()) return;
  get_string(j, "id", v.ID);
  get_string(j, "name", v.Name);
  get_string(j, "protocol", v.Protocol);
  get_string(j, "address", v.Address);
  get_i64(j, "port", v.Port);
  get_string(j, "country", v.Country);
  get_string(j, "city", v.City);
  get_string(j, "uuid", v.UUID);
  get_string(j, "network", v.Network);
  get_string(j, "type", v.Type);
  get_bool(j, "tls", v.TLS);
  get_string(j, "sni", v.SNI);
  get_string(j, "host", v.Host);
  get_string(j, "path", v.Path);
  // Numbers inside are stored as doubles, and extra_value_json undoes this for whole numbers on
  // encoding.
  get_extra(j, "extra", v.Extra);
  get_sig(j, "sig", v.Sig);
}

template <class J>
void decode(const J& j, GetNodesResponse& v) {
  check_object(j, "nodes response");
  if (j.is_null()) return;
  get_records(j, "nodes", v.Nodes);
}

template <class J>
void decode(const J& j, RealityRelay& v) {
  check_object(j, "reality");
  if (j.is_null()) return;
  get_string(j, "address", v.Address);
  // The one field read with the 16-bit check, so a port above 65535 throws instead of wrapping.
  get_u16(j, "port", v.Port);
  get_string(j, "server_name", v.ServerName);
  get_string(j, "uuid", v.UUID);
  get_string(j, "public_key", v.PublicKey);
  get_string(j, "short_id", v.ShortID);
}

template <class J>
void decode(const J& j, MCPRoute& v) {
  check_object(j, "mcp");
  if (j.is_null()) return;
  get_string(j, "endpoint", v.Endpoint);
  get_string(j, "grant", v.Grant);
  get_i64(j, "expires", v.Expires);
  get_string(j, "test_node", v.TestNode);
  get_string(j, "ca_pem", v.CAPEM);
  get_string(j, "ech_config_list", v.ECHConfigList);
  get_bool(j, "fallback_available", v.FallbackAvailable);
}

template <class J>
void decode(const J& j, NativeRoutes& v) {
  check_object(j, "native routes");
  if (j.is_null()) return;
  // An absent or null key leaves the optional as it was, while an empty object sets it to a record
  // of defaults. Decoding into a local first means that an exception does not leave a half-filled
  // route behind.
  if (auto* r = field(j, "reality")) {
    RealityRelay rr;
    decode(*r, rr);
    v.Reality = std::move(rr);
  }
  if (auto* m = field(j, "mcp")) {
    MCPRoute mr;
    decode(*m, mr);
    v.MCP = std::move(mr);
  }
}

}  // namespace

// ---- encoders ----

void to_json(ojson& j, const Token& v) {
  // Starting from a fresh object discards whatever `j` held. The order of the assignments below is
  // the order on the wire and in body(), so moving a line changes the signed bytes.
  j = ojson::object();
  j["uid"] = v.UID;
  j["exp"] = v.Exp;
  // An empty comment leaves the key out altogether, and body() leaves it out as well.
  put_if(j, "comment", v.Comment);
  j["sig"] = sig_json(v.Sig);
}

void to_json(ojson& j, const ExitDescriptor& v) {
  j = ojson::object();
  j["hostname"] = v.Hostname;
  j["addrs"] = ojson(v.Addrs);
  j["cost_per_gb"] = v.CostPerGB;
  j["sig"] = sig_json(v.Sig);
}

void to_json(ojson& j, const BridgeDescriptor& v) {
  j = ojson::object();
  j["name"] = v.Name;
  j["addr"] = v.Addr;
  put_if(j, "notes", v.Notes);
}

void to_json(ojson& j, const RouteResponse& v) {
  j = ojson::object();
  // Indexing creates the key and the encoder fills it in place. The reference is used before
  // another key is added, which matters because ordered objects may move their elements as they
  // grow.
  to_json(j["exit"], v.Exit);
  // Made an array explicitly because a default value is null; with no bridges the key is still
  // written, as [].
  ojson b = ojson::array();
  for (const auto& x : v.Bridges) {
    ojson e;
    to_json(e, x);
    b.push_back(std::move(e));
  }
  j["bridges"] = std::move(b);
}

void to_json(ojson& j, const ExitRoute& v) {
  j = ojson::object();
  j["host"] = v.Host;
  to_json(j["token"], v.Token);
}

void to_json(ojson& j, const AuthRequest& v) {
  j = ojson::object();
  j["uid"] = v.UID;
  j["secret"] = v.Secret;
}

void to_json(ojson& j, const AuthResponse& v) {
  j = ojson::object();
  to_json(j["token"], v.Token);
}

void to_json(ojson& j, const GetRoutesRequest& v) {
  j = ojson::object();
  to_json(j["token"], v.Token);
}

void to_json(ojson& j, const GetNodesRequest& v) {
  j = ojson::object();
  to_json(j["token"], v.Token);
}

void to_json(ojson& j, const RegisterResponse& v) {
  j = ojson::object();
  j["uid"] = v.UID;
  j["secret"] = v.Secret;
}

void to_json(ojson& j, const NodeDescriptor& v) {
  // Keys set directly are written even when empty, zero or false; those using put_if vanish when
  // empty. body() covers this same text, so switching a field between the two forms changes what a
  // signature is compared against.
  j = ojson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["protocol"] = v.Protocol;
  j["address"] = v.Address;
  j["port"] = v.Port;
  j["country"] = v.Country;
  put_if(j, "city", v.City);
  put_if(j, "uuid", v.UUID);
  j["network"] = v.Network;
  j["type"] = v.Type;
  j["tls"] = v.TLS;
  put_if(j, "sni", v.SNI);
  put_if(j, "host", v.Host);
  put_if(j, "path", v.Path);
  // An empty map writes no key, so a received "extra":{} is not reproduced on encoding.
  if (!v.Extra.empty()) {
    ojson e = ojson::object();
    for (const auto& [k, x] : v.Extra) e[k] = extra_value_json(x);
    j["extra"] = std::move(e);
  }
  j["sig"] = sig_json(v.Sig);
}

void to_json(ojson& j, const GetNodesResponse& v) {
  j = ojson::object();
  ojson n = ojson::array();
  for (const auto& x : v.Nodes) {
    ojson e;
    to_json(e, x);
    n.push_back(std::move(e));
  }
  j["nodes"] = std::move(n);
}

void to_json(ojson& j, const RealityRelay& v) {
  j = ojson::object();
  j["address"] = v.Address;
  j["port"] = v.Port;
  j["server_name"] = v.ServerName;
  j["uuid"] = v.UUID;
  j["public_key"] = v.PublicKey;
  j["short_id"] = v.ShortID;
}

void to_json(ojson& j, const MCPRoute& v) {
  j = ojson::object();
  j["endpoint"] = v.Endpoint;
  j["grant"] = v.Grant;
  j["expires"] = v.Expires;
  put_if(j, "test_node", v.TestNode);
  put_if(j, "ca_pem", v.CAPEM);
  put_if(j, "ech_config_list", v.ECHConfigList);
  // Written only when true; a reader starting from a default record gets false from the missing
  // key.
  if (v.FallbackAvailable) j["fallback_available"] = true;
}

void to_json(ojson& j, const NativeRoutes& v) {
  j = ojson::object();
  // An unset route writes no key, so decoding into a fresh record gives an unset route again.
  if (v.Reality) to_json(j["reality"], *v.Reality);
  if (v.MCP) to_json(j["mcp"], *v.MCP);
}

// Supplies the three hooks that are the same for every record; the ordered to_json is written by
// hand above. A new record needs that encoder, a decode overload, a line here and a declaration
// line in the header.
#define ZV_PROTOCOL_JSON_GLUE(T)                                               \
  void to_json(nlohmann::json& j, const T& v) { to_plain(j, v); }               \
  void from_json(const nlohmann::ordered_json& j, T& v) { decode(j, v); }       \
  void from_json(const nlohmann::json& j, T& v) { decode(j, v); }
// These expand to ordinary functions, so the decode overloads they call must already be declared
// above.
ZV_PROTOCOL_JSON_GLUE(Token)
ZV_PROTOCOL_JSON_GLUE(ExitDescriptor)
ZV_PROTOCOL_JSON_GLUE(BridgeDescriptor)
ZV_PROTOCOL_JSON_GLUE(RouteResponse)
ZV_PROTOCOL_JSON_GLUE(ExitRoute)
ZV_PROTOCOL_JSON_GLUE(AuthRequest)
ZV_PROTOCOL_JSON_GLUE(RegisterResponse)
ZV_PROTOCOL_JSON_GLUE(NodeDescriptor)
ZV_PROTOCOL_JSON_GLUE(GetNodesResponse)
ZV_PROTOCOL_JSON_GLUE(RealityRelay)
ZV_PROTOCOL_JSON_GLUE(MCPRoute)
ZV_PROTOCOL_JSON_GLUE(NativeRoutes)
#undef ZV_PROTOCOL_JSON_GLUE

#define ZV_PROTOCOL_TOKEN_HOLDER(T)                                                        \
  void to_json(nlohmann::json& j, const T& v) { to_plain(j, v); }                           \
  void from_json(const nlohmann::ordered_json& j, T& v) { decode_token_holder(j, v); }      \
  void from_json(const nlohmann::json& j, T& v) { decode_token_holder(j, v); }
ZV_PROTOCOL_TOKEN_HOLDER(AuthResponse)
ZV_PROTOCOL_TOKEN_HOLDER(GetRoutesRequest)
ZV_PROTOCOL_TOKEN_HOLDER(GetNodesRequest)
#undef ZV_PROTOCOL_TOKEN_HOLDER

std::string Token::body() const { return body_of(*this); }
std::string ExitDescriptor::body() const { return body_of(*this); }
// Includes Extra in its normalised form: a whole number received as 443 is held as 443.0 and
// written as 443 again.
std::string NodeDescriptor::body() const { return body_of(*this); }

// No conversion is attempted: the string "true" or the number 1 gives nullopt, the same as a
// missing key.
std::optional<bool> NodeDescriptor::extra_bool(const std::string& key) const {
  auto it = Extra.find(key);
  if (it == Extra.end() || !it->second.is_boolean()) return std::nullopt;
  return it->second.get<bool>();
}

std::optional<std::string> NodeDescriptor::extra_string(const std::string& key) const {
  auto it = Extra.find(key);
  if (it == Extra.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

// Accepts any JSON number, so an integer placed in Extra by code is also returned as a double.
std::optional<double> NodeDescriptor::extra_number(const std::string& key) const {
  auto it = Extra.find(key);
  if (it == Extra.end() || !it->second.is_number()) return std::nullopt;
  return it->second.get<double>();
}

namespace {

// Walks the whole tree because the library writes NaN and infinity as null without an error, which
// would silently change the value.
bool all_finite(const ojson& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    // Iterating over an object yields its values, so one loop serves arrays and objects.
    for (const auto& e : j) {
      if (!all_finite(e)) return false;
    }
  }
  return true;
}

}  // namespace

Result<std::string> encode_json(const ojson& j) {
  if (!all_finite(j)) return fail("json: unsupported value: non-finite number");
  // The -1 asks for text without line breaks or indentation, and `false` leaves non-ASCII
  // characters unescaped. The replace handler stops dump from throwing on invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ojson> parse_json(std::string_view text) {
  // Runs before parsing because helpers such as numbers_as_double and all_finite recurse once per
  // nesting level; over-deep text is refused before a value is built.
  if (auto r = checkJSONDepth(text); !r) return fail(r.error());
  try {
    // The ordered type keeps the keys as they came; the library's exceptions stop here and become
    // an error result.
    return ojson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

HostPortSplit SplitHostPort(std::string_view hostport) {
  // In "example.com:443" the colon is at index 11, so the host is the first 11 characters and the
  // port starts at 12. Neither part is checked further: the port may be any non-empty text.
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == hostport.size()) return {};
  return {std::string(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1)), true};
}

}  // namespace zv::protocol
