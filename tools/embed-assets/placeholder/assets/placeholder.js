// Stand-in page embedded while ui/ holds no page project: shows that the program runs and that the
// bridge answers.
const root = document.getElementById("root");
const title = document.createElement("h1");
title.textContent = "Arvelune Desktop";
const status = document.createElement("p");
status.textContent = "L'interface n'est pas construite dans ce programme.";
const bridge = document.createElement("p");
bridge.id = "bridge-status";
root.append(title, status, bridge);
if (window.__ARVELUNE__) {
  window.__ARVELUNE__
    .invoke("get_settings", {})
    .then((s) => (bridge.textContent = "Langue : " + s.language))
    .catch((e) => (bridge.textContent = String(e)));
}
