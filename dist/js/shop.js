// The shop page (plans and payment come with later work).
import { $ } from './util.js';
import { apiGET, missingRoute, errText } from './api.js';

export function loadShop() {
  var box = $('shopEmpty');
  apiGET('/v1/acct/combos', 10000).then(function (r) {
    if (!r || !r.ok || !r.data || !(r.data.combos || []).length) box.textContent = '暂无套餐';
  }, function (e) {
    box.textContent = missingRoute(e) ? '暂无套餐' : '套餐加载失败：' + errText(e);
  });
}
