// The brand record the pages read. Another brand replaces this file (and
// brand.css) at build time; every field is optional. The build fills in the
// name from its ZV_BRAND_NAME setting, which also titles the app window.
window.ZV_BRAND = {
  id: "zorvane",
  short: "Zorvane",
  name: "@ZV_BRAND_NAME@",
  nameEn: "Zorvane",
  slogan: "稳定 · 快速 · 安全",
  theme: { color: "#2f6bff", background: "#f3f5fa" },
  logo: ""
};
