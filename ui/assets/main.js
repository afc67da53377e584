// The stand-in interface: it draws the window's title bar, reports that it is ready and shows the
// application's name, version and operating system. The canvas interface is not part of this
// program.
import { mountTitleBar } from "./titlebar.js";

const root = document.getElementById("root");
const ipc = window.__VELMORA_IPC__;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return JSON.stringify(error);
}

function draw() {
  const content = element("main", "content");
  const heading = element("h1", "name", "Quillmoor");
  const version = element("p", "version", "");
  const system = element("p", "system", "");
  const note = element("p", "note",
    "This build carries a small stand-in page: the canvas interface is not included.");
  const actions = element("p", "actions");
  const dataFolder = element("button", "data-folder", "Show data folder");
  dataFolder.type = "button";
  actions.append(dataFolder);
  const status = element("p", "status", "");
  content.append(heading, version, system, note, actions, status);
  return { content, heading, version, system, dataFolder, status };
}

async function boot() {
  const view = draw();
  if (!ipc) {
    root.append(view.content);
    view.status.textContent = "The shell's bridge is missing: open this page through the application.";
    return;
  }
  const report = (error) => { view.status.textContent = errorText(error); };
  mountTitleBar(root, ipc, report);
  root.append(view.content);

  // "Show data folder" reveals the folder in the file manager (opening paths is not granted).
  view.dataFolder.addEventListener("click", async () => {
    try {
      const folder = await ipc.invoke("plugin:path|resolve_directory", { directory: "appData" });
      await ipc.invoke("plugin:opener|reveal_item_in_dir", { paths: [folder] });
    } catch (error) {
      report(error);
    }
  });

  ipc.invoke("frontend_ready").catch(report);

  try {
    const [name, version] = await Promise.all([ipc.invoke("plugin:app|name"), ipc.invoke("plugin:app|version")]);
    view.heading.textContent = name;
    view.version.textContent = `Version ${version}`;
  } catch (error) {
    report(error);
  }
  try {
    const info = await ipc.invoke("get_runtime_system_info");
    view.system.textContent = `${info.osName} ${info.osVersion} (${info.osBuild})`;
  } catch (error) {
    view.system.textContent = errorText(error);
  }
}

boot();
