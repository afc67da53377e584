// The window's own title bar: the window has no system frame, so the page moves, minimizes,
// maximizes, restores and closes it through the shell's window operations.
const DRAG = "plugin:window|start_dragging";

export function mountTitleBar(container, ipc, report) {
  const bar = document.createElement("header");
  bar.className = "titlebar";
  const title = document.createElement("span");
  title.className = "title";
  title.textContent = document.title;
  bar.append(title);

  const button = (label, text, className, action) => {
    const b = document.createElement("button");
    b.type = "button";
    b.title = label;
    b.setAttribute("aria-label", label);
    b.textContent = text;
    if (className) b.className = className;
    b.addEventListener("click", () => action(b).catch(report));
    bar.append(b);
    return b;
  };

  const maximizeLabel = async (b) => {
    const maximized = await ipc.invoke("plugin:window|is_maximized");
    b.textContent = maximized ? "❐" : "☐";
    b.title = maximized ? "Restore" : "Maximize";
  };
  button("Minimize", "–", "minimize", () => ipc.invoke("plugin:window|minimize"));
  const maximize = button("Maximize", "☐", "maximize", async (b) => {
    const maximized = await ipc.invoke("plugin:window|is_maximized");
    await ipc.invoke(maximized ? "plugin:window|unmaximize" : "plugin:window|maximize");
    await maximizeLabel(b);
  });
  button("Close", "✕", "close", () => ipc.invoke("plugin:window|close"));

  // A primary-button press on the bar, outside its buttons, starts moving the window.
  bar.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || event.target.closest("button")) return;
    ipc.invoke(DRAG).catch(report);
  });
  window.addEventListener("resize", () => maximizeLabel(maximize).catch(() => {}));

  container.append(bar);
  return bar;
}
