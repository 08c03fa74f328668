// The account's node catalogue as last loaded, and the relay network's own lines.
import { $ } from './util.js';
import { apiGET } from './api.js';
import { S, acctId } from './state.js';
import { endSession } from './account.js';
import { paintPill } from './home.js';
import { renderChooser } from './chooser.js';

export function findNode(id) {
  for (var i = 0; i < S.nodes.length; i++) if (S.nodes[i] && S.nodes[i].id === id) return S.nodes[i];
  return null;
}
export function findRelayNode(id) {
  for (var i = 0; i < S.relayNodes.length; i++) if (S.relayNodes[i] && S.relayNodes[i].id === id) return S.relayNodes[i];
  return null;
}
// The relay network's own lines (neither "auto" nor catalogue ids) are
// chosen outside the chooser; the core connects them by itself.
export function isRelayId(id) { return !!id && id !== 'auto' && id.indexOf('api-') !== 0; }
export function countryOfNode(n) {
  for (var i = 0; i < S.countries.length; i++) if (S.countries[i].code === n.country) return S.countries[i];
  return null;
}
var nodesLoad = { inflight: null, acct: null };
export function loadNodes() {
  if (!S.account) return Promise.resolve();
  var id = acctId(), selBefore = S.sel;
  // One load at a time per account; another account's answer is dropped anyway.
  if (nodesLoad.inflight && nodesLoad.acct === id) return nodesLoad.inflight;
  var p = apiGET('/v1/acct/nodes', 10000).then(function (r) {
    if (acctId() !== id || !r) return;
    if (!r.ok) {
      if (String(r.msg || '').indexOf('过期') >= 0) endSession(String(r.msg));
      return;
    }
    var d = r.data || {};
    var cs = Array.isArray(d.countries) ? d.countries.slice() : [];
    cs.sort(function (a, b) { return (Number(a && a.weight) || 0) - (Number(b && b.weight) || 0); });
    S.countries = cs;
    S.nodes = Array.isArray(d.nodes) ? d.nodes : [];
    if (S.sel === selBefore && typeof d.selected === 'string') S.sel = d.selected;
    paintPill();
    if (!$('chooser').hidden) renderChooser(true);
  }, function () {}).finally(function () { if (nodesLoad.inflight === p) nodesLoad.inflight = null; });
  nodesLoad.inflight = p;
  nodesLoad.acct = id;
  return p;
}
var relayLookup = '';  // the relay selection last looked up, once each
function loadRelayNodes() {
  return apiGET('/v1/nodes', 10000).then(function (r) {
    if (r && Array.isArray(r.nodes)) { S.relayNodes = r.nodes; paintPill(); }
  }, function () {});
}

// The node pill names a relay selection from the relay network's list,
// fetched once for each selection.
export function lookUpRelay(sel) {
  if (relayLookup !== sel) { relayLookup = sel; loadRelayNodes(); }
}
// A node list load is running (the chooser says so instead of "no nodes").
export function nodesLoading() { return !!nodesLoad.inflight; }
