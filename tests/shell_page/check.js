// Checks of the shell's bridge, run inside the real web view. Every check
// adds one entry to the report; the program that serves this page reads the
// report through the Report operation and decides.
'use strict';

const bridge = window.tarvolen;
const Check = bridge.Check;
const report = {};

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function waitUntil(test, ms) {
  const end = Date.now() + ms;
  while (!test()) {
    if (Date.now() > end) return false;
    await sleep(20);
  }
  return true;
}

async function check(name, body) {
  try {
    const detail = await body();
    report[name] = detail === true ? true : String(detail);
  } catch (err) {
    report[name] = 'threw ' + String(err);
  }
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

async function run() {
  await check('bound operations are functions, nothing else is', () => {
    const names = Object.keys(Check).sort();
    return same(names,
      ['AppMenu', 'Block', 'Echo', 'Emit', 'Fail', 'Key', 'MenuClicks', 'Report']) ||
      names.join(',');
  });

  await check('results arrive as JSON', async () => {
    const args = [1, -2.5, 'two', { three: [3, null, true] }, 'ünï \u2028 "code" </script>',
      9007199254740991];
    const got = await Check.Echo(...args);
    return same(got, args) || JSON.stringify(got);
  });

  await check('failures reject with an Error carrying the message', async () => {
    try {
      await Check.Fail('x');
      return 'resolved';
    } catch (err) {
      return (err instanceof Error && err.message === 'backend says no: x') || String(err);
    }
  });

  await check('arguments nested too deep are refused with an error', async () => {
    let deep = [];
    for (let i = 0; i < 1000; i++) deep = [deep];
    try {
      await Check.Echo(deep);
      return 'resolved';
    } catch (err) {
      return (err instanceof Error && err.message === 'invalid request: nested deeper than 64 levels') ||
        String(err);
    }
  });

  await check('each call runs on a thread of its own', async () => {
    // Each Block call waits until both have arrived: a single worker would
    // never let the second in.
    const both = await Promise.all([Check.Block(), Check.Block()]);
    return same(both, [2, 2]) || JSON.stringify(both);
  });

  await check('events reach every subscriber in order, EventsOff stops them', async () => {
    const seen = [];
    let second = 0;
    let dropped = 0;
    bridge.EventsOn('seq', (thread, i) => seen.push([thread, i]));
    bridge.EventsOn('seq', () => second++);
    bridge.EventsOn('gone', () => dropped++);
    bridge.EventsOff('gone');
    const unsubscribe = bridge.EventsOn('seq', () => { throw new Error('a failing subscriber'); });
    unsubscribe();
    const total = await Check.Emit();
    await waitUntil(() => seen.length >= total && second >= total, 10000);
    if (seen.length !== total || second !== total) return 'saw ' + seen.length + '/' + second;
    if (dropped !== 0) return 'unsubscribed callback ran';
    const next = {};
    for (const [thread, i] of seen) {
      if ((next[thread] || 0) !== i) return 'thread ' + thread + ' out of order at ' + i;
      next[thread] = i + 1;
    }
    return true;
  });

  await check('events carry their data items', async () => {
    let got = null;
    bridge.EventsOn('data', (...items) => { got = items; });
    await Check.Emit('data');
    await waitUntil(() => got !== null, 5000);
    return same(got, [{ k: 'v' }, 'text']) || JSON.stringify(got);
  });

  await check('no other page is loaded, no request leaves', async () => {
    document.getElementById('away').click();
    window.location.href = 'file:///etc/hostname';
    const opened = window.open('http://127.0.0.1:9/popup');
    let fetched = 'no';
    try {
      await fetch('http://127.0.0.1:9/data');
      fetched = 'yes';
    } catch (err) {
      fetched = 'refused';
    }
    const img = new Image();
    const imgResult = new Promise((resolve) => {
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('refused');
    });
    img.src = 'file:///usr/share/icons/hicolor/16x16/apps/none.png';
    await sleep(500);
    if (!window.location.href.startsWith('tarvolen://app/')) return 'navigated';
    if (opened) return 'a window opened';
    if (fetched !== 'refused') return 'fetch ' + fetched;
    return (await imgResult) === 'refused' || 'image loaded';
  });

  await check('bare keys reach a focused text field before the menu', async () => {
    const field = document.getElementById('field');
    field.focus();
    field.setSelectionRange(3, 3);
    await Check.Key('BackSpace');
    await waitUntil(() => field.value === 'ab', 3000);
    if (field.value !== 'ab') return 'the field holds ' + field.value;
    const clicks = await Check.MenuClicks();
    return clicks === 0 || 'the menu took it too';
  });

  await check('bare keys the page leaves reach the menu, once', async () => {
    document.getElementById('field').blur();
    await Check.Key('BackSpace');
    let clicks = 0;
    const end = Date.now() + 5000;
    while (clicks < 1 && Date.now() < end) {
      clicks = await Check.MenuClicks();
      await sleep(50);
    }
    await sleep(300);
    clicks = await Check.MenuClicks();
    return clicks === 1 || 'menu clicks: ' + clicks;
  });

  await check('every accelerator of the application menu triggers its item', async () => {
    // Exit and New Window are left out: they end this window or start
    // another program; the window tests press them.
    const table = [
      ['ctrl+n', 'menu-new'], ['ctrl+o', 'menu-open'], ['ctrl+w', 'menu-close'],
      ['ctrl+s', 'menu-save'], ['ctrl+z', 'menu-undo'], ['ctrl+y', 'menu-redo'],
      ['ctrl+x', 'menu-cut'], ['ctrl+c', 'menu-copy'], ['ctrl+v', 'menu-paste'],
      ['BackSpace', 'menu-delete'], ['ctrl+a', 'menu-select-all'],
      ['ctrl+l', 'menu-select-bytes'], ['ctrl+f', 'menu-find'], ['ctrl+g', 'menu-find-next'],
      ['ctrl+shift+g', 'menu-find-prev'], ['Insert', 'menu-toggle-mode'],
      ['ctrl+shift+grave', 'menu-new-terminal'], ['ctrl+grave', 'menu-toggle-terminal'],
    ];
    const seen = [];
    for (const [, name] of table) bridge.EventsOn(name, () => seen.push(name));
    await Check.AppMenu();
    document.getElementById('field').blur();
    const wrong = [];
    for (const [key, name] of table) {
      seen.length = 0;
      await Check.Key(key);
      await waitUntil(() => seen.length > 0, 3000);
      await sleep(150);
      if (!same(seen, [name])) wrong.push(key + ' gave [' + seen.join(',') + ']');
    }
    return wrong.length === 0 || wrong.join('; ');
  });

  document.getElementById('status').textContent = 'done';
  await Check.Report(report);
}

run();
