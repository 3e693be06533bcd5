// The window's page: document status, title and a read-only hex view.
//
// The backend is reached only through window.tarvolen: App.<Operation>(...)
// returns a promise, and EventsOn(name, callback) subscribes to its events.
'use strict';

const bridge = window.tarvolen;
const App = bridge.App;

const BYTES_PER_ROW = 16;
const ROW_HEIGHT = 20; // px, as --row-height in the stylesheet
// Browsers cap element heights; past this the scroll position maps onto the
// rows proportionally, so documents of any size stay reachable.
const MAX_SPACER_HEIGHT = 8000000;

const EMPTY_STATUS = {
  filePath: '', fileName: '', size: 0, modified: false,
  canUndo: false, canRedo: false, hasActive: false,
};

let docStatus = EMPTY_STATUS;
let hasActiveDocument = false;
let fileSize = 0;
let offsetMode = 'hex';
let renderSeq = 0;
let renderQueued = false;
// The first row shown. Scrollbar drags set it from the scroll position; the
// wheel and the keys move it by whole rows, so that stepping stays exact
// where the scroll position maps onto many rows per pixel.
let topRow = 0;
// The scroll position scrollToRow last set, to tell its scroll events from
// the user's.
let ownScrollTop = -1;

const el = (id) => document.getElementById(id);

function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function formatSize(bytes) {
  const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const shown = unit === 0 ? String(value) : value.toFixed(1);
  return shown + ' ' + units[unit] + (unit === 0 ? '' : ' (' + bytes + ' bytes)');
}

// Resolves once the page has painted what it holds now (and the window has
// taken its title), or soon in any case: no frames come while the window is
// hidden.
function afterPaint() {
  return new Promise((resolve) => {
    window.requestAnimationFrame(() => setTimeout(resolve, 0));
    setTimeout(resolve, 200);
  });
}

// One wording per failure: the action, then the backend's message once (a
// rejected call carries it as the Error's message; an event as plain text).
// The message box holds the page until it is answered, so what the page
// shows behind it is painted first.
async function showError(prefix, err) {
  await afterPaint();
  window.alert(prefix + (err instanceof Error ? err.message : String(err)));
}

// ---- Document status ----

// Shows what the backend now holds, after anything that may have replaced or
// closed the document without answering its status: a failed open has closed
// the old document first.
function refreshStatus() {
  return App.GetStatus().then(applyDocStatus, (err) => console.error('GetStatus failed', err));
}

function applyDocStatus(status) {
  const previousPath = docStatus.filePath;
  const previousActive = hasActiveDocument;
  docStatus = Object.assign({}, EMPTY_STATUS, status || {});
  hasActiveDocument = !!docStatus.hasActive;
  fileSize = hasActiveDocument ? Number(docStatus.size) || 0 : 0;
  updateTitle();
  updateStatusBar();
  el('empty-state').classList.toggle('hidden', hasActiveDocument);
  updateSpacer();
  if (previousPath !== docStatus.filePath || previousActive !== hasActiveDocument) {
    scrollToRow(0);
  } else {
    scrollToRow(topRow);  // the size may have changed
  }
}

// Through the window itself: the document title would trim and collapse the
// white space of the file name.
function updateTitle() {
  if (!hasActiveDocument) {
    bridge.WindowSetTitle('Tarvolen');
    return;
  }
  bridge.WindowSetTitle(docStatus.fileName + (docStatus.modified ? ' *' : '') + ' - Tarvolen');
}

function updateStatusBar() {
  if (!hasActiveDocument) {
    el('doc-name').textContent = 'No file';
    el('status-line').textContent = '';
    el('status-text').textContent = 'Ready';
    return;
  }
  el('doc-name').textContent = docStatus.fileName;
  el('status-line').textContent = docStatus.filePath;
  el('status-text').innerHTML =
    escapeHtml(docStatus.fileName) + ' \u2014 ' + escapeHtml(formatSize(fileSize)) +
    ' \u2014 ' + (docStatus.modified ? 'modified' : 'unmodified');
}

// ---- Hex view ----

function totalRows() {
  return Math.ceil(fileSize / BYTES_PER_ROW);
}

function updateSpacer() {
  const height = Math.min(totalRows() * ROW_HEIGHT, MAX_SPACER_HEIGHT);
  el('grid-spacer').style.height = height + 'px';
}

function visibleRows() {
  return Math.max(1, Math.floor(el('grid-scroller').clientHeight / ROW_HEIGHT));
}

function lastTopRow() {
  return Math.max(0, totalRows() - visibleRows());
}

function exactScrolling() {
  return totalRows() * ROW_HEIGHT <= MAX_SPACER_HEIGHT;
}

// The first row for the current scroll position.
function rowFromScroll() {
  const scroller = el('grid-scroller');
  const scrollRange = scroller.scrollHeight - scroller.clientHeight;
  if (scrollRange <= 0) return 0;
  if (exactScrolling()) return Math.min(lastTopRow(), Math.floor(scroller.scrollTop / ROW_HEIGHT));
  return Math.min(lastTopRow(), Math.round((scroller.scrollTop / scrollRange) * lastTopRow()));
}

// Moves to a first row and puts the scrollbar where that row is.
function scrollToRow(row) {
  topRow = Math.max(0, Math.min(lastTopRow(), Math.round(row)));
  const scroller = el('grid-scroller');
  const scrollRange = scroller.scrollHeight - scroller.clientHeight;
  let target = 0;
  if (scrollRange > 0) {
    target = exactScrolling() ? topRow * ROW_HEIGHT
      : (lastTopRow() > 0 ? (topRow / lastTopRow()) * scrollRange : 0);
  }
  scroller.scrollTop = target;
  ownScrollTop = scroller.scrollTop;
  scheduleRender();
}

function onScroll() {
  const scroller = el('grid-scroller');
  if (Math.abs(scroller.scrollTop - ownScrollTop) >= 1) topRow = rowFromScroll();
  scheduleRender();
}

function onWheel(event) {
  if (!hasActiveDocument) return;
  event.preventDefault();
  let rows = event.deltaY;
  if (event.deltaMode === WheelEvent.DOM_DELTA_PIXEL) rows /= ROW_HEIGHT;
  if (event.deltaMode === WheelEvent.DOM_DELTA_PAGE) rows *= visibleRows();
  if (rows > 0) scrollToRow(topRow + Math.max(1, Math.round(rows)));
  if (rows < 0) scrollToRow(topRow + Math.min(-1, Math.round(rows)));
}

function onGridKey(event) {
  if (!hasActiveDocument || event.ctrlKey || event.altKey || event.metaKey) return;
  const page = Math.max(1, visibleRows() - 1);
  const moves = {
    ArrowDown: topRow + 1, ArrowUp: topRow - 1,
    PageDown: topRow + page, PageUp: topRow - page,
    Home: 0, End: lastTopRow(),
  };
  if (!(event.key in moves)) return;
  event.preventDefault();
  scrollToRow(moves[event.key]);
}

function scheduleRender() {
  if (renderQueued) return;
  renderQueued = true;
  window.requestAnimationFrame(() => {
    renderQueued = false;
    renderGrid();
  });
}

function formatOffset(offset) {
  if (offsetMode === 'dec') return String(offset).padStart(10, '0');
  const digits = Math.max(8, fileSize.toString(16).length);
  return offset.toString(16).toUpperCase().padStart(digits, '0');
}

function renderRows(firstRow, hex) {
  let html = '';
  const byteCount = hex.length / 2;
  for (let start = 0; start < byteCount; start += BYTES_PER_ROW) {
    const count = Math.min(BYTES_PER_ROW, byteCount - start);
    const cells = [];
    let text = '';
    for (let i = 0; i < count; i++) {
      const pair = hex.substr((start + i) * 2, 2);
      cells.push(pair);
      const code = parseInt(pair, 16);
      text += code >= 0x20 && code < 0x7f ? String.fromCharCode(code) : '.';
    }
    const offset = (firstRow * BYTES_PER_ROW) + start;
    html += '<div class="row"><span class="off">' + escapeHtml(formatOffset(offset)) +
      '</span><span class="hex">' + escapeHtml(cells.join(' ').padEnd(BYTES_PER_ROW * 3 - 1)) +
      '</span><span class="txt">' + escapeHtml(text) + '</span></div>';
  }
  return html;
}

async function renderGrid() {
  const seq = ++renderSeq;
  const rows = el('grid-rows');
  const scroller = el('grid-scroller');
  if (!hasActiveDocument || fileSize === 0) {
    rows.innerHTML = '';
    return;
  }
  const first = Math.min(topRow, lastTopRow());
  const count = Math.ceil(scroller.clientHeight / ROW_HEIGHT) + 1;
  const offset = first * BYTES_PER_ROW;
  const length = Math.min(count * BYTES_PER_ROW, fileSize - offset);
  if (length <= 0) {
    rows.innerHTML = '';
    return;
  }
  let hex;
  try {
    hex = await App.ReadRange(offset, length);
  } catch (err) {
    console.error('ReadRange failed', err);
    return;
  }
  if (seq !== renderSeq) return; // a newer render is on its way
  rows.innerHTML = renderRows(first, String(hex));
  rows.style.transform = 'translateY(' + scroller.scrollTop + 'px)';
}

// ---- Calls from menu events ----

// A failed call may still have changed the document (a failed open closes it
// first): the page shows what the backend now holds, then the message.
function run(promise, errorPrefix) {
  return promise.then(applyDocStatus, async (err) => {
    await refreshStatus();
    await showError(errorPrefix, err);
  });
}

const menuActions = {
  'menu-new': () => run(App.CreateNewFile(), 'Error creating file: '),
  'menu-open': () => run(App.OpenFile(), 'Error opening file: '),
  'menu-close': () => run(App.CloseActiveFile(), 'Error closing file: '),
  'menu-save': () => run(App.Save(), 'Error saving file: '),
  'menu-saveas': () => run(App.SaveAs(), 'Error saving file: '),
  'menu-undo': () => run(App.Undo(), 'Undo failed: '),
  'menu-redo': () => run(App.Redo(), 'Redo failed: '),
  'menu-open-path': (path) => run(App.OpenFileAtPath(String(path)), 'Error opening file: '),
  'menu-about': () => showAbout(),
};

// ---- About box ----

function showAbout() {
  el('about-box').classList.remove('hidden');
  el('about-close').focus();
}

function hideAbout() {
  el('about-box').classList.add('hidden');
  el('grid-scroller').focus();
}

// ---- Start ----

async function start() {
  for (const [name, action] of Object.entries(menuActions)) bridge.EventsOn(name, action);
  bridge.EventsOn('file-dropped', () => refreshStatus());
  bridge.EventsOn('file-drop-error', async (message) => {
    await refreshStatus();
    await showError('Error opening file: ', message);
  });

  const scroller = el('grid-scroller');
  scroller.addEventListener('scroll', onScroll, { passive: true });
  scroller.addEventListener('wheel', onWheel, { passive: false });
  scroller.addEventListener('keydown', onGridKey);
  window.addEventListener('resize', () => {
    updateSpacer();
    scrollToRow(topRow);
  });
  el('about-close').addEventListener('click', hideAbout);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !el('about-box').classList.contains('hidden')) hideAbout();
  });

  try {
    const config = await App.GetConfig();
    if (config && config.offsetMode === 'dec') offsetMode = 'dec';
  } catch (err) {
    console.error('GetConfig failed', err);
  }
  try {
    applyDocStatus(await App.GetStatus());
  } catch (err) {
    console.error('GetStatus failed', err);
    applyDocStatus(EMPTY_STATUS);
  }
  el('grid-scroller').focus();
}

start();
