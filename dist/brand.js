// The brand record the pages read.
window.ZV_BRAND = {
  name: "Zorvane",
  folder: "Zorvane",
  color: "#2f6bff"
};
