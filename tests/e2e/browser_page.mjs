// Loads the stand-in page in headless Chromium from the headless shell and reports what it shows,
// after using its title bar and its "Show data folder" button.
//   node browser_page.mjs <start url> <fresh profile folder>
import { chromium } from "playwright-core";

const [url, profile] = process.argv.slice(2);
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run",
  ],
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on("console", (message) => { if (message.type() === "error") problems.push(message.text()); });
  page.on("pageerror", (error) => problems.push(String(error)));
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector(".version")?.textContent.includes("0.1.36"), null,
                             { timeout: 15000 });
  await page.waitForFunction(() => document.querySelector(".system")?.textContent !== "", null, { timeout: 15000 });
  const text = (selector) => page.$eval(selector, (node) => node.textContent);
  const report = {
    title: await page.title(),
    location: page.url(),
    name: await text(".name"),
    version: await text(".version"),
    system: await text(".system"),
    bridge: await page.evaluate(() => typeof window.__VELMORA_IPC__?.invoke),
    globals: await page.evaluate(() => Object.keys(window.__VELMORA__ ?? {}).sort()),
  };
  await page.click("button.maximize");
  await page.waitForFunction(() => document.querySelector("button.maximize").title === "Restore", null,
                             { timeout: 5000 });
  await page.click("button.data-folder");
  await page.waitForTimeout(500);
  report.status = await text(".status");
  report.problems = problems;
  console.log(JSON.stringify(report));
} finally {
  await context.close();
}
