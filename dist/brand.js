// The brand record the pages read. Another brand replaces this file (and
// brand.css) at build time; every field is optional.
window.ZV_BRAND = {
  id: "zorvane",
  short: "Zorvane",
  name: "Zorvane 加速器",
  nameEn: "Zorvane",
  slogan: "稳定 · 快速 · 安全",
  theme: { color: "#2f6bff", background: "#f3f5fa" },
  logo: ""
};
