// One browser, Chromium over the DevTools protocol or Firefox over WebDriver
// BiDi, driven by puppeteer-core for the page's tests (browser.py starts it).
// It takes one JSON command a line on standard input and answers each with
// one JSON line on standard output. It ends when its input ends.
//
// Usage: node pagedriver.js ENGINE EXECUTABLE SANDBOX   (chrome|firefox, path, 1|0)
"use strict";
const readline = require("readline");
const puppeteer = require("puppeteer-core");

const [engine, executablePath, sandbox] = process.argv.slice(2);
const tabs = new Map();
const consoleLines = [];
let nextTab = 0;
let browser;

async function launch() {
  const options = {browser: engine, executablePath, headless: true, handleSIGINT: false,
                   handleSIGTERM: false, handleSIGHUP: false, protocolTimeout: 20000};
  if (engine === "chrome") {
    options.pipe = true;
    options.args = ["--disable-gpu", "--disable-quic", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync"];
    // Chromium refuses its sandbox as root.
    if (sandbox === "0" || process.getuid() === 0) options.args.push("--no-sandbox");
  } else if (sandbox === "0") {
    options.env = {...process.env, MOZ_DISABLE_CONTENT_SANDBOX: "1"};
  }
  browser = await puppeteer.launch(options);
  return {pid: browser.process().pid, version: await browser.version()};
}

async function open({url}) {
  const page = await browser.newPage();
  const tab = ++nextTab;
  page.on("console", (message) => consoleLines.push(message.text()));
  page.on("pageerror", (error) => consoleLines.push("exception: " + error.message));
  // Unanswered, a dialog blocks the page's main thread.
  page.on("dialog", (dialog) => {
    consoleLines.push(`the page opened a ${dialog.type()} dialog: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  tabs.set(tab, page);
  await page.goto(url, {waitUntil: "load"});
  return tab;
}

// Keys beyond the US layout that puppeteer knows go to Chromium as the one
// key event a keyboard of another layout gives, with its text.
async function key({tab, key}) {
  const page = tabs.get(tab);
  const known = key === "\r" || key === "Shift" || [...key].length === 1 && key.charCodeAt(0) < 0x7f;
  if (engine === "firefox" || known) return page.keyboard.press(key);
  const session = await page.createCDPSession();
  await session.send("Input.dispatchKeyEvent", {type: "keyDown", key, text: key});
  await session.send("Input.dispatchKeyEvent", {type: "keyUp", key});
  await session.detach();
}

const commands = {
  launch,
  open,
  key,
  evaluate: ({tab, expression}) => tabs.get(tab).evaluate(expression),
  screenshot: ({tab}) => tabs.get(tab).screenshot({encoding: "base64"}),
  close: async ({tab}) => { await tabs.get(tab).close(); tabs.delete(tab); },
  console: () => consoleLines,
};

const input = readline.createInterface({input: process.stdin});
let queue = Promise.resolve();
input.on("line", (line) => {
  // One at a time, in the order they came.
  queue = queue.then(async () => {
    const {op, ...args} = JSON.parse(line);
    let answer;
    try {
      answer = {result: (await commands[op](args)) ?? null};
    } catch (error) {
      answer = {error: `${op}: ${error.message}`};
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  });
});
input.on("close", () => {
  queue.then(() => browser && browser.close()).finally(() => process.exit(0));
});
