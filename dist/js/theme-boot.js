// Theme before first paint, so a dark window never flashes light. A classic
// script loaded from the head (the modules run only after parsing).
(function () {
  var t = '';
  try { t = localStorage.getItem('zv_theme') || ''; } catch (e) {}
  var dark = t === 'dark' || (t === 'system' && window.matchMedia && matchMedia('(prefers-color-scheme: dark)').matches);
  if (dark) document.documentElement.classList.add('dark');
})();
