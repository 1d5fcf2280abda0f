// Drives headless Chromium over the DevTools protocol against the file
// transfer server: the folder page loads, a file is uploaded through the
// form, a folder is created, a file is downloaded and another removed through
// the pages, and a reload after the removal repeats nothing; then a page of
// another origin tries an upload, a folder creation and a removal, which
// must all be refused. Run by browser-check.sh.
// Usage: node --experimental-websocket browser-check.mjs DEVTOOLS_PORT SERVER_URL ATTACKER_URL DOCS_DIR WORK_DIR
import fs from 'node:fs';
import path from 'node:path';

const [devtoolsPort, server, attacker, docs, work] = process.argv.slice(2);
let passed = 0, failed = 0;
function check(ok, what) {
  if (ok) passed++; else failed++;
  console.log(`${ok ? 'ok' : 'FAILED'}: ${what}`);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function target() {
  for (let i = 0; i < 100; i++) {
    try {
      const list = await (await fetch(`http://127.0.0.1:${devtoolsPort}/json/list`)).json();
      const page = list.find((t) => t.type === 'page');
      if (page) return page;
    } catch (e) { /* not up yet */ }
    await sleep(100);
  }
  throw new Error('no DevTools page');
}

const page = await target();
const ws = new WebSocket(page.webSocketDebuggerUrl);
await new Promise((r, j) => { ws.onopen = r; ws.onerror = j; });
let nextId = 1;
const pending = new Map();
const listeners = [];
ws.onmessage = (m) => {
  const msg = JSON.parse(m.data);
  if (msg.id && pending.has(msg.id)) {
    pending.get(msg.id)(msg);
    pending.delete(msg.id);
  } else if (msg.method) {
    for (const l of listeners.slice()) l(msg);
  }
};
function send(method, params = {}) {
  const id = nextId++;
  ws.send(JSON.stringify({ id, method, params }));
  return new Promise((r) => pending.set(id, r)).then((m) => {
    if (m.error) throw new Error(`${method}: ${m.error.message}`);
    return m.result;
  });
}
function waitEvent(name, ms = 10000) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`timeout waiting for ${name}`)), ms);
    const l = (msg) => {
      if (msg.method === name) {
        clearTimeout(t);
        listeners.splice(listeners.indexOf(l), 1);
        resolve(msg.params);
      }
    };
    listeners.push(l);
  });
}
async function evaluate(expr) {
  const r = await send('Runtime.evaluate', { expression: expr, awaitPromise: true, returnByValue: true });
  return r.result.value;
}
async function navigate(url) {
  const loaded = waitEvent('Page.loadEventFired');
  await send('Page.navigate', { url });
  await loaded;
}
async function submitting(expr) {
  const loaded = waitEvent('Page.loadEventFired');
  await evaluate(expr);
  await loaded;
}

await send('Page.enable');
await send('Runtime.enable');
await send('DOM.enable');

// The folder page.
await navigate(server + '/');
const title = await evaluate('document.title');
check(title === 'App File Storage', `folder page title "${title}"`);
check(await evaluate('document.body.innerText.includes("hello.txt")'), 'folder page lists hello.txt');

// Upload through the form's first file input.
const upload = path.join(work, 'upload me.bin');
const bytes = Buffer.alloc(70000);
for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + 13) & 255;
bytes[bytes.length - 1] = 13;  // ends with CR
fs.writeFileSync(upload, bytes);
const doc = await send('DOM.getDocument');
const input = await send('DOM.querySelector', { nodeId: doc.root.nodeId, selector: 'input[name=f1]' });
await send('DOM.setFileInputFiles', { nodeId: input.nodeId, files: [upload] });
await submitting('document.forms[0].submit()');
const stored = path.join(docs, 'upload me.bin');
check(fs.existsSync(stored) && Buffer.compare(fs.readFileSync(stored), bytes) === 0, 'upload stored byte for byte');
check(await evaluate('document.body.innerText.includes("upload me.bin")'), 'page after the upload lists the file');

// A folder through the second form.
await submitting('document.querySelector("input[name=d]").value = "made by browser"; document.forms[1].submit()');
check(fs.existsSync(path.join(docs, 'made by browser')) && fs.statSync(path.join(docs, 'made by browser')).isDirectory(),
      'folder created through the form');

// Download through the page's link, into a folder of our own.
const downloads = path.join(work, 'downloads');
fs.mkdirSync(downloads, { recursive: true });
await send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
const done = new Promise((resolve) => {
  const l = (msg) => {
    if (msg.method === 'Browser.downloadProgress' && msg.params.state !== 'inProgress') {
      listeners.splice(listeners.indexOf(l), 1);
      resolve(msg.params.state);
    }
  };
  listeners.push(l);
});
await evaluate('document.querySelector(\'a[href="hello.txt"]\').click()');
const state = await Promise.race([done, sleep(10000).then(() => 'timeout')]);
const got = path.join(downloads, 'hello.txt');
check(state === 'completed' && fs.existsSync(got) && fs.readFileSync(got, 'utf8') === fs.readFileSync(path.join(docs, 'hello.txt'), 'utf8'),
      `download ${state}`);

// Removal: the question page, then its YES form.
fs.writeFileSync(path.join(docs, 'remove me.txt'), 'x');
await navigate(server + '/?rremove%20me.txt');
await submitting('document.forms[0].submit()');
check(!fs.existsSync(path.join(docs, 'remove me.txt')), 'file removed through the question page');
// The removal answered with a redirect to the folder: a reload shows the
// folder again and removes nothing.
fs.writeFileSync(path.join(docs, 'remove me.txt'), 'y');
const reloaded = waitEvent('Page.loadEventFired');
await send('Page.reload');
await reloaded;
check(fs.existsSync(path.join(docs, 'remove me.txt')) && (await evaluate('location.pathname')) === '/',
      'a reload after the removal repeats nothing');

// Another origin's page tries the same changes.
fs.writeFileSync(path.join(docs, 'keep me.txt'), 'keep');
const before = fs.readdirSync(docs).sort().join('|');
await navigate(attacker + '/attack.html');
const results = await evaluate('window.attack()');
console.log(`cross-site answers: ${JSON.stringify(results)}`);
await sleep(500);
const after = fs.readdirSync(docs).sort().join('|');
check(before === after, `cross-site changes refused (folder ${after === before ? 'unchanged' : 'changed: ' + after})`);
check(fs.readFileSync(path.join(docs, 'keep me.txt'), 'utf8') === 'keep', 'cross-site removal refused');
check(!fs.existsSync(path.join(docs, 'evil.txt')), 'cross-site upload refused');
check(!fs.existsSync(path.join(docs, 'evil folder')), 'cross-site folder creation refused');

ws.close();
console.log(`browser check: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
