// Drives headless Chromium over the DevTools protocol against the file
// transfer server: the folder page loads, a file is uploaded through the
// form, a folder is created, a file is downloaded and another removed through
// the pages, and a reload after the removal repeats nothing, all with 6 KB
// of another application's cookies for the host; a file whose name holds a
// quote is uploaded under its name, a form with files of refused names
// stores its good one and its page names the others, and folders six long
// Cyrillic names deep are reached through the pages' links; then a page of
// another origin tries an upload, a folder creation and a removal, which
// must all be refused.
// Run by browser-check.sh.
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
function waitEvent(name, ms = 60000) {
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

// Other web applications on this host left cookies, which the browser sends
// to every port of it: 6 KB of them come with every request below.
for (const name of ['other_app_a', 'other_app_b'])
  await send('Network.setCookie', { name, value: 'c'.repeat(3000), url: server + '/' });

// The folder page.
await navigate(server + '/');
const title = await evaluate('document.title');
check(title === 'App File Storage' && (await evaluate('document.cookie.length')) > 6000,
      `folder page title "${title}" with 6 KB of cookies`);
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
const state = await Promise.race([done, sleep(60000).then(() => 'timeout')]);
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

// A name with a quote, which the browser writes as %22 in the form.
const quoted = path.join(work, 'say "hi".txt');
fs.writeFileSync(quoted, 'quoted');
await navigate(server + '/');
const doc2 = await send('DOM.getDocument');
const input2 = await send('DOM.querySelector', { nodeId: doc2.root.nodeId, selector: 'input[name=f1]' });
await send('DOM.setFileInputFiles', { nodeId: input2.nodeId, files: [quoted] });
await submitting('document.forms[0].submit()');
const quotedStored = path.join(docs, 'say "hi".txt');
check(fs.existsSync(quotedStored) && fs.readFileSync(quotedStored, 'utf8') === 'quoted' &&
      (await evaluate('document.body.innerText.includes(\'say "hi".txt\')')), 'a quote in an uploaded name kept');

// One form with a good file and two whose names are refused (the file a
// folder with a custom icon keeps, "Icon" and a CR, which the browser
// writes as %0D; a tab): the good one is stored, and the page that follows
// names the others and why.
const report = path.join(work, 'report.txt');
fs.writeFileSync(report, 'report');
const refusedNames = ['Icon\r', 'tab\tname.txt'];
for (const n of refusedNames) fs.writeFileSync(path.join(work, n), 'refused');
await navigate(server + '/');
const doc3 = await send('DOM.getDocument');
for (const [i, file] of [report, ...refusedNames.map((n) => path.join(work, n))].entries()) {
  const field = await send('DOM.querySelector', { nodeId: doc3.root.nodeId, selector: `input[name=f${i + 1}]` });
  await send('DOM.setFileInputFiles', { nodeId: field.nodeId, files: [file] });
}
await submitting('document.forms[0].submit()');
const shown = await evaluate('document.body.innerText');
const storedReport = path.join(docs, 'report.txt');
const mixedOk = fs.existsSync(storedReport) && fs.readFileSync(storedReport, 'utf8') === 'report' &&
      refusedNames.every((n) => !fs.existsSync(path.join(docs, n))) && shown.includes('Not stored:') &&
      shown.includes('"Icon\\r": the name holds a control character') &&
      shown.includes('"tab\\tname.txt": the name holds a control character') && shown.includes('report.txt');
check(mixedOk, 'a good file stored beside refused names, which the page names' +
      (mixedOk ? '' : ` (page: ${JSON.stringify(shown.slice(0, 300))})`));
// A folder whose name is refused is not made; the page says so.
await navigate(server + '/');
await submitting('document.querySelector("input[name=d]").value = "bad\tfolder"; document.forms[1].submit()');
check(!fs.existsSync(path.join(docs, 'bad\tfolder')) &&
      (await evaluate('document.body.innerText')).includes('Folder not created:'), 'a folder of a refused name not made');

// Folders six long Cyrillic names deep, each reached through its page's link.
const letters = 'ЖЩЮЯФЫЭЦШД';
const names = [];
for (let d = 0; d < 6; d++) {
  let n = '';
  for (let i = 0; i < 120; i++) n += letters[(d + i) % letters.length];
  names.push(n);
}
fs.mkdirSync(path.join(docs, ...names), { recursive: true });
fs.writeFileSync(path.join(docs, ...names, 'deep.txt'), 'deep');
await navigate(server + '/');
let reached = 0;
for (const n of names) {
  const href = encodeURIComponent(n) + '/';
  if (!(await evaluate(`document.querySelector('a[href="${href}"]') !== null`))) break;
  await submitting(`document.querySelector('a[href="${href}"]').click()`);
  reached++;
}
// The page's own script may fetch nothing: its file link is followed from here.
const deepPath = await evaluate('location.pathname');
const deepLink = await evaluate('document.querySelector(\'a[href="deep.txt"]\') !== null');
const deepText = deepLink ? await (await fetch(server + deepPath + 'deep.txt')).text() : '';
check(reached === 6 && deepPath.length > 4000 && deepText === 'deep',
      `six folders deep through the links (${reached} reached, ${deepPath.length} characters)`);

// Another origin's page tries the same changes.
fs.writeFileSync(path.join(docs, 'keep me.txt'), 'keep');
const before = fs.readdirSync(docs).sort().join('|');
await navigate(attacker + '/attack.html');
const results = await evaluate('window.attack()');
console.log(`cross-site answers: ${JSON.stringify(results)}`);
const after = fs.readdirSync(docs).sort().join('|');
check(before === after, `cross-site changes refused (folder ${after === before ? 'unchanged' : 'changed: ' + after})`);
check(fs.readFileSync(path.join(docs, 'keep me.txt'), 'utf8') === 'keep', 'cross-site removal refused');
check(!fs.existsSync(path.join(docs, 'evil.txt')), 'cross-site upload refused');
check(!fs.existsSync(path.join(docs, 'evil folder')), 'cross-site folder creation refused');

ws.close();
console.log(`browser check: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
