// The input is the catalogue's data list as JSON. A product whose "uuid" is
// "seal:<text>" gets <text> sealed under the account token first, so the
// credential path sees both good and bad sealed values. Besides crashes,
// checks that
//  - every country object comes out once, in weight order where weights are
//    plain integers;
//  - no node is invented: each has a product, with its id and name;
//  - a credential is the sealed text, a canonical UUID as sent, or empty
//    with a log line; never anything else;
//  - a port that is a plain integer is kept as sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/account/nodes.h"

namespace {

using namespace zv;
using ojson = nlohmann::ordered_json;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

const std::string kToken = "fuzz-account-token";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ojson list = ojson::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (list.is_discarded()) return 0;

  // Products by the name the output will carry; sealed credentials by it too.
  std::size_t objects = 0, products = 0;
  std::map<std::string, std::string> sealed;  // name -> plain text
  if (list.is_array()) {
    for (auto& c : list) {
      if (!c.is_object()) continue;
      ++objects;
      auto nodes = c.find("nodes");
      if (nodes == c.end() || !nodes->is_array()) continue;
      for (auto& p : *nodes) {
        if (!p.is_object()) continue;
        std::string name = "product-" + std::to_string(products++);
        p["name"] = name;
        auto u = p.find("uuid");
        if (u != p.end() && u->is_string() && u->get<std::string>().starts_with("seal:")) {
          std::string plain = u->get<std::string>().substr(5);
          auto s = sealNodeUUID(plain, kToken);
          if (!s) broken("sealing failed");
          *u = *s;
          sealed[name] = plain;
        }
      }
    }
  }

  std::size_t logged = 0;
  auto conv = convertCatalogue(list, kToken, [&](const std::string&) { ++logged; });
  if (conv.countries.size() != objects) broken("countries lost or invented");
  if (conv.nodes.size() > products) broken("more nodes than products");
  for (std::size_t i = 1; i < conv.countries.size(); ++i) {
    auto a = conv.countries[i - 1].find("weight"), b = conv.countries[i].find("weight");
    if (a != conv.countries[i - 1].end() && b != conv.countries[i].end() && a->is_number_integer() &&
        b->is_number_integer() && a->get<std::int64_t>() > b->get<std::int64_t>())
      broken("countries out of weight order");
  }

  // The products again, by name, to compare each node with its source.
  std::map<std::string, const ojson*> byName;
  if (list.is_array())
    for (const auto& c : list)
      if (c.is_object())
        if (auto nodes = c.find("nodes"); nodes != c.end() && nodes->is_array())
          for (const auto& p : *nodes)
            if (p.is_object()) byName[p["name"].get<std::string>()] = &p;
  std::size_t unopened = 0;
  for (const auto& d : conv.nodes) {
    auto it = byName.find(d.Name);
    if (it == byName.end()) broken("node without a product");
    const ojson& p = *it->second;
    if (!d.ID.starts_with("api-")) broken("node id without its prefix");
    if (auto id = p.find("id"); id != p.end() && id->is_number_integer() &&
                                !d.ID.starts_with("api-" + std::to_string(id->get<std::int64_t>())))
      broken("node id is not the product's");
    if (auto port = p.find("server_port"); port != p.end() && port->is_number_integer() &&
                                           d.Port != port->get<std::int64_t>())
      broken("port changed");
    std::string sent;
    if (auto u = p.find("uuid"); u != p.end() && u->is_string()) sent = u->get<std::string>();
    if (auto s = sealed.find(d.Name); s != sealed.end()) {
      if (d.UUID != s->second) broken("sealed credential not opened");
    } else if (isCanonicalUUID(sent)) {
      if (d.UUID != sent) broken("canonical credential changed");
    } else if (!sent.empty()) {
      // Not sealed under this token: nothing may come out of it.
      if (!d.UUID.empty()) broken("credential out of a value that does not open");
      ++unopened;
    } else if (!d.UUID.empty()) {
      broken("credential out of nothing");
    }
  }
  if (logged < unopened) broken("unopened credential not logged");
  return 0;
}
