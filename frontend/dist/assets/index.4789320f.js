// Placeholder page until the screens arrive: shows which screen the host asked for.
const root = document.getElementById("root");

function show(title, note) {
  root.replaceChildren();
  const h = document.createElement("h1");
  h.className = "screen-title";
  h.textContent = title;
  const p = document.createElement("p");
  p.className = "screen-note";
  p.textContent = note;
  root.append(h, p);
  root.dataset.screen = title;
}

show("ORVEL Client", "Тоон гарын үсгийн клиент програм");
window.shell.on("pinEventScreen", () => show("PIN", "pinEventScreen"));
