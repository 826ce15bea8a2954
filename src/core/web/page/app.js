// The node's web page: every action is one of the node's commands
// (POST /api/command), everything shown comes from their results, and the
// node's events (GET /api/events) make the open page read them again.
// Texts from phones (device names) only ever become text nodes.

const main = document.getElementById('main');
const dialog = document.getElementById('dialog');

// --- texts -------------------------------------------------------------------

// The page's texts in the browser's language, from the node's catalog
// (GET /api/texts, chosen by Accept-Language). The Russian text is the key:
// until the catalog arrives, or without one, the page reads Russian.
let catalog = {};
let english = false;

function translate(text) {
  const found = catalog[text];
  return typeof found === 'string' ? found : text;
}

// The form for n; singular names the entry. The rules are the catalogs'
// Plural-Forms (util/translation.cpp).
function translatePlural(singular, plural, n) {
  const forms = catalog[singular];
  if (!Array.isArray(forms)) return n === 1 ? singular : plural;
  const m = Math.abs(n);
  const index = english ? (m === 1 ? 0 : 1)
    : m % 10 === 1 && m % 100 !== 11 ? 0 : m % 10 >= 2 && m % 10 <= 4 && (m % 100 < 10 || m % 100 >= 20) ? 1 : 2;
  return forms[Math.min(index, forms.length - 1)];
}

// pattern with %1..%9 replaced by the arguments; "%%" is one "%".
function fillIn(pattern, ...args) {
  return pattern.replace(/%([%1-9])/g, (whole, d) => (d === '%' ? '%' : d - 1 < args.length ? String(args[d - 1]) : whole));
}

// fillIn with nodes (device names) kept as nodes, for h()'s children.
function fillInNodes(pattern, ...args) {
  return pattern.split(/(%[%1-9])/).map((part) => (part === '%%' ? '%'
    : /^%[1-9]$/.test(part) && part[1] - 1 < args.length ? args[part[1] - 1] : part));
}

// A phone's name inside the page's own sentences: its directional controls
// dropped (they could turn the sentence around), its letters isolated (<bdi>)
// so that whichever way they run, the sentence keeps its order.
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;
const NEEDS_ISOLATION = /[\u202A-\u202E\u2066-\u2069\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;
function deviceName(name) {
  return h('bdi', { text: String(name).replace(BIDI_CONTROLS, '') });
}
// The same for an attribute (aria-label), as the node's isolatedName does:
// between FSI and PDI where the name could reorder the sentence.
function isolatedName(name) {
  const text = String(name);
  return NEEDS_ISOLATION.test(text) ? '\u2068' + text.replace(BIDI_CONTROLS, '') + '\u2069' : text;
}

async function loadTexts() {
  try {
    const response = await fetch('/api/texts');
    if (!response.ok) return;
    const answer = await response.json();
    catalog = answer.texts || {};
    english = answer.language === 'en';
  } catch {
    return;  // Russian, as written
  }
  document.documentElement.lang = english ? 'en' : 'ru';
  document.title = translate('Личное хранилище');
  document.querySelector('nav').setAttribute('aria-label', translate('Разделы'));
  // index.html marks its own texts; the catalog check reads them there.
  for (const el of document.querySelectorAll('[data-translate]')) el.textContent = translate(el.textContent);
}

// --- talking to the node ---------------------------------------------------

class Refused extends Error {}

async function run(cmd, ...args) {
  let response;
  try {
    response = await fetch('/api/command', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd, args }),
    });
  } catch {
    throw new Refused(translate('Нет связи с узлом.'));
  }
  if (response.status === 401) { location.reload(); throw new Refused(translate('Сеанс закончился.')); }
  let answer;
  try { answer = await response.json(); } catch { throw new Refused(fillIn(translate('Узел ответил непонятно (%1).'), response.status)); }
  if (!answer.ok) throw new Refused(answer.message);
  return answer.result;
}

// Runs an action and shows its failure, if any, as "Ошибка: …".
async function attempt(action) {
  try { return await action(); } catch (e) { snack(fillIn(translate('Ошибка: %1'), e.message)); return undefined; }
}

// --- building the page -------------------------------------------------------

function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = value;
    else el.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

const ICONS = {
  shield: 'M12 2 4 5v6c0 5 3.4 9.7 8 11 4.6-1.3 8-6 8-11V5z',
  rocket: 'M12 2c3 2 5 6 5 10l2 3-3 3h-8l-3-3 2-3c0-4 2-8 5-10zm0 6a2 2 0 1 0 0 4 2 2 0 0 0 0-4z',
  devices: 'M4 6h14v2H6v9H4zm5 4h11v10H9zm2 2v6h7v-6z',
  phone: 'M7 2h10a2 2 0 0 1 2 2v16a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zm0 3v14h10V5z',
  receipt: 'M5 2h14v20l-3-2-2 2-2-2-2 2-2-2-3 2zm3 5v2h8V7zm0 4v2h8v-2z',
  box: 'M3 4h18v5H3zm1 6h16v10H4zm5 2v2h6v-2z',
  tune: 'M3 5h10v2H3zm14 0h4v2h-4zm-3-2h2v6h-2zM3 11h4v2H3zm8 0h10v2H11zM8 9h2v6H8zm-5 8h10v2H3zm14 0h4v2h-4zm-3-2h2v6h-2z',
  qr: 'M3 3h8v8H3zm2 2v4h4V5zm8-2h8v8h-8zm2 2v4h4V5zM3 13h8v8H3zm2 2v4h4v-4zm8-2h3v3h-3zm5 0h3v3h-3zm-5 5h3v3h-3zm5 0h3v3h-3z',
};

function icon(name) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', ICONS[name]);
  svg.append(path);
  return svg;
}

function intro(iconName, title, subtitle) {
  return h('section', { class: 'panel intro' }, h('div', { class: 'tile' }, icon(iconName)),
    h('div', {}, h('h1', { text: title }), h('p', { class: 'muted', text: subtitle })));
}

function emptyState(iconName, title, message, actionLabel, href) {
  return h('section', { class: 'empty' }, h('div', { class: 'tile' }, icon(iconName)), h('h2', { text: title }),
    h('p', { class: 'muted', text: message }),
    h('p', {}, h('a', { class: 'button primary', href, role: 'button' }, actionLabel + ' →')));
}

function formatBytes(n) {
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
  if (n < 1073741824) return (n / 1048576).toFixed(1) + ' MB';
  return (n / 1073741824).toFixed(2) + ' GB';
}

// "05.03.2026 09:07", or "2026-03-05 09:07" in English (as the console prints them).
function formatTimestamp(seconds) {
  const d = new Date(seconds * 1000);
  const two = (v) => String(v).padStart(2, '0');
  const time = `${two(d.getHours())}:${two(d.getMinutes())}`;
  if (english) return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${time}`;
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()} ${time}`;
}

function peerFingerprint(key) {
  const pieces = key.split(':');
  if (pieces.length < 2) return key;
  return pieces[1].length < 11 ? pieces[1] : pieces[1].slice(0, 11) + '…';
}

let snackTimer;
function snack(text) {
  const el = document.getElementById('snack');
  el.textContent = text;
  el.hidden = false;
  clearTimeout(snackTimer);
  snackTimer = setTimeout(() => { el.hidden = true; }, 5000);
}

async function copy(label, value) {
  try { await navigator.clipboard.writeText(value); snack(fillIn(translate('%1 скопировано'), label)); } catch { snack(translate('Не удалось скопировать')); }
}

// A modal question: resolves true for the confirming button, false otherwise
// (Escape, "Отмена"). build(form) adds the content between title and buttons.
function ask(title, build, confirmLabel = 'OK', confirmClass = 'primary') {
  return new Promise((resolve) => {
    dialog.replaceChildren();
    const form = h('form', { method: 'dialog' });
    form.append(h('h2', { id: 'dialog-title', text: title }));
    build(form);
    form.append(h('div', { class: 'actions' },
      h('button', { type: 'button', class: 'text', onclick: () => dialog.close('cancel'), text: translate('Отмена') }),
      h('button', { type: 'submit', class: confirmClass, value: 'ok', text: confirmLabel })));
    dialog.append(form);
    dialog.returnValue = '';
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.showModal();
  });
}

// --- state -------------------------------------------------------------------

let view = null;        // the "view" command's result
let extra = {};         // per page: audit entries, blobs
const pageState = { activity: { op: '', result: '' }, storage: { page: 0, device: '' }, portText: null };

function snapshot() { return view.snapshot; }

async function refresh() {
  view = await run('view');
  const pending = snapshot().pending_requests.length;
  const badge = document.getElementById('request-count');
  badge.hidden = pending === 0;
  badge.textContent = pending ? String(pending) : '';
  const page = currentPage();
  if (page === 'activity') extra.audit = (await run('audit')).entries;
  if (page === 'storage') extra.blobs = await run('blobs');
  render();
}

let refreshing = null;
let again = false;
// Coalesced: a burst of events costs one refresh after the one under way.
function scheduleRefresh() {
  if (refreshing) { again = true; return; }
  refreshing = (async () => {
    try { await refresh(); } catch (e) { snack(fillIn(translate('Ошибка: %1'), e.message)); }
    refreshing = null;
    if (again) { again = false; scheduleRefresh(); }
  })();
}

// --- pages -------------------------------------------------------------------

function currentPage() { return (location.hash.replace(/^#\/?/, '') || 'home').split('?')[0]; }

const PAGES = { home: renderHome, pairing: renderPairing, requests: renderRequests, devices: renderDevices,
  activity: renderActivity, storage: renderStorage, settings: renderSettings };

function render() {
  if (!view) return;
  const page = PAGES[currentPage()] ? currentPage() : 'home';
  for (const link of document.querySelectorAll('nav a')) {
    const target = link.getAttribute('href').replace(/^#\/?/, '') || 'home';
    if (target !== page) { link.removeAttribute('aria-current'); continue; }
    link.setAttribute('aria-current', 'page');
  }
  currentSectionInSight();
  // Keep the keyboard focus where it was when the page is redrawn under it.
  const focused = document.activeElement && document.activeElement.id;
  main.replaceChildren(...[PAGES[page]()].flat(Infinity).filter((n) => n !== null && n !== undefined && n !== false));
  if (focused) document.getElementById(focused)?.focus();
}

// On a narrow screen the row of sections scrolls: keep the current one in sight.
function currentSectionInSight() {
  const link = document.querySelector('nav a[aria-current="page"]');
  if (!link) return;
  const nav = link.parentElement;
  const shown = nav.getBoundingClientRect();
  const place = link.getBoundingClientRect();
  if (place.left < shown.left || place.right > shown.right) nav.scrollLeft += place.left - shown.left - 12;
}
window.addEventListener('resize', currentSectionInSight);

function failureCard(s) {
  const problems = [];
  if (s.error_message) problems.push(s.error_message);
  if (s.blob_store_problem) problems.push(s.blob_store_problem);
  if (!problems.length) return null;
  return h('section', { class: 'panel error-card', role: 'alert' }, h('h3', { class: 'warn', text: translate('Ошибка') }),
    problems.map((p) => h('p', { text: p })));
}

function requestCard(r) {
  return h('article', { class: 'card request' },
    h('div', { class: 'spread' }, h('h3', {}, deviceName(r.name || r.node_id))),
    h('p', { class: 'muted', text: translate('Телефон просит доступ к хранилищу. Разрешайте только если запрос сейчас инициировали вы.') }),
    h('p', { class: 'small mono', text: 'ID: ' + r.node_id }),
    h('div', { class: 'row' },
      h('button', { type: 'button', 'aria-label': fillIn(translate('Отклонить запрос %1'), isolatedName(r.name || r.node_id)), text: translate('Отклонить'),
        onclick: () => attempt(async () => { await run('deny', r.request_id); scheduleRefresh(); }) }),
      h('button', { type: 'button', class: 'primary', 'aria-label': fillIn(translate('Разрешить запрос %1'), isolatedName(r.name || r.node_id)),
        text: translate('Разрешить'), onclick: () => attempt(async () => { await run('approve', r.request_id); scheduleRefresh(); }) })));
}

// The relay's diagnostics line (with the reason when it is down) and when it was last heard from.
function relayDiagnostics(s) {
  if (!s.relay_active) return [translate('Relay: не настроен')];
  const lines = [s.relay_connected ? translate('Relay: подключён')
    : fillIn(translate('Relay: нет связи — %1'), s.relay_problem || translate('нет связи с реле'))];
  if (s.relay_last_heard != null) lines.push(fillIn(translate('Relay: последний ответ %1'), formatTimestamp(s.relay_last_heard)));
  return lines;
}

function remoteAccessText(s) {
  if (!s.relay_active) return translate('Сейчас доступно в локальной сети.');
  if (s.relay_connected) return translate('Удалённый доступ тоже готов.');
  return fillIn(translate('Удалённый доступ сейчас недоступен: %1'), s.relay_problem || translate('нет связи с реле'));
}

function renderHome() {
  const s = snapshot();
  const paired = s.peers.length > 0;
  const folderChosen = !!s.storage_root;
  const done = [folderChosen, s.server_running, paired].filter(Boolean).length;
  const port = s.port;
  const diag = [fillIn(translate('Порт: %1'), port), s.mdns_active ? translate('mDNS: активен') : translate('mDNS: недоступен'),
    ...relayDiagnostics(s),
    s.discovery_active ? translate('Discovery: зарегистрирован') : translate('Discovery: не настроен')];
  if (view.lan_addresses.length)
    diag.push('LAN: ' + view.lan_addresses.map((a) => 'http://' + a + ':' + port).join(', '));
  const serverSwitch = h('input', { type: 'checkbox', role: 'switch', class: 'switch', id: 'server-switch',
    'aria-label': translate('Сервер'), checked: s.server_running,
    onchange: () => attempt(async () => { await run(s.server_running ? 'stop' : 'start'); scheduleRefresh(); }) });
  return [
    failureCard(s),
    paired ? intro('shield', translate('Хранилище готово'), translate('Ваши устройства могут хранить здесь E2EE-файлы. Этот ПК не знает их содержимое.'))
      : intro('rocket', translate('Закончим настройку'), translate('Папка выбрана и сервер работает. Осталось подключить телефон.')),
    h('section', { class: 'panel' },
      h('div', { class: 'spread' }, h('h3', { text: translate('Настройка') }), h('span', { class: 'muted', text: done + ' / 3' })),
      h('div', { class: 'progress', role: 'progressbar', 'aria-label': translate('Настройка'), 'aria-valuemin': '0', 'aria-valuemax': '3',
        'aria-valuenow': String(done) }, h('div', { class: 'p' + done })),
      [[folderChosen, translate('Папка для шифротекста выбрана')], [s.server_running, translate('Хранилище запущено')],
        [paired, paired ? translate('Телефон подключён') : translate('Подключите телефон')]].map(([ok, text]) =>
        h('div', { class: 'step' }, h('i', { class: ok ? 'done' : '', 'aria-hidden': 'true' }),
          h('span', { text }), h('span', { class: 'skip', text: ok ? translate(' (готово)') : translate(' (не готово)') }))),
      paired ? null : h('p', {}, h('button', { type: 'button', class: 'primary', disabled: !s.server_running,
        onclick: () => { location.hash = '#/pairing'; }, text: translate('Показать QR для телефона') }))),
    h('section', { class: 'card' },
      h('div', { class: 'spread' },
        h('div', { class: 'row' }, h('span', { class: 'dot' + (s.server_running ? ' on' : '') }),
          h('h3', { text: s.server_running ? translate('Сервер запущен') : translate('Сервер остановлен') })), serverSwitch),
      s.server_running ? [
        h('p', { class: 'muted', text: s.mdns_active ? translate('Телефон сможет найти хранилище в вашей домашней сети.')
          : translate('Сервер работает, но автопоиск в домашней сети недоступен.') }),
        h('p', { class: 'small', text: remoteAccessText(s) }),
        h('details', {}, h('summary', { text: translate('Диагностика') }), h('pre', { class: 'mono', text: diag.join('\n') })),
      ] : null),
    h('div', { class: 'grid3' },
      h('a', { class: 'quick', href: '#/devices' }, h('b', { text: translate('Устройства') }), h('span', { class: 'small', text: String(s.peers.length) })),
      h('a', { class: 'quick', href: '#/storage' }, h('b', { text: translate('Хранилище') }),
        h('span', { class: 'small', text: formatBytes(s.usage.bytes) + ' · ' + s.usage.files })),
      h('a', { class: 'quick', href: '#/activity' }, h('b', { text: translate('События') }), h('span', { class: 'small', text: translate('Журнал') }))),
    s.pending_requests.length ? [h('h2', { text: translate('Запросы доступа') }), s.pending_requests.map(requestCard)] : null,
    h('h2', { text: paired ? translate('Добавить ещё одно устройство') : translate('Шаг 3 из 3 · Подключите телефон') }),
    h('p', { text: translate('Откройте VEX Messenger → Настройки → Личное хранилище. Нажмите «Сканировать QR». Код одноразовый и живёт 5 минут.') }),
    h('p', {}, h('button', { type: 'button', class: 'primary', disabled: !s.server_running,
      onclick: () => { location.hash = '#/pairing'; }, text: s.active_pair_code ? translate('Новый код') : translate('Подключить телефон') })),
    h('details', { class: 'panel' }, h('summary', { text: translate('Технические сведения') }),
      h('p', { class: 'small', text: translate('Адреса, папка и ключи — обычно открывать не нужно') }),
      [[translate('Папка'), s.storage_root, translate('Папка')], ['Fingerprint', s.fingerprint, 'Fingerprint'], [translate('Публичный ключ'), s.storage_pubkey, translate('Ключ')]]
        .map(([label, value, copyLabel]) => h('div', { class: 'spread' },
          h('div', { class: 'grow' }, h('b', { text: label }), h('div', { class: 'mono', text: value || '—' })),
          h('button', { type: 'button', class: 'text', 'aria-label': fillIn(translate('Копировать: %1'), label), title: translate('Копировать'),
            onclick: () => copy(copyLabel, value || ''), text: translate('Копировать') })))),
  ];
}

let pairingEntered = false;
let peersAtPairing = 0;
let countdownTimer = null;

async function issueCode() {
  await attempt(async () => { await run('pair'); scheduleRefresh(); });
}

function renderPairing() {
  const s = snapshot();
  const code = s.active_pair_code;
  if (!pairingEntered) {
    pairingEntered = true;
    peersAtPairing = s.peers.length;
    if (!code && s.server_running) issueCode();
  }
  const pinLine = s.settings.open_pairing ? translate('Открытое подключение включено: любой действующий код подключает устройство без подтверждения.')
    : s.settings.pin_enabled ? translate('PIN включён: телефон с верным PIN подключится без подтверждения.')
      : translate('Без PIN ручное подключение нужно подтвердить здесь или на странице «Запросы».');
  const newDevice = s.peers.length > peersAtPairing;
  if (s.pending_requests.length) {
    const r = s.pending_requests[0];
    return [
      h('section', { class: 'panel center' },
        h('h1', { text: translate('Подтвердите подключение') }),
        h('p', {}, fillInNodes(translate('%1 просит доступ к этому хранилищу. Разрешайте только запрос, который вы только что начали в VEX Messenger.'), r.name ? deviceName(r.name) : translate('Новое устройство'))),
        h('p', { class: 'small mono', text: 'ID: ' + r.node_id }),
        h('div', { class: 'row', style: null },
          h('button', { type: 'button', text: translate('Отклонить'), onclick: () => attempt(async () => { await run('deny', r.request_id); scheduleRefresh(); }) }),
          h('button', { type: 'button', class: 'primary', text: translate('Разрешить'), onclick: () => attempt(async () => { await run('approve', r.request_id); scheduleRefresh(); }) }))),
    ];
  }
  const parts = [h('section', { class: 'panel center' },
    h('h1', { text: translate('Подключить телефон') }),
    newDevice ? h('p', { class: 'result-ok', role: 'status', text: translate('Устройство подключено.') }) : null,
    h('p', { text: translate('В VEX Messenger откройте «Настройки → Личное хранилище» и отсканируйте код.') }),
    !s.server_running ? h('p', { class: 'warn', text: translate('Сервер остановлен. Запустите его на главной странице.') }) : null,
    code ? [
      h('div', { class: 'qr' }, h('img', { src: '/api/qr.svg?c=' + encodeURIComponent(code.code), alt: 'qr code', width: '220', height: '220' })),
      h('p', { class: 'small', text: translate('Отсканируйте QR в VEX на телефоне. Не отправляйте этот QR другим людям.') }),
      h('p', { class: 'muted', text: translate('Код подключения') }),
      h('p', { class: 'code', id: 'pair-code', text: code.code }),
      h('p', { class: 'small', id: 'countdown', 'aria-live': 'off', text: countdownText(code.expires_at) }),
      h('div', { class: 'row', style: null },
        h('button', { type: 'button', text: translate('Скопировать ручной код'),
          onclick: () => view.manual_payload && copy(translate('Код подключения'), view.manual_payload) }),
        h('button', { type: 'button', class: 'primary', text: translate('Новый код'), onclick: issueCode })),
    ] : h('p', {}, h('button', { type: 'button', class: 'primary', disabled: !s.server_running, text: translate('Показать QR для телефона'), onclick: issueCode }))),
  h('section', { class: 'panel' }, h('h3', { text: translate('Ручное подключение') }), h('p', { class: 'muted', text: pinLine }),
    h('p', {}, h('a', { href: '#/settings', text: translate('PIN и открытое подключение — в настройках') })))];
  return parts;
}

function countdownText(expiresAt) {
  const left = Math.max(0, expiresAt - Math.floor(Date.now() / 1000));
  return fillIn(translate('Код одноразовый и действует 5 минут. Осталось %1'), Math.floor(left / 60) + ':' + String(left % 60).padStart(2, '0'));
}

// The code's countdown ticks in the page; the node is asked only once it has run out.
function tick() {
  const code = view && snapshot().active_pair_code;
  const el = document.getElementById('countdown');
  if (code && el) el.textContent = countdownText(code.expires_at);
  if (code && code.expires_at <= Math.floor(Date.now() / 1000))
    attempt(async () => { await run('forget-expired-code'); scheduleRefresh(); });
}

function renderRequests() {
  const s = snapshot();
  if (!s.pending_requests.length)
    return emptyState('phone', translate('Запросов нет'), translate('Когда телефон попросит доступ по ручному коду, запрос появится здесь сам.'), translate('Подключить телефон'), '#/pairing');
  return [h('h1', { text: translate('Запросы доступа') }), s.pending_requests.map(requestCard)];
}

async function revoke(peer) {
  const name = peer.name || peer.user_id;
  let wipe = false;
  const ok = await ask(translate('Отключить устройство?'), (form) => {
    form.append(h('p', {}, fillInNodes(translate('Устройство «%1» потеряет доступ.'), deviceName(name))),
      h('label', { class: 'option' },
        h('input', { type: 'checkbox', id: 'wipe', onchange: (e) => { wipe = e.target.checked; } }),
        h('span', {}, h('b', { text: translate('Удалить зашифрованные объекты устройства') }),
          h('span', { class: 'small block', text: translate('Действие необратимо. Данные других устройств останутся без изменений.') }))));
  }, translate('Отозвать'));
  if (!ok) return;
  await attempt(async () => {
    const args = wipe ? [peer.user_id, 'wipe'] : [peer.user_id];
    await run('revoke', ...args);
    snack(wipe ? translate('Устройство отключено, его данные удалены') : translate('Устройство отключено'));
    scheduleRefresh();
  });
}

function renderDevices() {
  const s = snapshot();
  if (!s.peers.length)
    return emptyState('phone', translate('Нет подключённых устройств'),
      translate('Вернитесь на главный экран, нажмите «Подключить телефон» и отсканируйте QR в VEX Messenger.'), translate('Подключить телефон'), '#/pairing');
  return [h('h1', { text: translate('Подключённые устройства') }), s.peers.map((p) => h('article', { class: 'card' },
    h('div', { class: 'spread' },
      h('div', { class: 'grow' }, h('h3', {}, deviceName(p.name || p.user_id)),
        h('div', { class: 'mono', text: 'ID: ' + p.user_id }),
        h('div', { class: 'small', text: fillIn(translate('Ключ: %1'), peerFingerprint(p.pubkey)) }),
        h('div', { class: 'small', text: fillIn(translate('Добавлен: %1'), formatTimestamp(p.added_at)) }),
        p.last_access ? h('div', { class: 'small', text: fillIn(translate('Активность: %1'), formatTimestamp(p.last_access)) }) : null,
        h('div', { class: 'small', text: formatBytes(p.usage.bytes) + ' · ' + fillIn(translatePlural('%1 файлов', '%1 файлов', p.usage.files), p.usage.files) })),
      h('button', { type: 'button', class: 'danger', 'aria-label': fillIn(translate('Отключить устройство %1'), isolatedName(p.name || p.user_id)),
        title: translate('Отключить устройство'), text: translate('Отключить'), onclick: () => revoke(p) }))))];
}

// Built when shown: the catalog arrives after the script has loaded.
const operations = () => ({ PUT: translate('Объект сохранён'), GET: translate('Объект прочитан'),
  DELETE: translate('Объект удалён'), PAIR: translate('Устройство подключено'), PAIR_REQUEST: translate('Запрошен доступ'),
  REVOKE: translate('Доступ отозван') });
const results = () => ({ ok: translate('успешно'), pending: translate('ожидает подтверждения'), denied: translate('отклонено'),
  bad_code: translate('неверный код'), quota_exceeded: translate('превышена квота'), integrity: translate('ошибка целостности') });

function filterSelect(id, label, options, key) {
  return h('label', { class: 'row' }, h('span', { class: 'muted', text: label }),
    h('select', { id, onchange: (e) => { pageState.activity[key] = e.target.value; render(); } },
      h('option', { value: '', text: translate('все') }),
      Object.entries(options).map(([value, text]) => h('option', { value, text, selected: pageState.activity[key] === value }))));
}

function renderActivity() {
  const entries = extra.audit || [];
  if (!entries.length)
    return emptyState('receipt', translate('Операций пока нет'),
      translate('Журнал покажет подключения, загрузки, чтение и удаление. Содержимое файлов сюда не попадает.'), translate('Вернуться на главную'), '#/');
  const { op, result } = pageState.activity;
  const shown = entries.filter((e) => (!op || e.op.toUpperCase() === op) && (!result || e.result === result));
  return [h('h1', { text: translate('Журнал операций') }),
    h('div', { class: 'list-tools' }, filterSelect('filter-op', translate('Операция'), operations(), 'op'), filterSelect('filter-result', translate('Результат'), results(), 'result')),
    shown.length ? shown.map((e) => {
      const good = e.result === 'ok';
      const bad = ['bad_code', 'quota_exceeded', 'integrity'].includes(e.result);
      const parts = [formatTimestamp(e.ts)];
      if (e.user_id) parts.push(fillIn(translate('устройство: %1'), e.user_id));
      if (e.hash) parts.push('hash: ' + (e.hash.length > 12 ? e.hash.slice(0, 12) + '…' : e.hash));
      if (e.size > 0) parts.push(formatBytes(e.size));
      if (e.detail) parts.push(isolatedName(e.detail));
      return h('article', { class: 'card' },
        h('h3', { class: good ? 'result-ok' : bad ? 'result-bad' : '', text: (operations()[e.op.toUpperCase()] || e.op) + ' · ' + (results()[e.result] || e.result) }),
        h('div', { class: 'mono small', text: parts.join(' · ') }));
    }) : h('p', { class: 'muted', text: translate('Нет записей с такими условиями.') })];
}

const BLOBS_PER_PAGE = 50;

function renderStorage() {
  const s = snapshot();
  const all = (extra.blobs && extra.blobs.blobs) || [];
  const state = pageState.storage;
  const list = state.device ? all.filter((b) => b.user_id === state.device) : all;
  const pages = Math.max(1, Math.ceil(list.length / BLOBS_PER_PAGE));
  state.page = Math.min(state.page, pages - 1);
  const slice = list.slice(state.page * BLOBS_PER_PAGE, (state.page + 1) * BLOBS_PER_PAGE);
  return [h('h1', { text: translate('Содержимое хранилища') }),
    h('p', { class: 'muted', text: fillIn(translatePlural('Всего: %1 · %2 объектов. Содержимое зашифровано на телефонах.', 'Всего: %1 · %2 объектов. Содержимое зашифровано на телефонах.', s.usage.files), formatBytes(s.usage.bytes), s.usage.files) }),
    h('h2', { text: translate('По устройствам') }),
    s.peers.length ? h('table', {}, h('thead', {}, h('tr', {}, h('th', { text: translate('Устройство') }), h('th', { text: translate('Объём') }), h('th', { text: translate('Объектов') }))),
      h('tbody', {}, s.peers.map((p) => h('tr', {}, h('td', {}, deviceName(p.name || p.user_id)), h('td', { text: formatBytes(p.usage.bytes) }), h('td', { text: String(p.usage.files) })))))
      : h('p', { class: 'muted', text: translate('Нет подключённых устройств.') }),
    h('h2', { text: translate('Объекты') }),
    h('div', { class: 'list-tools' }, h('label', { class: 'row' }, h('span', { class: 'muted', text: translate('Устройство') }),
      h('select', { id: 'filter-device', onchange: (e) => { state.device = e.target.value; state.page = 0; render(); } },
        h('option', { value: '', text: translate('все') }),
        [...new Set(all.map((b) => b.user_id))].map((u) => h('option', { value: u, text: u, selected: state.device === u }))))),
    slice.length ? h('table', {}, h('thead', {}, h('tr', {}, h('th', { text: 'Hash' }), h('th', { text: translate('Устройство') }), h('th', { text: translate('Размер') }), h('th', { text: translate('Создан') }))),
      h('tbody', {}, slice.map((b) => h('tr', {}, h('td', { class: 'mono', text: b.hash.slice(0, 12) + '…', title: b.hash }),
        h('td', { class: 'mono', text: b.user_id }), h('td', { text: formatBytes(b.size) }), h('td', { text: formatTimestamp(b.created_at) })))))
      : h('p', { class: 'muted', text: translate('Объектов нет.') }),
    pages > 1 ? h('div', { class: 'pager' },
      h('button', { type: 'button', id: 'page-prev', disabled: state.page === 0, text: translate('← Назад'), onclick: () => { state.page -= 1; render(); } }),
      h('span', { class: 'muted', text: fillIn(translate('Страница %1 из %2'), state.page + 1, pages) }),
      h('button', { type: 'button', id: 'page-next', disabled: state.page >= pages - 1, text: translate('Вперёд →'), onclick: () => { state.page += 1; render(); } })) : null];
}

async function configurePin() {
  let pin = '';
  const ok = await ask(translate('PIN для ручного подключения'), (form) => {
    const input = h('input', { type: 'password', id: 'pin-input', inputmode: 'numeric', maxlength: '12', autocomplete: 'off',
      'aria-describedby': 'pin-help', oninput: (e) => { pin = e.target.value; } });
    form.append(h('label', { class: 'option' }, h('span', { text: translate('8–12 цифр') })), input,
      h('p', { class: 'small', id: 'pin-help', text: translate('После 5 ошибок вход блокируется на минуту.') }));
    input.previousSibling.setAttribute('for', 'pin-input');
    setTimeout(() => input.focus(), 0);
  }, translate('Сохранить'));
  if (!ok) return;
  await attempt(async () => { await run('pin', pin.trim()); snack(translate('PIN сохранён')); scheduleRefresh(); });
}

async function setOpenPairing(on) {
  if (on && !(await ask(translate('Разрешить вход без подтверждения?'), (form) => form.append(h('p', {
    text: translate('Любой, кто получил ручные данные подключения, сможет привязать устройство. Этот режим предназначен только для изолированной тестовой сети.') }))))) {
    render();
    return;
  }
  await attempt(async () => { await run('open-pairing', on ? 'on' : 'off'); scheduleRefresh(); });
}

async function savePort() {
  const text = document.getElementById('port-input').value.trim();
  const port = /^[+-]?\d+$/.test(text) ? Number(text) : NaN;
  if (!(port >= 1024 && port <= 65535)) { snack(translate('Порт должен быть 1024–65535')); return; }
  if (port === snapshot().port) return;
  const done = await attempt(async () => { await run('port', String(port)); return true; });
  if (done) snack(fillIn(translate('Порт обновлён: %1'), port));
  scheduleRefresh();
}

function renderSettings() {
  const s = snapshot();
  const a = s.settings;
  const localOption = (value, title, line) => h('label', { class: 'option' },
    h('input', { type: 'radio', name: 'reach', checked: a.local_only === value,
      onchange: () => attempt(async () => { await run('local-only', value ? 'on' : 'off'); scheduleRefresh(); }) }),
    h('span', {}, h('b', { text: title }), h('br'), h('span', { class: 'muted', text: line })));
  return [
    intro('tune', translate('Настройки хранилища'), translate('Здесь можно сменить папку и способ доступа. Для обычной работы менять сетевые параметры не нужно.')),
    h('section', { class: 'panel' },
      h('h2', { text: translate('Где хранить') }),
      h('b', { text: translate('Папка') }), h('div', { class: 'mono', text: s.storage_root || a.storage_root || '—' }),
      h('p', { class: 'small', text: translate('Папку меняют на компьютере с узлом: vex-storage-node --root ПАПКА.') }),
      h('h2', { text: translate('Где доступно хранилище') }),
      h('div', { role: 'radiogroup', 'aria-label': translate('Где доступно хранилище') },
        localOption(true, translate('Только локальная сеть'), translate('Телефон находит ПК через mDNS и передаёт данные напрямую — быстро, как AirDrop.')),
        localOption(false, translate('Локальная сеть + Relay'), translate('Дома используется прямое соединение, вне дома — настроенный защищённый Relay.'))),
      h('h2', { text: translate('Как подключать устройства') }),
      h('div', { class: 'card' }, h('b', { text: translate('QR — основной способ') }),
        h('p', { class: 'muted', text: translate('Одноразовый секрет высокой энтропии. Ручное подключение без PIN требует подтверждения на этом ПК.') })),
      h('div', { class: 'card spread' },
        h('div', { class: 'grow' }, h('b', { id: 'pin-state', text: a.pin_enabled ? translate('PIN включён') : translate('PIN выключен') }),
          h('p', { class: 'muted', text: translate('Менее безопасный запасной способ. Ограничение: 5 попыток.') })),
        h('div', { class: 'row' },
          a.pin_enabled ? h('button', { type: 'button', class: 'text', id: 'pin-off', text: translate('Выключить'),
            onclick: () => attempt(async () => { await run('pin', 'off'); scheduleRefresh(); }) }) : null,
          h('button', { type: 'button', id: 'pin-set', text: a.pin_enabled ? translate('Сменить') : translate('Задать'), onclick: configurePin }))),
      h('div', { class: 'card spread' },
        h('div', { class: 'grow' }, h('b', { class: 'warn', text: translate('Разрешить вход без PIN и подтверждения') }),
          h('p', { class: 'muted', text: translate('Небезопасно. Только для тестового стенда.') })),
        h('input', { type: 'checkbox', role: 'switch', class: 'switch', id: 'open-pairing', checked: a.open_pairing,
          'aria-label': translate('Разрешить вход без PIN и подтверждения'), onchange: (e) => setOpenPairing(e.target.checked) }))),
    h('details', { class: 'panel', open: true }, h('summary', { text: translate('Расширенные настройки') }),
      h('div', { class: 'row' },
        h('label', { for: 'port-input', text: translate('Порт HTTP') }),
        h('input', { type: 'text', id: 'port-input', inputmode: 'numeric', size: '8', value: pageState.portText ?? String(a.port),
          oninput: (e) => { pageState.portText = e.target.value; } }),
        h('button', { type: 'button', class: 'primary', id: 'port-apply', text: translate('Применить'), onclick: savePort }))),
  ];
}

// --- live updates --------------------------------------------------------------

function listen() {
  const events = new EventSource('/api/events');
  const offline = document.getElementById('offline');
  events.addEventListener('open', () => { offline.hidden = true; scheduleRefresh(); });
  events.addEventListener('node', scheduleRefresh);
  events.addEventListener('error', () => { offline.hidden = false; });
}

window.addEventListener('hashchange', () => {
  if (currentPage() !== 'pairing') pairingEntered = false;
  pageState.portText = null;
  document.getElementById('snack').hidden = true;
  main.focus();
  scheduleRefresh();
});

await loadTexts();
scheduleRefresh();
listen();
countdownTimer = setInterval(tick, 1000);
